// run_status -- how a step of the run sequence ended; main maps it to the exit status.
#pragma once

#include <cstdint>

enum class [[nodiscard]] run_status : std::uint8_t {
    ok,            // go on; the run completed
    suspended,     // the state was saved by the q key: the process ends with status 0
    usage,         // the usage text was written
    no_memory,     // a limb array could not be allocated
    damaged_file,  // the suspend file cannot be resumed
    write_failed,  // the result could not be written
    open_failed,   // the result file cannot be opened
};

// 0 for a completed or suspended run, 1 for every failure.
[[nodiscard]] constexpr int exit_status(run_status s) {
    return s == run_status::ok || s == run_status::suspended ? 0 : 1;
}
