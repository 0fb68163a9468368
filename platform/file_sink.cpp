// file_sink -- staging, holes and direct writes.
#include "platform/file_sink.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/direct_io.h"
#include "platform/write_all.h"

namespace {

constexpr std::size_t block = direct_block;
// Large enough that a write's fixed cost is nothing against its bytes, small enough to
// cost nothing beside a run's numbers.
constexpr std::size_t staging = std::size_t{8} << 20;

}  // namespace

file_sink::file_sink(int fd, bool new_file, bool direct, bool staged) : fd_(fd), new_file_(new_file) {
    if (!new_file_ || !staged) return;
    // Without the buffer (a save after memory ran out, say) each put is written where it
    // falls, through the cache, and runs of zeros are still holes.
    buf_ = static_cast<unsigned char*>(std::aligned_alloc(block, staging));
    if (!buf_) return;
    direct_ = direct && set_direct_io(fd_, true);
}

file_sink::~file_sink() {
    std::free(buf_);
    // The descriptor is the caller's: it is left as it was given.
    if (direct_) (void)leave_direct();
}

bool file_sink::leave_direct() {
    if (!set_direct_io(fd_, false)) return false;
    direct_ = false;
    return true;
}

bool file_sink::write_at(const unsigned char* p, std::size_t n, std::uint64_t at) {
    while (n > 0) {
        const ssize_t w = pwrite(fd_, p, n, static_cast<off_t>(at));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno == EINVAL && direct_) {
            // The file system takes the flag but not the write: through the cache then.
            if (!leave_direct()) return false;
            continue;
        }
        if (w <= 0) return false;
        // A direct write cut short leaves an unaligned rest: that goes through the cache.
        if (direct_ && static_cast<std::size_t>(w) % block != 0 && !leave_direct()) return false;
        p += w;
        at += static_cast<std::uint64_t>(w);
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Writes what is staged, padded to a whole block, and empties the buffer. Only the
// file's last write may end off a block's boundary.
bool file_sink::flush() {
    const std::size_t padded = (fill_ + block - 1) / block * block;
    std::memset(buf_ + fill_, 0, padded - fill_);
    ok_ = ok_ && write_at(buf_, padded, start_);
    start_ += fill_;
    fill_ = 0;
    return ok_;
}

bool file_sink::put(const void* data, std::size_t n) {
    if (!new_file_) return ok_ = ok_ && write_all(fd_, data, n);
    auto p = static_cast<const unsigned char*>(data);
    if (!buf_) {
        ok_ = ok_ && write_at(p, n, start_);
        start_ += n;
        return ok_;
    }
    while (ok_ && n > 0) {
        const std::size_t m = std::min(n, staging - fill_);
        std::memcpy(buf_ + fill_, p, m);
        fill_ += m;
        p += m;
        n -= m;
        if (fill_ == staging) flush();
    }
    return ok_;
}

bool file_sink::zeros(std::size_t n) {
    static const unsigned char none[block] = {};
    if (!new_file_) {
        for (std::size_t i = 0; ok_ && i < n; i += block) put(none, std::min(block, n - i));
        return ok_;
    }
    if (!buf_) {
        start_ += n;
        return ok_;
    }
    // Up to the next block's start through the buffer (the buffer starts on one and
    // holds whole blocks, so they fit), whole blocks skipped, the rest through the
    // buffer again.
    const std::size_t lead = std::min<std::size_t>(n, (block - fill_ % block) % block);
    const std::size_t skipped = (n - lead) / block * block;
    if (!put(none, lead)) return false;
    if (skipped > 0) {
        if (fill_ > 0 && !flush()) return false;
        start_ += skipped;
    }
    return put(none, n - lead - skipped);
}

bool file_sink::finish() {
    if (!ok_ || !new_file_) return ok_;
    const std::uint64_t end = start_ + fill_;
    if (fill_ > 0 && !flush()) return false;
    // The last block was padded, and a trailing hole has no length yet.
    return ftruncate(fd_, static_cast<off_t>(end)) == 0;
}
