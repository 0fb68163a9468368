// Fixed-point fractions in base 10^9.
//
// A fraction of `count` limbs: limb 0 is the most significant and holds decimal places
// 1 to 9, the first of them in its highest decimal position (a first limb of 718281828
// stands for 0.718281828...). Every limb is below 10^9. The integer part is not stored.
// This is GMP's limb order reversed.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

using limb = std::uint32_t;

// A fraction's limbs, from malloc, so that untouched pages of a zeroed array (calloc)
// take no memory.
struct free_deleter {
    void operator()(limb* p) const { std::free(p); }
};
using limb_array = std::unique_ptr<limb[], free_deleter>;

inline constexpr limb limb_base = 1000000000;
inline constexpr unsigned digits_per_limb = 9;

// Limbs kept beyond the requested places. Each division truncates, so the sum falls
// short of the exact value by less than two units of its last place per pass; 45 guard
// places absorb that for every digit count below.
inline constexpr std::int32_t guard_limbs = 5;

// The largest digit count the program accepts: digits + 8 must not leave 32 bits.
inline constexpr std::uint32_t max_digits = 0xFFFFFFFFu - 8;

// limb_count -- limbs for a digit count: (digits + 8) / 9 plus the guard limbs.
// Requires digits <= max_digits, so that the count is exact (5 for 0, 6 for 1 to 9).
[[nodiscard]] std::int32_t limb_count(std::uint32_t digits);
