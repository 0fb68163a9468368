// options -- the command line.
//
// Every option takes exactly one value, the next argument, whatever it looks like
// ("-o -d" names a result file "-d"). A later occurrence replaces an earlier value.
// Anything else where an option is expected, or a bad value, is an error, and so is an
// option with no value after it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result_settings.h"
#include "base/run_status.h"

// The places, layout and lead (digits 0: not given), and the files.
struct run_options : result_settings {
    std::optional<std::string> resume_path;
    std::optional<std::string> output_path;
    bool bad_option = false;
};

// Converts a digit count the way scanf's "%u" reads it: leading white space, an
// optional sign, decimal digits, and whatever follows ignored; a minus sign negates
// modulo 2^32. Fails when no digit is found, and when the magnitude does not fit in 32
// bits (where the C library would silently wrap it to a small count).
[[nodiscard]] bool parse_count(const char* s, std::uint32_t& value);

// Fills options from argv. Returns run_status::usage, having written the usage text,
// when there are no arguments, an option lacks its value, or any argument was bad.
[[nodiscard]] run_status parse_options(int argc, const char* const* argv, run_options& options);

// Writes the eight lines of the usage text to standard error.
void write_usage();
