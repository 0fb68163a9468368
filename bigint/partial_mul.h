// partial_mul -- products of which only a part is wanted: a window of the product's
// bits, or its small offset from a known number. Where the product would take the
// transform of bigint/ntt.h, only its residue modulo 2^L - 1 is made, for an L little
// above the bits wanted, and the transform is the shorter by as much.
//
// Invariant: each result is exactly what the whole product would give; the residue is
// a shortcut only, and where it cannot tell (a carry into the window, a product of the
// wrong size) the whole product is made instead.
#pragma once

#include <gmp.h>

#include <cstdint>

// r = floor(a b / 2^lo) mod 2^(hi - lo), the product's bits lo .. hi - 1, for a, b >= 0
// and 0 <= lo < hi; r may be a or b. Where bits far above hi are dropped, the transform
// is taken modulo 2^L - 1 for an L little above the bits kept, a third to a half
// shorter than the whole product's. Throws std::bad_alloc.
void big_mul_window(mpz_ptr r, mpz_srcptr a, mpz_srcptr b, std::uint64_t lo, std::uint64_t hi, unsigned threads);

// delta = a b - floor(x 2^s), for a, b, x >= 0, given |delta| < 2^bits; delta may be any
// of a, b and x. Where a b is far longer than the offset, only a b modulo 2^L - 1 is
// made, L just past `bits`: the product's transform the shorter by as much. Throws
// std::bad_alloc.
void big_mul_offset(mpz_ptr delta, mpz_srcptr a, mpz_srcptr b, mpz_srcptr x, std::int64_t s, std::uint64_t bits,
                    unsigned threads);
