// divide_term -- term /= divisor, for fractions of base-10^9 limbs (see base/limb.h).
#pragma once

#include <cstdint>
#include <span>

#include "base/limb.h"

// Divides {term} in place by divisor, truncating, from limb lead_index downward; the
// limbs before lead_index are zero and are not visited. Returns the new lead_index: the
// first limb whose quotient is non-zero, or the count when the term is zero. With
// lead_index >= count the term is zero already and is not touched.
// The running remainder stays below the divisor (< 2^32), so rem * 10^9 + limb fits in
// 64 bits and every quotient is below 10^9. The final remainder is discarded.
[[nodiscard]] std::int32_t divide_term(std::span<limb> term, std::uint32_t divisor,
                                       std::int32_t lead_index);
