// split_engine -- e - 2 by binary splitting on GMP, for runs that are never suspended.
//
// The series loop's sum after its last pass is S = sum over 2 <= j <= K of
// floor(10^N / j!), N = 9 * count, K the smallest k with k! > 10^N (each division
// truncates, and truncating twice is truncating once by the product). The exact
// F = floor(10^N * (sum 1/j!)) lies less than K units above S, and the limbs computed
// here at most one unit below F, so the places written are the same unless the guard
// limbs are within those few units of a carry, in which case the caller runs the
// series loop instead.
#pragma once

#include <cstdint>
#include <span>

#include "series/run_status.h"
#include "series/series_state.h"

// The smallest k with k! > 10^n, from the floating-point log-gamma (which the exact
// computation then confirms).
[[nodiscard]] std::uint64_t estimate_last_divisor(std::uint64_t n);

// Whether every value from `below` units of the last limb under the sum to `above`
// units over it has the same first `written` limbs (units below 10^18).
[[nodiscard]] bool leading_limbs_settled(std::span<const limb> sum, std::size_t written,
                                         std::uint64_t below, std::uint64_t above);

enum class [[nodiscard]] split_outcome : std::uint8_t {
    done,       // sum and k are the series loop's
    unsettled,  // the places written could differ: the series loop must decide them
    no_memory,  // GMP could not allocate; the message is written
};

// The computation phase of a run without a suspend file: the message, the bar, the
// clock, and the sum and k the series loop would leave, computed on `threads` threads.
// `digits` is the count of places that will be written.
split_outcome run_split_series(series_state& state, std::uint32_t digits, unsigned threads);
