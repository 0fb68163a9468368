// child_process -- runs the digit_churn binary and collects what it writes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

struct child_result {
    int status = -1;       // exit status, or -1 when killed by a signal
    int signal = 0;        // the signal that ended it, if any
    std::string out, err;  // standard output and standard error bytes
};

enum class child_stdin { data, dev_null, closed };

struct child_launch {
    std::vector<std::string> args;  // after the program name
    child_stdin input = child_stdin::dev_null;
    std::string stdin_data;          // with child_stdin::data: written, then closed
    bool close_stdout = false;       // start the child with descriptor 1 closed
    bool broken_stdout = false;      // descriptor 1 a pipe whose reader has gone
    std::string cwd;                 // empty: the test's own
    std::function<void()> in_child;  // runs in the child before exec (limits etc.)
};

[[nodiscard]] child_result run_child(const child_launch& launch);

// Shorthand: the given arguments, standard input from /dev/null.
[[nodiscard]] child_result run_digit_churn(std::vector<std::string> args);

// The launch of the given arguments with standard input a pipe holding `keys`.
[[nodiscard]] child_launch keyed_launch(std::vector<std::string> args, std::string keys);

// Shorthand: that launch, run.
[[nodiscard]] child_result run_with_keys(std::vector<std::string> args, std::string keys);

// As run_with_keys, confined to the first n CPUs (0: all of them), so the computation
// uses n threads.
[[nodiscard]] child_result run_on_cpus(unsigned n, std::vector<std::string> args, std::string keys = "");

struct terminal_result {
    child_result run;            // standard output and error both arrive in run.out
    bool mode_restored = false;  // the terminal's mode after the run equals the one before
    bool mode_was_changed = false;  // the program had switched echo and line mode off
};

// Runs the program with a new pseudo-terminal as its controlling terminal and its
// standard input, output and error, in the terminal's foreground group and the locale
// LC_ALL=`locale` (a terminal_session). With a non-empty `trigger` (a text the program
// shows as it starts to compute, such as the scale line), the terminal's output is
// held from the start; once the program watches the key and waits to show its first
// text, `keys` are typed or, when `signal` is not 0, that signal is sent, and the
// output is let go: they reach the program before it computes, however fast it is.
// Then waits for the program to end. An empty trigger sends nothing.
[[nodiscard]] terminal_result run_in_terminal(std::vector<std::string> args, const std::string& trigger,
                                              const std::string& keys, int signal = 0,
                                              const std::string& locale = "C");
