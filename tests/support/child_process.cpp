// child_process -- fork, exec and pipes.
#include "tests/support/child_process.h"
#include "tests/support/terminal_session.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <utility>

// Starts the program with prepared descriptors and collects its output and its end. run_child sets
// up the pipes, forks, arranges the child's descriptors and execs, while the parent drains both
// outputs until they close and then reaps the child. The shorthands only fill in a child_launch
// and hand it to run_child. run_in_terminal takes another path, through a terminal_session,
// because both outputs then arrive on one terminal.
child_result run_child(const child_launch& launch) {
    int out[2], err[2], in[2] = {-1, -1};
    if (pipe(out) != 0 || pipe(err) != 0) std::abort();
    // Closed before the fork, so neither process holds a read end and the child's writes find no
    // reader.
    if (launch.broken_stdout) close(out[0]);
    if (launch.input == child_stdin::data && pipe(in) != 0) std::abort();
    // The data is in the pipe before the child starts, so a run reads it from its first
    // poll on (a pipe holds 64 KiB).
    if (launch.input == child_stdin::data) {
        // Nothing reads yet, so the data must fit in the pipe; a longer text would block here.
        if (write(in[1], launch.stdin_data.data(), launch.stdin_data.size()) !=
            static_cast<ssize_t>(launch.stdin_data.size()))
            std::abort();
        // With the only write end closed before the fork, the child meets end of input right after
        // the data.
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
        // Comes after the dup2 calls, which need the original descriptors. The program then starts
        // with just its standard ones.
        for (int fd = 3; fd < 1024; ++fd) close(fd);
        // An ignored signal stays ignored across exec, so the default is set whatever the test
        // runner had.
        signal(SIGPIPE, SIG_DFL);
        if (launch.in_child) launch.in_child();
        std::vector<char*> argv;
        std::string bin = DIGIT_CHURN_BIN;
        argv.push_back(bin.data());
        // execv wants writable strings, so the arguments are copied, and the copies must outlive
        // the pointers in argv.
        std::vector<std::string> args = launch.args;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(bin.c_str(), argv.data());
        _exit(127);
    }
    if (in[0] >= 0) close(in[0]);
    // While the parent held a write end, read would never report the end and the loop below would
    // not finish.
    close(out[1]);
    close(err[1]);
    child_result r;
    // poll skips a negative descriptor, which serves for the broken output here and for a stream
    // that has ended later.
    pollfd fds[2] = {{launch.broken_stdout ? -1 : out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_fds = launch.broken_stdout ? 1 : 2;
    char buf[65536];
    // Both streams are drained together, so the child cannot get stuck on one full pipe while the
    // parent waits on the other.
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
    // After a death by signal the status keeps its initial -1.
    if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    return r;
}

child_launch keyed_launch(std::vector<std::string> args, std::string keys) {
    child_launch launch;
    launch.args = std::move(args);
    launch.input = child_stdin::data;
    launch.stdin_data = std::move(keys);
    return launch;
}

child_result run_with_keys(std::vector<std::string> args, std::string keys) {
    return run_child(keyed_launch(std::move(args), std::move(keys)));
}

child_result run_digit_churn(std::vector<std::string> args) {
    child_launch launch;
    launch.args = std::move(args);
    return run_child(launch);
}

child_result run_on_cpus(unsigned n, std::vector<std::string> args, std::string keys) {
    child_launch launch = keyed_launch(std::move(args), std::move(keys));
    launch.in_child = [n] {
        if (n == 0) return;
        cpu_set_t set;
        CPU_ZERO(&set);
        for (unsigned c = 0; c < n; ++c) CPU_SET(c, &set);
        sched_setaffinity(0, sizeof set, &set);
    };
    return run_child(launch);
}

terminal_result run_in_terminal(std::vector<std::string> args, const std::string& trigger,
                                const std::string& keys, int signal, const std::string& locale) {
    terminal_launch launch;
    launch.args = std::move(args);
    launch.locale = locale;
    launch.hold_output = !trigger.empty();
    terminal_session session(launch);
    // Keys or a signal are sent only once the program is known to be waiting on its held output;
    // finish is called in either case.
    if (!trigger.empty() && session.wait_until_held()) {
        if (signal != 0) {
            session.signal(signal);
        } else {
            session.type(keys);
        }
    }
    terminal_end end = session.finish();
    terminal_result t;
    t.run.out = session.screen();
    t.run.status = end.status;
    t.run.signal = end.signal;
    t.mode_restored = session.own_mode();
    t.mode_was_changed = session.key_mode_seen();
    return t;
}
