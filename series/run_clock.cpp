// run_clock -- accounting of computing time and the summary.
#include "series/run_clock.h"

#include "output/console.h"
#include "platform/tick.h"

// Keeps a running total of computing time in the state and formats it for the closing message.
// clock_start sets the mark and must come before the first clock_account, which charges everything
// since the mark and moves it to now.
void clock_start(series_state& state, std::uint32_t now) { state.clock_mark = now; }
void clock_start(series_state& state) { clock_start(state, running_tick_ms()); }

void clock_account(series_state& state, std::uint32_t now) {
    // From a mark of 4294967290 to a now of 4 this gives 10 ms.
    std::uint32_t advance = now - state.clock_mark;  // modulo 2^32
    state.elapsed_ms += advance;
    state.clock_mark = now;
}
void clock_account(series_state& state) { clock_account(state, running_tick_ms()); }

std::string summary_text(std::uint32_t k, std::uint64_t ms) {
    constexpr std::uint64_t day = 86400000, hour = 3600000, minute = 60000, second = 1000;
    auto low = [](std::uint64_t v) { return static_cast<std::uint32_t>(v); };
    std::string s = "\n";
    s += text_bytes(text::computed);
    s += format_text(text::largest_factorial, k);
    s += text_bytes(text::time_taken);
    // The tests look at the whole total, so exactly one day still prints 0 hours and 0 minutes;
    // 90061001 ms gives 1 day, 1 hour, 1 minute, 1 second and 1 ms.
    if (ms >= day) s += format_text(text::days, low(ms / day));
    if (ms >= hour) s += format_text(text::hours, low(ms / hour % 24));
    if (ms >= minute) s += format_text(text::minutes, low(ms / minute % 60));
    s += format_text(text::seconds, low(ms / second % 60), low(ms % second));
    return s;
}

void report_summary(const series_state& state) {
    write_console(summary_text(state.k, state.elapsed_ms));
}
