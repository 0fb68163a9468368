// progress_bar -- the 50-mark bar.
#include "output/progress_bar.h"

#include <unistd.h>

#include <cstdio>
#include <limits>
#include <string>

#include "output/console.h"
#include "platform/tick.h"

namespace {

constexpr const char scale_line[] = "--------20--------40--------60--------80-------100 [%]\n";

std::uint32_t scale = 0;
unsigned shown = 0;
// The SIGCONTs the bar has accounted for (tick_continues).
std::uint32_t continues_seen = 0;

// The handlers of SIGCONT only count; the bar is drawn here, on the bar's own thread,
// so that it never lands in the middle of a write of it.
void redraw_if_brought_back() {
    const std::uint32_t continues = tick_continues();
    if (continues == continues_seen) return;
    continues_seen = continues;
    // Sent on in the background (bg), or standard error no terminal of ours: as is.
    if (tcgetpgrp(STDERR_FILENO) != getpgrp()) return;
    if (shown > 0) write_console("\n");
    progress_redraw();
}

}  // namespace

void progress_start(std::uint32_t new_scale) {
    scale = new_scale;
    shown = 0;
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

void progress_redraw() {
    write_console(scale_line);
    write_console(std::string(shown, '#'));
}
