// terminal_session -- the program on a pseudo-terminal, with job control as a shell
// would have it.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <termios.h>
#include <vector>

struct terminal_launch {
    std::vector<std::string> args;   // after the program name
    bool controlling = true;         // the terminal is the program's controlling terminal
    bool foreground = true;          // the program's group starts as the foreground group
    bool stdout_to_pipe = false;     // standard output a pipe (piped_out), not the terminal
    bool hold_output = false;        // the terminal's output starts suspended (tcflow)
    std::string locale = "C";        // LC_ALL
    std::function<void()> in_child;  // runs in the program's process before exec
};

struct terminal_end {
    int status = -1;  // exit status, or -1 when ended by a signal
    int signal = 0;   // the signal that ended it, if any
};

// A new pseudo-terminal (line feeds passed through as they are, with no carriage
// return added) and a session on it led by a stand-in for a shell, which starts the
// program as a process group of its own on the terminal's standard input and error
// (and output), and hands the terminal to that group or takes it back when asked. When
// the terminal hangs up, the leader sends SIGHUP to the program's group, as a shell
// does. Every wait gives up after a minute, or once the program has been stopped for
// a second, and returns false.
//
// With hold_output, the program's first write to the terminal waits until
// release_output: a case can act on a program that is ready to compute but has not
// begun, however fast it would compute.
class terminal_session {
public:
    explicit terminal_session(const terminal_launch& launch);
    ~terminal_session();
    terminal_session(const terminal_session&) = delete;
    terminal_session& operator=(const terminal_session&) = delete;

    // Reads what comes until `done` holds; false if the program ended first.
    [[nodiscard]] bool wait_until(const std::function<bool()>& done);
    // Reads what comes until the screen holds `text`.
    [[nodiscard]] bool wait_for_screen(std::string_view text);
    // Reads what comes for a while.
    void watch_for(std::chrono::milliseconds time);
    // Waits until the program's main thread waits to write to the held terminal.
    [[nodiscard]] bool wait_until_held();
    void release_output();

    void type(std::string_view keys);  // as if typed at the keyboard
    void signal(int sig);              // to the program's process group
    void give_terminal(bool to_program);  // the foreground group: the program's or the leader's
    void hang_up();                    // closes the terminal's master side
    // What the next reader of the terminal gets once a line feed is typed: what was
    // typed before and left unread, then the line feed. For after finish().
    [[nodiscard]] std::string next_read();

    [[nodiscard]] bool key_mode() const;       // echo and line mode are off now
    [[nodiscard]] bool own_mode() const;       // the mode is the one the terminal started with
    [[nodiscard]] bool key_mode_seen() const { return key_mode_seen_; }
    [[nodiscard]] bool hung_up() const { return master_ < 0; }
    [[nodiscard]] bool stopped() const { return stopped_; }
    [[nodiscard]] int stops() const { return stops_; }  // times the program has stopped
    [[nodiscard]] const std::string& screen() const { return screen_; }
    [[nodiscard]] const std::string& piped_out() const { return piped_; }

    // Lets the output go, waits for the program to end and reads what is left. A
    // program stopped for a second, or still running after a minute, is killed.
    terminal_end finish();

private:
    void pump(int timeout_ms);
    void read_events();

    int master_ = -1, slave_ = -1, commands_ = -1, events_ = -1, out_ = -1;
    pid_t leader_ = -1, program_ = -1;
    termios initial_{};
    std::string screen_, piped_, event_bytes_;
    bool key_mode_seen_ = false, stopped_ = false, ended_ = false, end_seen_ = false, finished_ = false;
    int stops_ = 0, acks_ = 0, wait_status_ = 0;
    std::chrono::steady_clock::time_point stopped_at_;
};
