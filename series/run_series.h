// run_series -- the computation phase: e - 2 by binary splitting on GMP, from the
// loop's start or from any state of it, with its progress kept for a suspension.
//
// The series loop's sum after its last pass is S = sum over 2 <= j <= K of
// floor(10^N / j!), N = 9 * count, K the smallest k with k! > 10^N (each division
// truncates, and truncating twice is truncating once by the product). The exact
// F = floor(10^N * (sum 1/j!)) lies less than K units above S, and the limbs computed
// here at most one unit below F, so the places written are the same unless the guard
// limbs are within those few units of a carry, in which case the caller takes the
// loop's exact end instead (split_request::exact).
//
// From a state (s0, t0) at k0, read as integers over 10^w, the loop's sum at its end
// is s0 + t0 + F, F = sum over k0 < j <= K of floor(t0 / ((k0+1)...j)), K the last j
// whose term is not zero (the loop's final k is K + 1). The sum taken without the
// floors is t0 Q / P over the tree of (k0, K]: F lies less than K - k0 units below it.
// So s0 + t0 + floor(t0 Q / P) is the loop's sum but for those units, and the guard
// limbs settle the places the same way.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/run_status.h"
#include "series/checkpoint.h"
#include "series/run_plan.h"
#include "series/series_state.h"
#include "series/suspend_file.h"

// Whether every value from `below` units of the last limb under the sum to `above`
// units over it has the same first `written` limbs (units below 10^18).
[[nodiscard]] bool leading_limbs_settled(std::span<const limb> sum, std::size_t written,
                                         std::uint64_t below, std::uint64_t above);

enum class [[nodiscard]] split_outcome : std::uint8_t {
    done,       // sum and k are the series loop's
    unsettled,  // the places written could differ: the series loop must decide them
                // from the state as it was given (a fresh start's sum is to be reset)
    no_memory,  // GMP could not allocate; the message is written (and, with a suspend
                // file, the save's)
    suspended,  // the state and the checkpoint were saved; the work is left running
                // on threads of its own, holding the state's arrays
    damaged,    // the copy the state's arrays were set aside in no longer reads as it
                // was written; the message is written
};

struct split_request {
    std::uint32_t digits = 0;  // places that will be written
    run_plan plan;             // the CPUs, and what is held at once
    // With a suspend file, q (or SIGHUP, SIGTERM) saves the state the run started from
    // with a checkpoint of the work done.
    const std::string* suspend_path = nullptr;
    result_settings settings;
    // Progress of an earlier run from this state to take up (its origin 0: none).
    split_checkpoint* resume = nullptr;
    // A copy of a later state's image set aside (set_state_aside), if one was made:
    // the run leaves the arrays there while it computes.
    const state_source* source = nullptr;
    // The state is the loop's start (sum 0, term 1/2!, k 2): the run is a fresh one.
    bool start = false;
    // The series loop's exact end instead, for the rare run whose guard limbs cannot
    // settle its places: the exact engine in steps from the state, no checkpoint kept
    // (a q saves the state given).
    bool exact = false;
};

// The computation phase by binary splitting: the message, the bar, the clock, and the
// sum and k that the series loop would leave, from the state given (a fresh start, or
// any state the loop can be in).
split_outcome run_series(series_state& state, const split_request& request);
