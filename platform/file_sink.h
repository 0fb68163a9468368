// file_sink -- bytes written in order to a new file through a staging buffer, runs of
// zeros left as holes, and the device written directly where it lets us.
//
// A save of a big run writes gigabytes and then waits for them to reach the disk. Through
// the page cache, every byte is copied once more and the cache's pages are had and
// written back before the wait ends, about three times as long on this project's
// machines (bench/results/save_latency.txt). So the sink asks for direct I/O (O_DIRECT)
// and writes whole aligned blocks from its buffer straight to the device; where the file
// system does not take direct I/O, or refuses a write of it, the same blocks go through
// the cache.
//
// A file that is not new (a device, a FIFO) is written as it comes, with no holes and no
// staging.
//
// Invariant: the file holds exactly the bytes put, zeros included, at the offsets they
// were put at from the file's start, and is as long as all of them once finish() is true.
#pragma once

#include <cstddef>
#include <cstdint>

class file_sink {
public:
    // `new_file`: fd is a new, empty regular file, else written in place; `direct`: try
    // direct I/O on a new file; `staged`: through the buffer (without it, as when the
    // buffer cannot be had, each put is written as it comes).
    file_sink(int fd, bool new_file, bool direct = true, bool staged = true);
    ~file_sink();
    file_sink(const file_sink&) = delete;
    file_sink& operator=(const file_sink&) = delete;

    // False once a write has failed; then nothing more is written.
    bool put(const void* data, std::size_t n);
    // n zero bytes: whole blocks of them are skipped, and read back as zeros.
    bool zeros(std::size_t n);
    // What is staged written, and the file given its length.
    bool finish();

    // Whether whole blocks of zeros are left as holes (a new file), rather than written.
    [[nodiscard]] bool makes_holes() const { return new_file_; }
    // Whether the blocks went to the device directly (for the tests).
    [[nodiscard]] bool direct() const { return direct_; }

private:
    bool flush();
    // Writes go through the cache from now on.
    bool leave_direct();
    bool write_at(const unsigned char* p, std::size_t n, std::uint64_t at);

    int fd_;
    bool new_file_;
    bool direct_ = false;
    bool ok_ = true;
    unsigned char* buf_ = nullptr;
    std::size_t fill_ = 0;      // bytes staged
    std::uint64_t start_ = 0;   // the file offset of the buffer's first byte, block-aligned
                                // (without a buffer: of the next byte)
};
