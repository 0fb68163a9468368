// result_writer -- the digits of the sum in one of four layouts.
//
// Digit position b (0-based) is decimal place b + 1: limb b / 9, in-limb position b % 9.
// m = b + 1 is the count written so far.
//   raw     the digits one after another.
//   text    groups of ten separated by a space, ten groups a line; each line feed is
//           followed by two spaces when the leading "2." is written.
//   text2   text, with " -m" before every tenth line feed and an empty line after
//           every hundredth line.
//   binary  two digits a byte, the earlier in the high four bits (packed decimal);
//           an odd last digit is not written; never a leading "2.".
// "2." comes first unless lead is 0 or the layout is binary. The line feed that closes
// the result always goes to standard output, also when the digits go to a file.
#pragma once

#include <cstdint>
#include <span>

#include "app/options.h"
#include "series/limb.h"
#include "series/run_status.h"
#include "series/series_state.h"

// Writes the result of a completed computation (the message, a bar over the digits,
// the digits) and releases the limb arrays. Digits written to standard output when it
// is the terminal standard error shows on come without the bar. A result file that cannot be opened falls
// back to standard output without a message. Any failed write or close is reported
// and gives run_status::write_failed.
[[nodiscard]] run_status write_result(const run_options& options, series_state& state);
