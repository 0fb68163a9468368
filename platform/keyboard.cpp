// keyboard -- termios, poll(2) and the signal handlers behind the key poll.
//
// The handlers that touch the terminal do their work on the polling thread only: one
// that lands on another thread passes its signal on to the polling thread, which holds
// those signals back while it changes the terminal's mode itself, so the mode and the
// record of it never change under each other.
#include "platform/keyboard.h"

#include "platform/tick.h"

#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>

#include "platform/start_thread.h"

extern bool keyboard_present;

namespace {

// Set by keyboard_open, used by the polling thread.
bool watching = false;     // input is polled
bool on_terminal = false;  // standard input is a terminal
pid_t own_group = 0;

// Read by the handlers as well.
pid_t process_id = 0;
pid_t polling_thread = 0;
volatile sig_atomic_t mode_taken = 0;  // the key mode is set; own_mode is the terminal's
// tick_continues when the mode was last looked at. Counted by whichever handler of
// SIGCONT is in place, ours or a stop watch's put over it.
std::uint32_t continues_seen = 0;
termios own_mode{};
std::atomic<int> stop_signal{0};

constexpr int handled[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT};
constexpr int handled_count = sizeof handled / sizeof handled[0];
struct sigaction former[handled_count];
bool installed[handled_count] = {};

sigset_t all_handled;  // held back while the mode changes and in every handler
sigset_t all_but_ttou; // the same without SIGTTOU, so that a refused change stops us

pid_t thread_id() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// True on the polling thread; elsewhere sends the signal on to that thread.
bool on_polling_thread(int sig) {
    if (thread_id() == polling_thread) return true;
    syscall(SYS_tgkill, process_id, polling_thread, sig);
    return false;
}

// SIGTTOU is held back by every caller, so this never stops the process. What was
// typed while the key mode was on was meant for this program, unseen: it is dropped
// before the terminal goes back, rather than left for the shell to read.
void restore_mode() {
    if (!mode_taken) return;
    tcflush(STDIN_FILENO, TCIFLUSH);
    tcsetattr(STDIN_FILENO, TCSANOW, &own_mode);
}

// SIGINT, SIGQUIT, and SIGHUP and SIGTERM when the run cannot be saved: the terminal's
// mode back, then the default action once the handler returns.
extern "C" void on_end_signal(int sig) {
    if (!on_polling_thread(sig)) return;
    restore_mode();
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig);
}

// SIGTSTP, SIGTTIN, SIGTTOU: the terminal's mode back, stop by the default action, and
// on SIGCONT carry on with this handler in place again.
extern "C" void on_job_stop_signal(int sig) {
    if (!on_polling_thread(sig)) return;
    const int saved_errno = errno;
    restore_mode();
    mode_taken = 0;
    struct sigaction dfl{}, ours{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, &ours);
    const std::uint64_t began = tick_stop_begins();
    raise(sig);
    sigset_t only, before;
    sigemptyset(&only);
    sigaddset(&only, sig);
    pthread_sigmask(SIG_UNBLOCK, &only, &before);  // the process stops here
    tick_stop_ended(began);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    sigaction(sig, &ours, nullptr);
    errno = saved_errno;
}

extern "C" void on_continue_signal(int) { tick_continued(); }

// SIGHUP and SIGTERM in a run that can be saved: the loop saves as for the q key.
extern "C" void on_stop_request(int sig) {
    int none = 0;
    stop_signal.compare_exchange_strong(none, sig);
}

using handler_fn = void (*)(int);

handler_fn handler_for(int sig, bool suspendable) {
    switch (sig) {
        case SIGHUP:
        case SIGTERM:
            if (suspendable) return on_stop_request;
            return on_terminal ? on_end_signal : nullptr;
        case SIGINT:
        case SIGQUIT: return on_terminal ? on_end_signal : nullptr;
        case SIGTSTP:
        case SIGTTIN:
        case SIGTTOU: return on_terminal ? on_job_stop_signal : nullptr;
        // Counted for the bar even when the key is not watched.
        case SIGCONT: return on_continue_signal;
        default: return nullptr;
    }
}

// Blocks a set of signals on the calling thread for its lifetime.
class signals_held {
public:
    explicit signals_held(const sigset_t& set) { pthread_sigmask(SIG_BLOCK, &set, &before_); }
    ~signals_held() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
    signals_held(const signals_held&) = delete;
    signals_held& operator=(const signals_held&) = delete;

private:
    sigset_t before_;
};

void take_mode() {
    signals_held hold(all_but_ttou);
    termios own{};
    if (tcgetattr(STDIN_FILENO, &own) != 0) return;
    termios keys = own;
    keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    keys.c_cc[VMIN] = 1;
    keys.c_cc[VTIME] = 0;
    own_mode = own;
    continues_seen = tick_continues();
    if (tcsetattr(STDIN_FILENO, TCSANOW, &keys) != 0) return;
    mode_taken = 1;
}

// After SIGSTOP and SIGCONT the mode is still marked as taken, but whoever had the
// terminal meanwhile (a shell) may have set its own: that one is then the mode to
// give back, and the key mode is taken again.
void retake_mode_if_reset() {
    continues_seen = tick_continues();
    termios now{};
    if (tcgetattr(STDIN_FILENO, &now) != 0 || (now.c_lflag & (ICANON | ECHO)) == 0) return;
    mode_taken = 0;
    take_mode();
}

// Whether the key may be read now: the terminal is not the controlling one, or this
// process is in its foreground group. In the foreground the key mode is taken.
bool claim_terminal() {
    const pid_t foreground = tcgetpgrp(STDIN_FILENO);
    if (foreground == -1 && errno != ENOTTY) {
        watching = false;  // hung up
        return false;
    }
    if (foreground != -1 && foreground != own_group) return false;
    if (!mode_taken) {
        take_mode();
    } else if (tick_continues() != continues_seen) {
        retake_mode_if_reset();
    }
    return true;
}

}  // namespace

void keyboard_open(bool suspendable) {
    process_id = getpid();
    polling_thread = thread_id();
    own_group = getpgrp();
    on_terminal = keyboard_present && isatty(STDIN_FILENO) == 1;
    watching = on_terminal || (keyboard_present && suspendable);
    mode_taken = 0;
    stop_signal = 0;
    sigemptyset(&all_handled);
    for (int sig : handled) sigaddset(&all_handled, sig);
    all_but_ttou = all_handled;
    sigdelset(&all_but_ttou, SIGTTOU);

    for (int i = 0; i < handled_count; ++i) {
        installed[i] = false;
        handler_fn handler = handler_for(handled[i], suspendable);
        if (handler == nullptr || sigaction(handled[i], nullptr, &former[i]) != 0) continue;
        // nohup and shells that start jobs with signals ignored mean them to stay so.
        if ((former[i].sa_flags & SA_SIGINFO) == 0 && former[i].sa_handler == SIG_IGN) continue;
        struct sigaction action{};
        action.sa_handler = handler;
        action.sa_mask = all_handled;
        action.sa_flags = SA_RESTART;
        installed[i] = sigaction(handled[i], &action, nullptr) == 0;
    }
    if (on_terminal) (void)claim_terminal();
}

int keyboard_poll() {
    if (!watching) return -1;
    if (on_terminal && !claim_terminal()) return -1;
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

int pending_stop_signal() { return stop_signal.load(); }

void keyboard_close() {
    signals_held hold(all_handled);
    watching = false;
    restore_mode();
    mode_taken = 0;
    for (int i = 0; i < handled_count; ++i) {
        if (installed[i]) sigaction(handled[i], &former[i], nullptr);
        installed[i] = false;
    }
}

void end_by_signal(int sig) {
    keyboard_close();
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
    _exit(128 + sig);
}

ignored_keys::ignored_keys() {
    const bool started = try_start_thread(thread_, [this] {
        keyboard_open(false);
        std::unique_lock lock(m_);
        opened_ = true;
        changed_.notify_all();
        while (!done_) {
            lock.unlock();
            while (keyboard_poll() != -1) {
            }
            lock.lock();
            changed_.wait_for(lock, std::chrono::milliseconds(10), [this] { return done_; });
        }
        lock.unlock();
        keyboard_close();
    });
    if (!started) {
        keyboard_open(false);
        return;
    }
    // The mode is taken before the run writes anything.
    std::unique_lock lock(m_);
    changed_.wait(lock, [this] { return opened_; });
}

ignored_keys::~ignored_keys() {
    if (!thread_.joinable()) {
        keyboard_close();
        return;
    }
    {
        std::lock_guard lock(m_);
        done_ = true;
    }
    changed_.notify_all();
    thread_.join();
}
