// run_series -- the pass loop and its per-pass hooks.
#include "series/run_series.h"

#include "output/console.h"
#include "output/progress_bar.h"
#include "platform/keyboard.h"
#include "series/add_term.h"
#include "series/divide_term.h"
#include "series/run_clock.h"
#include "series/suspend_file.h"

run_status run_series(series_state& state, const run_options& options) {
    write_console(text::computing);
    progress_start(static_cast<std::uint32_t>(state.count));
    clock_start(state);
    keyboard_session keys;

    // A resumed term re-establishes its leading limb at the first division.
    state.lead_index = 0;
    do {
        add_term(state.sum_limbs(), state.term_limbs(), state.lead_index);
        ++state.k;
        state.lead_index = divide_term(state.term_limbs(), state.k, state.lead_index);
        progress_step(static_cast<std::uint32_t>(state.lead_index));
        if (state.k % 100 == 0) clock_account(state);
        // The poll comes before the end test: a q in the last pass saves a zero term.
        if (interrupt_poll(state, options) == run_status::suspended) {
            release_limbs(state);
            return run_status::suspended;
        }
    } while (state.lead_index < state.count);
    clock_account(state);
    return run_status::ok;
}
