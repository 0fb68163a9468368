// file_source -- bytes read in order from an open file, from the device directly where
// it lets us.
//
// A resumption of a big run reads gigabytes that were written past the page cache
// (file_sink). Read back through the cache, every 4 kB waits for the kernel to set up a
// page for it, which on a virtual machine whose free memory went back to the host is
// most of the load; read directly into an aligned buffer and copied from there, the
// bytes come at the device's pace (bench/results/load_time.txt). So a regular file is
// read by offset with direct I/O (O_DIRECT) where the file system takes it, and through
// the cache where it does not. Anything else (a FIFO, a terminal) is read through its
// stream as it comes, as is a regular file where the buffer cannot be had.
//
// Invariant: get() yields the file's bytes in order from the stream's position when the
// source was made; skip() passes over bytes unread, on a regular file only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>

class file_source {
public:
    // Reads `file` from its position on; `direct`: try direct I/O on a regular file.
    explicit file_source(std::FILE* file, bool direct = true);
    ~file_source();
    file_source(const file_source&) = delete;
    file_source& operator=(const file_source&) = delete;

    // The next n bytes into p; false where the file ends or a read fails first.
    bool get(void* p, std::size_t n);
    // Past the next n bytes, unread (a regular file only).
    void skip(std::size_t n) { offset_ += n; }
    // The offset of the next byte in a regular file; -1 otherwise.
    [[nodiscard]] std::int64_t offset() const { return regular_ ? static_cast<std::int64_t>(offset_) : -1; }
    // The bytes left to the end, where that is known (a regular file).
    [[nodiscard]] std::optional<std::uint64_t> left() const;
    [[nodiscard]] int fd() const { return fd_; }
    // Whether the bytes come from the device directly (for the tests).
    [[nodiscard]] bool direct() const { return direct_; }

private:
    bool fill();
    bool leave_direct();

    std::FILE* file_;
    int fd_;
    bool regular_ = false;
    bool direct_ = false;
    std::uint64_t size_ = 0;      // the file's, as it was when the source was made
    std::uint64_t offset_ = 0;    // of the next byte
    unsigned char* buf_ = nullptr;
    std::uint64_t buf_at_ = 0;    // the file offset of the buffer's first byte, block-aligned
    std::size_t buf_len_ = 0;     // bytes the buffer holds from there
};
