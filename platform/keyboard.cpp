// keyboard -- termios and poll(2) behind the key poll.
#include "platform/keyboard.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

extern bool keyboard_present;

namespace {

bool watching = false;     // input is polled
bool mode_changed = false; // the terminal's mode was changed and must be restored
termios saved_mode{};

constexpr int fatal_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction saved_actions[4];

void restore_mode() {
    if (mode_changed) tcsetattr(STDIN_FILENO, TCSANOW, &saved_mode);
}

// Restores the terminal, then lets the signal take its default course once the
// handler returns (SA_RESETHAND has put the default action back).
extern "C" void on_fatal_signal(int sig) {
    int saved_errno = errno;
    restore_mode();
    raise(sig);
    errno = saved_errno;
}

void enter_key_mode() {
    if (isatty(STDIN_FILENO) != 1) return;
    // A job in the background would be stopped by touching the terminal.
    if (tcgetpgrp(STDIN_FILENO) != getpgrp()) {
        watching = false;
        return;
    }
    if (tcgetattr(STDIN_FILENO, &saved_mode) != 0) return;
    struct sigaction action{};
    action.sa_handler = on_fatal_signal;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int sig : fatal_signals) sigaddset(&action.sa_mask, sig);
    for (int i = 0; i < 4; ++i) sigaction(fatal_signals[i], &action, &saved_actions[i]);
    termios raw = saved_mode;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    mode_changed = true;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) {
        mode_changed = false;
        for (int i = 0; i < 4; ++i) sigaction(fatal_signals[i], &saved_actions[i], nullptr);
    }
}

}  // namespace

void keyboard_open() {
    watching = keyboard_present;
    if (watching) enter_key_mode();
}

int keyboard_poll() {
    if (!watching) return -1;
    pollfd p{STDIN_FILENO, POLLIN, 0};
    int ready = poll(&p, 1, 0);
    if (ready <= 0) return -1;
    if ((p.revents & POLLNVAL) != 0) {
        watching = false;
        return -1;
    }
    unsigned char c = 0;
    ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n == 1) return c;
    if (n == 0 || (errno != EINTR && errno != EAGAIN)) watching = false;
    return -1;
}

void keyboard_close() {
    watching = false;
    if (!mode_changed) return;
    restore_mode();
    mode_changed = false;
    for (int i = 0; i < 4; ++i) sigaction(fatal_signals[i], &saved_actions[i], nullptr);
}
