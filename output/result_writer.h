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
#include <string>

#include "base/limb.h"
#include "base/result_settings.h"
#include "base/run_status.h"

// Writes the result of a completed computation (the message, a bar over the digits,
// the digits of `sum`, laid out on `threads` CPUs) to output_path, or to standard
// output when that is null. Digits written to standard output when it is the terminal standard
// error shows on come without the bar. A result file that cannot be opened (though
// result_file_usable found it could) is not the end of the digits: they go to standard
// output, and then the failed open is reported and gives run_status::open_failed. Any
// failed write or close is reported and gives run_status::write_failed.
[[nodiscard]] run_status write_result(const result_settings& settings, unsigned threads,
                                      const std::string* output_path, std::span<const limb> sum);

// Whether write_result can be expected to open `path`, asked before the work so that
// a path that cannot serve fails at once, not after the computation. Nothing is
// created, truncated, written or opened: an existing regular file must be writable;
// a path that names nothing must be in an existing folder that may be written and
// searched. A FIFO or a device passes unopened, since opening one may wait for a
// reader or act on the device; a folder, a socket, or a path through a missing or
// non-folder component does not.
[[nodiscard]] bool result_file_usable(const std::string& path);
