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
#include <string>

#include "series/checkpoint.h"
#include "base/result_settings.h"
#include "base/run_status.h"
#include "series/series_state.h"

inline constexpr std::size_t suspend_header_bytes = 24;

enum class save_result : std::uint8_t { saved, open_failed, write_failed };

// A copy of a state's image in a file of the process's own, with no name (gone with the
// process), so that its limbs can be read again instead of held: a run from a later
// state sets them aside there while it computes, and reads them for a save and for its
// end. Nothing else can write to it; what is read is checked against what was written
// all the same.
class state_source {
public:
    state_source() = default;
    state_source(const state_source&) = delete;
    state_source& operator=(const state_source&) = delete;
    ~state_source();
    [[nodiscard]] bool held() const { return fd_ >= 0; }

private:
    friend bool set_state_aside(const series_state&, const result_settings&, const std::string&, state_source&);
    friend run_status read_limbs_again(const state_source&, series_state&);
    friend struct source_limbs;
    int fd_ = -1;
    std::int32_t count_ = 0;
    std::uint64_t hash_ = 0;  // of the header and both arrays as written
};

// Writes the state's image to such a file in the folder the suspend file at `path` is
// saved in: false, nothing held, where it cannot be made (no room, a folder that cannot
// be written).
[[nodiscard]] bool set_state_aside(const series_state& state, const result_settings& settings,
                                   const std::string& path, state_source& source);

// Writes the suspend file at `path`, atomically: a temporary file beside it is written,
// flushed to disk and renamed over the path, so a failed save leaves any older file
// there untouched. A path that is a symbolic link replaces the link's target; one that
// is not a regular file (a device, a FIFO) is written in place. The state's sum and term
// are the loop's limbs; a checkpoint, if given, follows them in the same file.
[[nodiscard]] save_result save_state(const series_state& state, const result_settings& settings,
                                     const std::string& path, const split_checkpoint* checkpoint = nullptr);

// save_state of the state with count, k and elapsed_ms from `state` and its limbs read
// from the copy set aside, without the arrays, which need not be held. A copy that no
// longer reads as it was written fails the save (write_failed).
[[nodiscard]] save_result save_state_from(const state_source& source, const series_state& state,
                                          const result_settings& settings, const std::string& path,
                                          const split_checkpoint* checkpoint = nullptr);

// Limbs that are a first one and one value repeated after it, as the loop's first
// states' are (the term 1/6 at k 3: 166666666, then 666666666).
struct repeated_limbs {
    limb first = 0;
    limb rest = 0;
};

// save_state of the state at k whose sum and term are such limbs, written without the
// arrays, which need not hold it: only the state's count and elapsed_ms are read.
[[nodiscard]] save_result save_repeated_state(const series_state& state, std::uint32_t k, repeated_limbs sum,
                                              repeated_limbs term, const result_settings& settings,
                                              const std::string& path,
                                              const split_checkpoint* checkpoint = nullptr);

// Reads a suspend file opened for binary reading into settings and state (arrays, k,
// elapsed_ms), and, where `checkpoint` is given, the checkpoint after the state: left
// empty (no subtrees, no quotient) where none is found intact. On a damaged file or a
// failed allocation writes its message and returns the failure; a checkpoint intact in
// itself whose record of the state does not match the state read makes the file
// damaged. `start`, if given, tells whether the state read is the loop's start (as
// is_fresh_start would, without a look at the arrays).
[[nodiscard]] run_status load_state(std::FILE* file, result_settings& settings, series_state& state,
                                    split_checkpoint* checkpoint = nullptr, bool* start = nullptr);

// The state's arrays, new, filled from the copy set aside: ok, or no_memory, or
// damaged_file where the copy no longer reads as it was written. Writes no message.
[[nodiscard]] run_status read_limbs_again(const state_source& source, series_state& state);
