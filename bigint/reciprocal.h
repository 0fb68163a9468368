// reciprocal -- 2^k / d by Newton's iteration on products.
//
// A division of a 2n-bit number by an n-bit one inside GMP runs on one thread and
// holds scratch space of many times n bits. Newton's iteration y' = y + y (1 - d y)
// doubles the correct bits of y each round from a small exact start, each round with
// the divisor cut to the bits it needs, so its work is a few products of the final
// size, which spread over threads.
#pragma once

#include <gmp.h>

#include <cstdint>

#include "bigint/divide.h"

// r within reciprocal_near_error units of floor(2^k / d), on either side, for d > 0.
// The meter gets its units as the rounds end, the last round half of them. Throws
// std::bad_alloc.
void big_reciprocal_near(mpz_ptr r, mpz_srcptr d, std::uint64_t k, unsigned threads,
                         const work_meter& meter = {});

// A bound on the error of big_reciprocal_near, far above the few units it is seen to
// be (the tests check it), for callers that carry guard bits against it.
inline constexpr std::uint64_t reciprocal_near_error = 1024;
