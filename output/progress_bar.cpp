// progress_bar -- the 50-mark bar.
#include "output/progress_bar.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>

#include "output/console.h"
#include "platform/tick.h"

namespace {

constexpr const char scale_line[] = "--------20--------40--------60--------80-------100 [%]\n";

std::uint32_t scale = 0;
unsigned shown = 0;

// Whether standard error is a terminal, looked at when the bar starts; only then is
// the foreground ever asked for.
bool on_terminal = false;
pid_t own_group = 0;
// At the last step: whether this process was the foreground group of standard error's
// terminal, and the SIGCONTs counted so far (tick_continues).
bool was_foreground = false;
std::uint32_t continues_seen = 0;

bool in_foreground() { return on_terminal && tcgetpgrp(STDERR_FILENO) == own_group; }

// Brought back is either of: continued after a stop while in the foreground (Ctrl-Z,
// fg), or found in the foreground after a step in the background (a job started with
// & and brought back by fg, which sends a running job no signal). The handlers of
// SIGCONT only count; the bar is drawn here, on the bar's own thread, so that it never
// lands in the middle of a write of it.
void redraw_if_brought_back() {
    if (!on_terminal) return;
    const std::uint32_t continues = tick_continues();
    const bool foreground = in_foreground();
    const bool brought_back = foreground && (!was_foreground || continues != continues_seen);
    was_foreground = foreground;
    continues_seen = continues;
    if (!brought_back) return;
    if (shown > 0) write_console("\n");
    progress_redraw();
}

}  // namespace

void progress_start(std::uint32_t new_scale) {
    scale = new_scale;
    shown = 0;
    on_terminal = isatty(STDERR_FILENO) == 1;
    own_group = getpgrp();
    was_foreground = in_foreground();
    continues_seen = tick_continues();
    write_console(scale_line);
}

void progress_step(std::uint64_t value) {
    if (scale == 0 || shown >= progress_marks) return;
    redraw_if_brought_back();
    // value may be as large as 2^32; the product stays far inside 64 bits.
    std::uint64_t target = value * progress_marks / scale;
    if (target > progress_marks) target = progress_marks;
    while (shown < target) {
        write_console("#");
        ++shown;
    }
}

std::uint64_t progress_next_value() {
    if (scale == 0 || shown >= progress_marks) return std::numeric_limits<std::uint64_t>::max();
    // The smallest v with v * 50 / scale >= shown + 1.
    std::uint64_t need = static_cast<std::uint64_t>(shown + 1) * scale;
    return (need + progress_marks - 1) / progress_marks;
}

void progress_work(const work_count& work, std::uint32_t scale) {
    const std::uint64_t total = work.total.load(std::memory_order_relaxed);
    if (total == 0 || scale == 0) return;
    const double part =
        std::min(1.0, static_cast<double>(work.done.load(std::memory_order_relaxed)) / static_cast<double>(total));
    progress_step(static_cast<std::uint64_t>(part * (scale - 1)));
}

void progress_redraw() {
    write_console(scale_line);
    write_console(std::string(shown, '#'));
}
