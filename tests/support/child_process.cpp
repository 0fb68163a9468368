// child_process -- fork, exec and pipes.
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

child_result run_child(const child_launch& launch) {
    int out[2], err[2], in[2] = {-1, -1};
    if (pipe(out) != 0 || pipe(err) != 0) std::abort();
    if (launch.broken_stdout) close(out[0]);
    if (launch.input == child_stdin::data && pipe(in) != 0) std::abort();
    // The data is in the pipe before the child starts, so a run reads it from its first
    // poll on (a pipe holds 64 KiB).
    if (launch.input == child_stdin::data) {
        if (write(in[1], launch.stdin_data.data(), launch.stdin_data.size()) !=
            static_cast<ssize_t>(launch.stdin_data.size()))
            std::abort();
        close(in[1]);
    }
    pid_t pid = fork();
    if (pid == 0) {
        if (!launch.cwd.empty() && chdir(launch.cwd.c_str()) != 0) _exit(126);
        if (launch.input == child_stdin::data) {
            dup2(in[0], 0);
        } else if (launch.input == child_stdin::dev_null) {
            int fd = open("/dev/null", O_RDONLY);
            dup2(fd, 0);
        } else {
            close(0);
        }
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (launch.close_stdout) close(1);
        for (int fd = 3; fd < 1024; ++fd) close(fd);
        signal(SIGPIPE, SIG_DFL);
        if (launch.in_child) launch.in_child();
        std::vector<char*> argv;
        std::string bin = DIGIT_CHURN_BIN;
        argv.push_back(bin.data());
        std::vector<std::string> args = launch.args;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(bin.c_str(), argv.data());
        _exit(127);
    }
    if (in[0] >= 0) close(in[0]);
    close(out[1]);
    close(err[1]);
    child_result r;
    pollfd fds[2] = {{launch.broken_stdout ? -1 : out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_fds = launch.broken_stdout ? 1 : 2;
    char buf[65536];
    while (open_fds > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    return r;
}

child_result run_with_keys(std::vector<std::string> args, std::string keys) {
    child_launch launch;
    launch.args = std::move(args);
    launch.input = child_stdin::data;
    launch.stdin_data = std::move(keys);
    return run_child(launch);
}

child_result run_digit_churn(std::vector<std::string> args) {
    child_launch launch;
    launch.args = std::move(args);
    return run_child(launch);
}

#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <chrono>

terminal_result run_in_terminal(std::vector<std::string> args, const std::string& trigger,
                                const std::string& keys, int signal, const std::string& locale) {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) std::abort();
    termios before{};
    tcgetattr(slave, &before);
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        dup2(slave, 0);
        dup2(slave, 1);
        dup2(slave, 2);
        for (int fd = 3; fd < 1024; ++fd) close(fd);
        setenv("LC_ALL", locale.c_str(), 1);
        std::vector<char*> argv;
        std::string bin = DIGIT_CHURN_BIN;
        argv.push_back(bin.data());
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(bin.c_str(), argv.data());
        _exit(127);
    }
    terminal_result t;
    bool sent = false;
    int status = 0;
    bool changed_seen = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    char buf[65536];
    while (true) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 20) > 0) {
            ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) t.run.out.append(buf, static_cast<std::size_t>(n));
        }
        termios now{};
        if (!changed_seen && tcgetattr(slave, &now) == 0 && (now.c_lflag & (ICANON | ECHO)) == 0)
            changed_seen = true;
        if (!sent && !trigger.empty() && changed_seen && t.run.out.find(trigger) != std::string::npos) {
            if (signal != 0) {
                kill(pid, signal);
            } else if (write(master, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) {
                std::abort();
            }
            sent = true;
        }
        if (waitpid(pid, &status, WNOHANG) == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
    }
    // What is still in the terminal's buffer.
    while (true) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) break;
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;
        t.run.out.append(buf, static_cast<std::size_t>(n));
    }
    termios after{};
    tcgetattr(slave, &after);
    t.mode_restored = after.c_lflag == before.c_lflag && after.c_iflag == before.c_iflag &&
                      after.c_cc[VMIN] == before.c_cc[VMIN] && after.c_cc[VTIME] == before.c_cc[VTIME];
    t.mode_was_changed = changed_seen;
    close(master);
    close(slave);
    if (WIFEXITED(status)) t.run.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) t.run.signal = WTERMSIG(status);
    return t;
}
