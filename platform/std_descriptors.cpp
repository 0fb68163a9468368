// reserve_standard_descriptors -- keep 0, 1 and 2 from being reused by other files.
#include <fcntl.h>
#include <unistd.h>

#include "platform/keyboard.h"

// Set here, read by the key poll.
bool keyboard_present = true;

void reserve_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) continue;
        if (fd == 0) keyboard_present = false;
        // Read-only, so that writes to a closed standard output or error fail.
        int filler = open("/dev/null", O_RDONLY);
        if (filler >= 0 && filler != fd) {
            dup2(filler, fd);
            close(filler);
        }
    }
}
