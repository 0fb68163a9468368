// terminal_session -- a pty, a session leader standing in for a shell, and the program.
//
// The leader and the test talk over two pipes: one-byte commands to the leader
// ('f': the program's group to the foreground, 'b': the leader's), and five-byte
// events back (a letter and a 32-bit value): 'P' the program's pid, 'A' a command
// done, 'S' stopped, 'C' continued, 'X' ended with the wait status.
#include "tests/support/terminal_session.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/syscall.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

constexpr auto patience = std::chrono::minutes(1);

pid_t program_in_leader = 0;

extern "C" void pass_hang_up_on(int) { kill(-program_in_leader, SIGHUP); }

void send_event(int fd, char what, std::int32_t value) {
    char record[5] = {what};
    std::memcpy(record + 1, &value, 4);
    if (write(fd, record, 5) != 5) _exit(125);
}

[[noreturn]] void exec_program(const terminal_launch& launch, int slave, int out) {
    dup2(slave, 0);
    dup2(out, 1);
    dup2(slave, 2);
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    setenv("LC_ALL", launch.locale.c_str(), 1);
    if (launch.in_child) launch.in_child();
    std::string bin = DIGIT_CHURN_BIN;
    std::vector<std::string> args = launch.args;
    std::vector<char*> argv{bin.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
}

// The session leader: starts the program, serves the commands, reports the events.
[[noreturn]] void lead(const terminal_launch& launch, int slave, int out, int commands, int events) {
    setsid();
    if (launch.controlling && ioctl(slave, TIOCSCTTY, 0) != 0) _exit(124);
    // Handing the terminal over from the background must not stop the leader.
    signal(SIGTTOU, SIG_IGN);
    int go[2];
    if (pipe(go) != 0) _exit(123);
    pid_t program = fork();
    if (program == 0) {
        setpgid(0, 0);
        close(go[1]);
        char c = 0;
        if (read(go[0], &c, 1) != 1) _exit(122);
        signal(SIGTTOU, SIG_DFL);
        exec_program(launch, slave, out);
    }
    setpgid(program, program);
    program_in_leader = program;
    signal(SIGHUP, pass_hang_up_on);
    if (launch.controlling && launch.foreground) tcsetpgrp(slave, program);
    if (write(go[1], "g", 1) != 1) _exit(121);
    close(go[0]);
    close(go[1]);
    if (out != slave) close(out);
    send_event(events, 'P', program);
    while (true) {
        pollfd p{commands, POLLIN, 0};
        if (poll(&p, 1, 2) > 0) {
            char c = 0;
            if (read(commands, &c, 1) == 1) {
                tcsetpgrp(slave, c == 'f' ? program : getpgrp());
                send_event(events, 'A', 0);
            } else {
                commands = -1;  // the test has gone
                kill(-program, SIGKILL);
            }
        }
        int status = 0;
        if (waitpid(program, &status, WNOHANG | WUNTRACED | WCONTINUED) == program) {
            if (WIFSTOPPED(status)) {
                send_event(events, 'S', WSTOPSIG(status));
            } else if (WIFCONTINUED(status)) {
                send_event(events, 'C', 0);
            } else {
                send_event(events, 'X', status);
                _exit(0);
            }
        }
    }
}

}  // namespace

terminal_session::terminal_session(const terminal_launch& launch) {
    termios mode{};
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) std::abort();
    tcgetattr(slave_, &mode);
    mode.c_oflag &= ~static_cast<tcflag_t>(ONLCR);
    tcsetattr(slave_, TCSANOW, &mode);
    tcgetattr(slave_, &initial_);
    if (launch.hold_output) tcflow(slave_, TCOOFF);
    int cmd[2], ev[2], out[2] = {-1, -1};
    if (pipe(cmd) != 0 || pipe(ev) != 0) std::abort();
    if (launch.stdout_to_pipe && pipe(out) != 0) std::abort();
    leader_ = fork();
    if (leader_ == 0) {
        close(master_);
        close(cmd[1]);
        close(ev[0]);
        if (out[0] >= 0) close(out[0]);
        lead(launch, slave_, out[1] >= 0 ? out[1] : slave_, cmd[0], ev[1]);
    }
    close(cmd[0]);
    close(ev[1]);
    if (out[1] >= 0) close(out[1]);
    commands_ = cmd[1];
    events_ = ev[0];
    out_ = out[0];
    if (!wait_until([&] { return program_ > 0; })) std::abort();
}

terminal_session::~terminal_session() {
    if (!ended_ && program_ > 0) {
        kill(-program_, SIGKILL);
        kill(-program_, SIGCONT);
    }
    (void)finish();
    for (int fd : {master_, slave_, commands_, events_, out_})
        if (fd >= 0) close(fd);
}

void terminal_session::read_events() {
    char buf[256];
    ssize_t n = read(events_, buf, sizeof buf);
    if (n <= 0) {
        close(events_);
        events_ = -1;
        ended_ = true;
        return;
    }
    event_bytes_.append(buf, static_cast<std::size_t>(n));
    while (event_bytes_.size() >= 5) {
        std::int32_t value = 0;
        std::memcpy(&value, event_bytes_.data() + 1, 4);
        switch (event_bytes_[0]) {
            case 'P': program_ = value; break;
            case 'A': ++acks_; break;
            case 'S':
                stopped_ = true;
                stopped_at_ = std::chrono::steady_clock::now();
                ++stops_;
                break;
            case 'C': stopped_ = false; break;
            case 'X':
                wait_status_ = value;
                ended_ = end_seen_ = true;
                break;
        }
        event_bytes_.erase(0, 5);
    }
}

void terminal_session::pump(int timeout_ms) {
    pollfd fds[3] = {{master_, POLLIN, 0}, {events_, POLLIN, 0}, {out_, POLLIN, 0}};
    if (poll(fds, 3, timeout_ms) > 0) {
        char buf[65536];
        if (fds[0].revents != 0) {
            ssize_t n = read(master_, buf, sizeof buf);
            if (n > 0) screen_.append(buf, static_cast<std::size_t>(n));
        }
        if (fds[2].revents != 0) {
            ssize_t n = read(out_, buf, sizeof buf);
            if (n > 0) {
                piped_.append(buf, static_cast<std::size_t>(n));
            } else {
                close(out_);
                out_ = -1;
            }
        }
        if (fds[1].revents != 0) read_events();
    }
    if (!key_mode_seen_ && key_mode()) key_mode_seen_ = true;
}

bool terminal_session::wait_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        // The mode is looked at here too, and after the check: a program found done
        // (held in its first write, say) may have taken the key mode just before it,
        // and may never be pumped while it holds it.
        const bool finished = done();
        if (!key_mode_seen_ && key_mode()) key_mode_seen_ = true;
        if (finished) return true;
        const auto now = std::chrono::steady_clock::now();
        // A program stopped for a second changes nothing more.
        if (ended_ || (stopped_ && now - stopped_at_ > std::chrono::seconds(1)) || now > deadline)
            return done();
        pump(1);
    }
}

bool terminal_session::wait_for_screen(std::string_view text) {
    return wait_until([&] { return screen_.find(text) != std::string::npos; });
}

void terminal_session::watch_for(std::chrono::milliseconds time) {
    const auto until = std::chrono::steady_clock::now() + time;
    while (!ended_ && std::chrono::steady_clock::now() < until) pump(1);
}

bool terminal_session::wait_until_held() {
    // The system call the main thread is blocked in: its number, then its arguments.
    auto writing = [&] {
        std::ifstream f("/proc/" + std::to_string(program_) + "/syscall");
        long number = -1;
        std::string fd;
        f >> number >> fd;
        return number == SYS_write && (fd == "0x1" || fd == "0x2");
    };
    return wait_until(writing);
}

void terminal_session::release_output() { tcflow(slave_, TCOON); }

void terminal_session::type(std::string_view keys) {
    if (write(master_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) std::abort();
}

void terminal_session::signal(int sig) {
    // A program sent on again is waited for afresh, however long it was stopped.
    if (sig == SIGCONT) stopped_at_ = std::chrono::steady_clock::now();
    kill(-program_, sig);
}

void terminal_session::give_terminal(bool to_program) {
    const int before = acks_;
    if (write(commands_, to_program ? "f" : "b", 1) != 1) std::abort();
    (void)wait_until([&] { return acks_ > before; });
}

void terminal_session::hang_up() {
    close(master_);
    master_ = -1;
}

std::string terminal_session::next_read() {
    type("\n");
    std::string got;
    while (got.empty() || got.back() != '\n') {
        pollfd p{slave_, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) break;
        char buf[256];
        const ssize_t n = read(slave_, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

bool terminal_session::key_mode() const {
    termios now{};
    return tcgetattr(slave_, &now) == 0 && (now.c_lflag & (ICANON | ECHO)) == 0;
}

bool terminal_session::own_mode() const {
    termios now{};
    return tcgetattr(slave_, &now) == 0 && now.c_lflag == initial_.c_lflag &&
           now.c_iflag == initial_.c_iflag && now.c_oflag == initial_.c_oflag &&
           now.c_cc[VMIN] == initial_.c_cc[VMIN] && now.c_cc[VTIME] == initial_.c_cc[VTIME];
}

terminal_end terminal_session::finish() {
    terminal_end e;
    if (finished_) return e;
    finished_ = true;
    release_output();
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!ended_) {
        // Stopped for a second: nobody is going to go on with it.
        const auto now = std::chrono::steady_clock::now();
        if ((stopped_ && now - stopped_at_ > std::chrono::seconds(1)) || now > deadline) {
            kill(-program_, SIGKILL);
            kill(-program_, SIGCONT);
        }
        pump(5);
    }
    // The terminal passes on what was written a little later; read until it is quiet.
    auto quiet_since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - quiet_since < std::chrono::milliseconds(50)) {
        const std::size_t before = screen_.size() + piped_.size();
        pump(5);
        if (screen_.size() + piped_.size() != before) quiet_since = std::chrono::steady_clock::now();
    }
    if (leader_ > 0) {
        waitpid(leader_, nullptr, 0);
        leader_ = -1;
    }
    if (!end_seen_) return e;  // the leader failed
    if (WIFEXITED(wait_status_)) e.status = WEXITSTATUS(wait_status_);
    if (WIFSIGNALED(wait_status_)) e.signal = WTERMSIG(wait_status_);
    return e;
}
