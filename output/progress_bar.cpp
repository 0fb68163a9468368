// progress_bar -- the 50-mark bar.
#include "output/progress_bar.h"

#include <cstdio>
#include <limits>
#include <string>

#include "output/console.h"

namespace {

constexpr const char scale_line[] = "--------20--------40--------60--------80-------100 [%]\n";

std::uint32_t scale = 0;
unsigned shown = 0;

}  // namespace

void progress_start(std::uint32_t new_scale) {
    scale = new_scale;
    shown = 0;
    write_console(scale_line);
}

void progress_step(std::uint64_t value) {
    if (scale == 0 || shown >= progress_marks) return;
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
