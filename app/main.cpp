// digit_churn -- computes e to a requested number of decimal places.
#include <csignal>

#include "app/run.h"
#include "platform/keyboard.h"

int main(int argc, char** argv) {
    reserve_standard_descriptors();
    // A closed pipe on the result is reported as a failed write, not a silent death.
    std::signal(SIGPIPE, SIG_IGN);
    return exit_status(run_program(argc, argv));
}
