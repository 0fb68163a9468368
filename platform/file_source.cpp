// file_source -- reads by offset through an aligned buffer, direct where allowed.
#include "platform/file_source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/direct_io.h"

namespace {

constexpr std::size_t block = direct_block;
// A read of this size already goes at the device's pace; the copy out of the buffer is
// a small share of the time.
constexpr std::size_t staging = std::size_t{1} << 20;

}  // namespace

file_source::file_source(std::FILE* file, bool direct) : file_(file), fd_(fileno(file)) {
    struct stat st{};
    const off_t at = ftello(file);
    if (fd_ < 0 || fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || at < 0) return;
    // Without the buffer the file is read through its stream, as a pipe is.
    buf_ = static_cast<unsigned char*>(std::aligned_alloc(block, staging));
    if (!buf_) return;
    regular_ = true;
    size_ = static_cast<std::uint64_t>(st.st_size);
    offset_ = static_cast<std::uint64_t>(at);
    direct_ = direct && set_direct_io(fd_, true);
}

file_source::~file_source() {
    std::free(buf_);
    if (direct_) (void)leave_direct();
    // The stream goes on after the bytes read, as if they had been read through it.
    if (regular_) (void)fseeko(file_, static_cast<off_t>(offset_), SEEK_SET);
}

bool file_source::leave_direct() {
    if (!set_direct_io(fd_, false)) return false;
    direct_ = false;
    return true;
}

std::optional<std::uint64_t> file_source::left() const {
    if (!regular_) return std::nullopt;
    return offset_ < size_ ? size_ - offset_ : 0;
}

// The buffer from the block that holds the next byte on; false where nothing is left.
bool file_source::fill() {
    buf_at_ = offset_ / block * block;
    buf_len_ = 0;
    for (;;) {
        const ssize_t r = pread(fd_, buf_, staging, static_cast<off_t>(buf_at_));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno == EINVAL && direct_) {
            // The file system takes the flag but not the read: through the cache then.
            if (!leave_direct()) return false;
            continue;
        }
        if (r <= 0) return false;
        buf_len_ = static_cast<std::size_t>(r);
        return buf_at_ + buf_len_ > offset_;
    }
}

bool file_source::get(void* p, std::size_t n) {
    auto out = static_cast<unsigned char*>(p);
    if (!regular_) return std::fread(out, 1, n, file_) == n;
    while (n > 0) {
        if ((offset_ < buf_at_ || offset_ >= buf_at_ + buf_len_) && !fill()) return false;
        const std::size_t from = static_cast<std::size_t>(offset_ - buf_at_);
        const std::size_t m = std::min(n, buf_len_ - from);
        std::memcpy(out, buf_ + from, m);
        out += m;
        n -= m;
        offset_ += m;
    }
    return true;
}
