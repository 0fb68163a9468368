// progress_bar -- a 50-mark bar on standard error, one "#" per 2 % of a scale.
//
// One bar at a time, with module-level state: the scale that stands for 100 % and the
// marks shown since the last start. Marks are never taken back.
//
// A job brought back to the foreground of the terminal standard error shows on (fg
// after Ctrl-Z, or after a start with &) finds its line broken by the shell's; the
// next step draws the bar again below (a line feed first when marks stand on the
// line): the scale and the marks so far, so that the ones to come line up with the
// scale. Where standard error is no terminal the bytes are the same as ever.
#pragma once

#include <cstdint>

#include "base/work_meter.h"

inline constexpr unsigned progress_marks = 50;

// Sets the scale, clears the marks and writes the 55-byte scale line.
void progress_start(std::uint32_t scale);

// Writes marks up to value * 50 / scale (at most 50), after the bar drawn again if the
// process has been brought back to the foreground. A scale of zero writes nothing.
// Called from the one thread that writes the bar, never from a signal handler.
void progress_step(std::uint64_t value);

// The step for a computation's work so far, on the scale `scale` it was started with:
// done / total of it, short of the last value, which only the computation's end
// reaches (a total of 0: nothing yet).
void progress_work(const work_count& work, std::uint32_t scale);

// The smallest value whose step would write a mark, so that a caller stepping through
// many values can skip the ones that add nothing; UINT64_MAX when the bar is full.
[[nodiscard]] std::uint64_t progress_next_value();

// Writes the scale line and the marks shown so far again, after something else
// (a message) has been written below the bar.
void progress_redraw();
