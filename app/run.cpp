// run_program -- the run sequence: options, dispatch, series, summary, result.
#include "app/run.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "app/options.h"
#include "bigint/big_memory.h"
#include "bigint/multiply.h"
#include "platform/cpus.h"
#include "output/console.h"
#include "output/result_writer.h"
#include "platform/keyboard.h"
#include "platform/memory_room.h"
#include "series/run_clock.h"
#include "series/run_plan.h"
#include "series/series_state.h"
#include "series/run_series.h"
#include "series/suspend_file.h"

namespace {

// fopen(path, "rb"), except that a FIFO with no writer does not hold the run up: it
// reads as empty.
std::FILE* open_for_reading(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    int flags = fcntl(fd, F_GETFL);
    if (flags != -1) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::FILE* f = fdopen(fd, "rb");
    if (!f) close(fd);
    return f;
}

run_status fresh_start(std::uint32_t digits, series_state& state) {
    if (!allocate_limbs(state, limb_count(digits))) {
        write_console(text::no_memory);
        return run_status::no_memory;
    }
    set_fresh_start(state);
    return run_status::ok;
}

// A digit count starts afresh, whether or not a suspend file is named; without one, a
// suspend file that opens is resumed. A suspend file that does not open leaves no
// digits to compute, which is a usage error like a missing count. `start`: the state
// is the loop's start.
run_status dispatch(run_options& options, series_state& state, split_checkpoint& checkpoint, bool& start) {
    start = true;
    if (options.digits != 0) return fresh_start(options.digits, state);
    std::FILE* file = options.resume_path ? open_for_reading(*options.resume_path) : nullptr;
    if (!file) {
        write_usage();
        return run_status::usage;
    }
    result_settings settings;
    run_status s = load_state(file, settings, state, &checkpoint, &start);
    std::fclose(file);
    static_cast<result_settings&>(options) = settings;
    return s;
}

// Binary splitting computes what the series loop would, from the start or from a
// state read, taking up a checkpoint's work where one came with it; only in the
// vanishingly rare case that its guard limbs cannot settle the last places does the
// series loop's exact end computed, from the same state.
run_status compute(run_options& options, series_state& state, split_checkpoint& checkpoint, bool read_from_file,
                   bool start) {
    const result_settings& settings = options;
    const std::string* path = options.resume_path ? &*options.resume_path : nullptr;
    // A later state's arrays are held where the fastest plan fits with them held. Else
    // they go to a file of the run's own beside the suspend file, so that the run need
    // not hold them while it computes, and are held only where that file cannot be
    // made. The copy is a write of the arrays through the page cache before any work
    // and a read of them at the end, seconds each where the kernel must first set up
    // the cache's pages (bench/results/work_kept.txt). DIGIT_CHURN_SET_ASIDE in the
    // environment makes the copy whatever the room: the tests' way to the lean run.
    const memory_room room = read_memory_room();
    const std::uint64_t taken_up = checkpoint_number_bytes(checkpoint);
    state_source source;
    if (path && !start) {
        const std::vector<run_plan> held =
            run_plans(static_cast<std::size_t>(state.count), usable_cpus(), run_start::from_state, taken_up);
        const bool hold = !held.empty() && held.front().fits(room) && std::getenv("DIGIT_CHURN_SET_ASIDE") == nullptr;
        if (!hold) (void)set_state_aside(state, settings, *path, source);
    }
    // The plan that fits what the process may take, or the memory message at once, as
    // when the arrays cannot be had, rather than a failure late in the run.
    const run_start begins = !start ? (source.held() ? run_start::from_state_set_aside : run_start::from_state)
                             : read_from_file ? run_start::resumed_start
                                              : run_start::fresh;
    const std::optional<run_plan> plan =
        choose_run_plan(static_cast<std::size_t>(state.count), usable_cpus(), begins, room, taken_up);
    if (!plan) {
        write_console(text::no_memory);
        return run_status::no_memory;
    }
    split_request request{options.digits, *plan, path, settings, &checkpoint, &source, start};
    for (;;) {
        switch (run_series(state, request)) {
            case split_outcome::done: return run_status::ok;
            case split_outcome::no_memory: return run_status::no_memory;
            case split_outcome::suspended: return run_status::suspended;
            case split_outcome::damaged: return run_status::damaged_file;
            case split_outcome::unsettled: break;
        }
        // The series loop's own end, exactly, from the same state.
        write_console("\n");
        request.exact = true;
        request.resume = nullptr;
    }
}

}  // namespace

run_status run_program(int argc, const char* const* argv) {
    // Big numbers that cannot be allocated are reported, not an abort.
    install_big_memory_functions();
    run_options options;
    series_state state;
    if (run_status s = parse_options(argc, argv, options); s != run_status::ok) return s;
    split_checkpoint checkpoint;
    const bool read_from_file = options.digits == 0;
    bool start = true;
    if (run_status s = dispatch(options, state, checkpoint, start); s != run_status::ok) return s;
    // A result file that cannot be written fails before the work, not after it.
    if (options.output_path && !result_file_usable(*options.output_path)) {
        write_console(text::open_failed);
        return run_status::open_failed;
    }
    // Keys are read away from the start to the end, but where a run with a suspend
    // file watches them for q: at a terminal none shows in the bar or waits for the
    // shell.
    std::optional<ignored_keys> keys;
    if (!options.resume_path) keys.emplace();
    if (run_status s = compute(options, state, checkpoint, read_from_file, start); s != run_status::ok) return s;
    if (!keys) keys.emplace();
    report_summary(state);
    const run_status written =
        write_result(options, usable_cpus(), options.output_path ? &*options.output_path : nullptr, state.sum_limbs());
    release_limbs(state);
    return written;
}
