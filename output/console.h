// console -- the program's fixed texts and their way to standard error.
//
// Every text is stored once, as Shift_JIS (code page 932) bytes, and written whole.
// When standard error is a terminal whose locale uses UTF-8, the same texts are shown
// converted to UTF-8 so that a person can read them; to a pipe or a file the bytes are
// always the Shift_JIS ones.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

enum class text : std::uint8_t {
    usage_1,
    usage_2,
    usage_3,
    usage_4,
    usage_5,
    usage_6,
    usage_7,
    usage_8,
    no_memory,          // memory allocation failed
    computing,          // start of the computation
    computed,           // end of the computation
    largest_factorial,  // one %u: the last divisor
    time_taken,         // no line feed
    days,               // one %u
    hours,              // one %u
    minutes,            // one %u
    seconds,            // %u seconds and %03u milliseconds, line feed
    open_failed,        // the suspend file cannot be created, or the result file opened
    write_failed,       // a write to a file failed
    state_lost,         // the suspended state could not be kept
    state_saved,        // the suspend file was written
    file_damaged,       // the suspend file cannot be resumed
    writing_result,     // start of the result output
};

// The Shift_JIS bytes of a text (a printf format for the ones with a placeholder).
[[nodiscard]] std::string_view text_bytes(text t);

// Shift_JIS bytes of a formatted text with one or two unsigned values.
[[nodiscard]] std::string format_text(text t, std::uint32_t a, std::uint32_t b = 0);

// Writes Shift_JIS bytes (a fixed text, ASCII, or a formatted text) to standard error.
void write_console(std::string_view sjis);
inline void write_console(text t) { write_console(text_bytes(t)); }
