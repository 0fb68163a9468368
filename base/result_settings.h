// result_settings -- what a computation is for: how many places, in which layout, with
// or without the leading "2.". The options give it, a suspend file keeps it, and the
// result writer follows it.
#pragma once

#include <cstdint>

enum class result_format : std::uint32_t { text = 0, text2 = 1, raw = 2, binary = 3 };

struct result_settings {
    std::uint32_t digits = 0;  // 0 only where the options gave none
    std::uint32_t format = 0;  // a result_format code, 0 to 3 in a file
    std::uint32_t lead = 1;    // non-zero: write "2." and indent the lines
};
