// run_series -- the pass loop and its hooks: the bar, the clock, the interrupt key.
#include "series/run_series.h"

#include "output/console.h"
#include "output/progress_bar.h"
#include "platform/keyboard.h"
#include "platform/tick.h"
#include "series/run_clock.h"
#include "series/series_engine.h"
#include "series/suspend_file.h"

namespace {

// The key is asked for at most once a millisecond, and always after the last pass.
constexpr std::uint32_t poll_interval_ms = 1;

}  // namespace

run_status run_series(series_state& state, const run_options& options) {
    write_console(text::computing);
    progress_start(static_cast<std::uint32_t>(state.count));
    clock_start(state);
    keyboard_session keys;
    series_engine engine(state, available_cpus());

    // A resumed term re-establishes its leading limb at the first pass.
    state.lead_index = 0;
    std::uint32_t last_poll = tick_ms();
    auto poll_due = [&] {
        std::uint32_t now = tick_ms();
        if (now - last_poll < poll_interval_ms) return false;
        last_poll = now;
        return true;
    };
    do {
        const std::uint32_t k_before = state.k;
        engine.start(~std::uint64_t{0});
        bool stop = false;
        // Passes running on other threads: the bar and the key meanwhile.
        while (!engine.wait(poll_interval_ms)) {
            progress_step(static_cast<std::uint32_t>(engine.lead_hint()));
            if (!stop && poll_due() && suspend_key_pressed(options)) {
                stop = true;
                engine.request_stop();
            }
        }
        (void)engine.finish();
        progress_step(static_cast<std::uint32_t>(state.lead_index));
        if (state.k / 100 != k_before / 100) clock_account(state);
        // The poll comes before the end test: a q read after the last pass saves the
        // finished sum and a zero term.
        const bool last = state.lead_index >= state.count;
        if (!stop && (last || poll_due())) stop = suspend_key_pressed(options);
        if (stop) {
            engine.normalize();
            if (suspend(state, options) == run_status::suspended) {
                release_limbs(state);
                return run_status::suspended;
            }
        }
    } while (state.lead_index < state.count);
    engine.normalize();
    clock_account(state);
    return run_status::ok;
}
