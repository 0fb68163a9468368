// add_term -- sum += term, for fractions of base-10^9 limbs (see base/limb.h).
#pragma once

#include <cstdint>
#include <span>

#include "base/limb.h"

// Adds {term} to {sum} in place, walking from the least significant limb upward.
// Reads term and sum, writes sum. Both spans hold the same count of limbs, each below
// 10^9. Every term limb before lead_index is zero, so the walk stops at the first limb
// at or before lead_index that leaves no carry; a carry out of limb 0 is dropped (the
// sum stays below one). Each step's value is below 2 * 10^9 and fits 32 bits.
void add_term(std::span<limb> sum, std::span<const limb> term, std::int32_t lead_index);
