// series_state -- the state of one computation of e - 2 = 1/2! + 1/3! + ...
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "base/limb.h"

struct series_state {
    std::int32_t count = 0;       // limbs in each array, from limb_count
    limb_array sum;               // sum of 1/j! for 2 <= j < k, truncated
    limb_array term;              // 1/k!, truncated at each division
    std::uint32_t k = 0;          // factorial index of the value in term
    std::int32_t lead_index = 0;  // first non-zero limb of term, or count when zero
    std::uint64_t elapsed_ms = 0; // computing time so far
    std::uint32_t clock_mark = 0; // millisecond counter at the last accounting point

    std::span<limb> sum_limbs() { return {sum.get(), static_cast<std::size_t>(count)}; }
    std::span<limb> term_limbs() { return {term.get(), static_cast<std::size_t>(count)}; }
};

// Allocates both arrays, zeroed, for `count` limbs; both requests are made before
// either is tested. Returns false, with neither array held, when either fails.
[[nodiscard]] bool allocate_limbs(series_state& state, std::int32_t count);

// Releases both arrays.
void release_limbs(series_state& state);

// Puts the loop back at its start (term 1/2!, sum 0, k 2) in new zeroed arrays, whose
// pages take no memory until they are reached; the time spent is kept. Returns false,
// the state as it was, when the arrays cannot be had.
[[nodiscard]] bool restart_limbs(series_state& state);

// The start of a fresh computation: sum 0, term 1/2!, k 2, no time spent.
// Requires the arrays allocated and zeroed.
void set_fresh_start(series_state& state);

// Whether the state is the loop's start: sum 0, term 1/2!, k 2.
[[nodiscard]] bool is_fresh_start(const series_state& state);
