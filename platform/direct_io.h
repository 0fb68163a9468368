// direct_io -- a descriptor's direct I/O (O_DIRECT) turned on and off, and the alignment
// it wants.
#pragma once

#include <fcntl.h>

#include <cstddef>

// Direct I/O wants the buffer, the offset and the length aligned to the device's logical
// block; 4096 covers every device in use.
inline constexpr std::size_t direct_block = 4096;

// Turns fd's direct I/O on or off; false where its flags cannot be changed so (a file
// system without direct I/O refuses the flag).
[[nodiscard]] inline bool set_direct_io(int fd, bool on) {
    const int flags = fcntl(fd, F_GETFL);
    return flags != -1 && fcntl(fd, F_SETFL, on ? flags | O_DIRECT : flags & ~O_DIRECT) == 0;
}
