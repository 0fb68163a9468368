// suspend_file -- the computation saved by the q key, and its resumption.
//
// A flat little-endian image with no gaps, no signature and no version:
//   offset  size       field
//   0       4          digits      requested digit count, never 0
//   4       4          format      result format code, 0 to 3
//   8       4          lead        non-zero: write "2." and indent
//   12      8          elapsed_ms  computing time so far
//   20      4          k           factorial index of the stored term
//   24      4 * count  sum         limb 0 first
//   24+4c   4 * count  term        limb 0 first
// with count = limb_count(digits), so 24 + 8 * count bytes. The stored term has not yet
// been added to the sum; lead_index is not stored.
#pragma once

#include <cstdint>
#include <cstdio>

#include "app/options.h"
#include "series/run_status.h"
#include "series/series_state.h"

inline constexpr std::size_t suspend_header_bytes = 24;

// Reads one pending key, if any: true for a lower-case q in a run with a suspend path.
// Every other key, and q without a suspend path, is read and ignored.
[[nodiscard]] bool suspend_key_pressed(const run_options& options);

// Saves the state (its sum canonical) after accounting the time: run_status::suspended
// when the file was written, so that the run ends with status 0. A failed save is
// reported, the bar is shown again and the computation goes on (run_status::ok), so a
// later q may try again.
[[nodiscard]] run_status suspend(series_state& state, const run_options& options);

enum class save_result : std::uint8_t { saved, open_failed, write_failed };

// Writes the suspend file at options.resume_path, atomically: a temporary file beside
// it is written, flushed to disk and renamed over the path, so a failed save leaves any
// older file there untouched. A path that is a symbolic link replaces the link's
// target; one that is not a regular file (a device, a FIFO) is written in place.
[[nodiscard]] save_result save_state(const series_state& state, const run_options& options);

// Reads a suspend file opened for binary reading into options (digits, format, lead)
// and state (arrays, k, elapsed_ms). On a damaged file or a failed allocation writes
// its message and returns the failure.
[[nodiscard]] run_status load_state(std::FILE* file, run_options& options, series_state& state);
