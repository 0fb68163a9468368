// memory_file -- bytes as a real file open for reading, as the program opens its
// suspend file: its size can be asked for, and it reads to its end.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The file, or null where none can be made.
inline std::FILE* memory_file(const std::uint8_t* data, std::size_t size) {
    int fd = memfd_create("fuzz_input", 0);
    if (fd < 0) return nullptr;
    if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return nullptr;
    }
    lseek(fd, 0, SEEK_SET);
    std::FILE* f = fdopen(fd, "rb");
    if (f == nullptr) close(fd);
    return f;
}
