// run_clock -- computing time across suspensions, and the closing summary.
//
// Time is counted only while the series is computed, and not while the process is
// stopped by job control (running_tick_ms). Each accounting point adds the
// counter's advance since the previous one, taken modulo 2^32, so one wrap of the
// 32-bit counter between two points is still counted right; the 64-bit total does not
// wrap in any real run.
#pragma once

#include <cstdint>
#include <string>

#include "series/series_state.h"

// clock_mark = now.
void clock_start(series_state& state, std::uint32_t now);
void clock_start(series_state& state);

// elapsed_ms += (now - clock_mark) mod 2^32; clock_mark = now.
void clock_account(series_state& state, std::uint32_t now);
void clock_account(series_state& state);

// The summary as Shift_JIS bytes: a line feed that ends the bar's line, the end
// message, the last divisor k and the time taken (days, hours, minutes from the first
// that the total reaches, then seconds and milliseconds always).
[[nodiscard]] std::string summary_text(std::uint32_t k, std::uint64_t elapsed_ms);

// Writes the summary of a completed computation to standard error.
void report_summary(const series_state& state);
