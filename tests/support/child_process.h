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

struct child_spec {
    std::vector<std::string> args;  // after the program name
    child_stdin input = child_stdin::dev_null;
    std::string stdin_data;          // with child_stdin::data: written, then closed
    bool close_stdout = false;       // start the child with descriptor 1 closed
    bool broken_stdout = false;      // descriptor 1 a pipe whose reader has gone
    std::string cwd;                 // empty: the test's own
    std::function<void()> in_child;  // runs in the child before exec (limits etc.)
};

[[nodiscard]] child_result run_child(const child_spec& spec);

// Shorthand: the given arguments, standard input from /dev/null.
[[nodiscard]] child_result run_digit_churn(std::vector<std::string> args);
