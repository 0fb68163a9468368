// digit_churn -- computes e to a requested number of decimal places.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "app/run.h"
#include "platform/keyboard.h"

int main(int argc, char** argv) {
    reserve_standard_descriptors();
    // A closed pipe on the result is reported as a failed write, not a silent death.
    std::signal(SIGPIPE, SIG_IGN);
    const int status = exit_status(run_program(argc, argv));
    // A suspended run leaves its work running on threads of its own: the process ends
    // here, without the destructors of what those threads may still use.
    std::fflush(nullptr);
    std::_Exit(status);
}
