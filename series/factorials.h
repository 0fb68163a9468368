// factorials -- sizes of products of consecutive integers, from the log-gamma function,
// and the searches that find where such a product passes a size.
//
// Estimates near a tie may be one off either way; where the answer must be exact the
// caller confirms it with integers (factorial_exceeds, or the tree's own product).
#pragma once

#include <cstdint>

// log2 of a (a+1) ... b; 0 for b < a.
[[nodiscard]] double product_log2(std::uint64_t a, std::uint64_t b);

// The smallest k1 > k with log2 (k+1)...k1 > bits.
[[nodiscard]] std::uint64_t first_product_over(std::uint64_t k, double bits);

// The k1 at which a step from k that consumes about `bits` bits ends: the smallest
// k1 > k + 1 with log2 (k+1)...k1 >= bits, and `last` where none up to it does (or
// last <= k + 1).
[[nodiscard]] std::uint64_t step_end(std::uint64_t k, double bits, std::uint64_t last);

// The smallest k with k! > 10^n, estimated.
[[nodiscard]] std::uint64_t estimate_last_divisor(std::uint64_t n);

// Whether k! > 10^n, exactly.
[[nodiscard]] bool factorial_exceeds(std::uint64_t k, std::uint64_t n);
