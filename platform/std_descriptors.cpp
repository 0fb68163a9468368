// reserve_standard_descriptors -- keep 0, 1 and 2 from being reused by other files;
// and whether standard output and error reach one terminal.
#include "platform/std_descriptors.h"

#include <fcntl.h>
#include <sys/stat.h>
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

bool output_shares_error_terminal() {
    if (isatty(STDOUT_FILENO) != 1 || isatty(STDERR_FILENO) != 1) return false;
    struct stat out{}, err{};
    if (fstat(STDOUT_FILENO, &out) != 0 || fstat(STDERR_FILENO, &err) != 0) return false;
    return S_ISCHR(out.st_mode) && S_ISCHR(err.st_mode) && out.st_rdev == err.st_rdev;
}
