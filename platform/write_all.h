// write_all -- all of a buffer to a descriptor, through short writes and EINTR.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

// Writes all n bytes of data to fd; false on any failure (a write of 0 included).
[[nodiscard]] inline bool write_all(int fd, const void* data, std::size_t n) {
    auto p = static_cast<const unsigned char*>(data);
    while (n > 0) {
        const ssize_t w = write(fd, p, n < (std::size_t{1} << 30) ? n : (std::size_t{1} << 30));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}
