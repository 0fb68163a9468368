// divide -- a quotient and remainder of big integers over threads.
//
// GMP divides on one thread. Here the quotient comes from a reciprocal of the divisor
// by Newton's iteration and a few products, all of which spread over threads, and the
// remainder with it.
#pragma once

#include <gmp.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/work_meter.h"
#include "bigint/big_int.h"

// q = floor(a / d), r = a - q d, for a >= 0 and d > 0; q and r distinct from a, d and
// each other. Throws std::bad_alloc.
void big_divmod(mpz_ptr q, mpz_ptr r, mpz_srcptr a, mpz_srcptr d, unsigned threads);

// A reciprocal of a divisor made ahead of its quotients, for those of up to the bits it
// was made for: each is then its three products.
struct quotient_reciprocal {
    big_int y;               // within reciprocal_near_error of 2^scale / d
    std::uint64_t scale = 0;  // 0: none made
};

// The reciprocal that quotients by d of up to `quotient_bits` bits take. Throws
// std::bad_alloc.
void big_quotient_reciprocal(quotient_reciprocal& r, mpz_srcptr d, std::uint64_t quotient_bits,
                             unsigned threads);

// A quotient from below under way, before its inputs are read for the last time: the
// reciprocal y of the divisor at `scale`, then the quotient's top q0 (null until made).
// Never changed once handed out.
struct quotient_made {
    std::shared_ptr<const big_int> y;
    std::uint64_t scale = 0;
    std::shared_ptr<const big_int> q0;
};

// What is left of a quotient from below once its inputs are read no more: the quotient
// is q0 2^c + floor(u y / 2^shift) - 1, or 0 where that is below 0.
struct quotient_correction {
    std::shared_ptr<const big_int> q0, u, y;
    std::uint64_t c = 0;
    std::uint64_t shift = 0;
};

struct quotient_inputs;

// A quotient from below past its inputs, its remainder under way: x 2^e less the parts
// of the divisor d below word `end` (d's low words, in `low`: the part at each of
// `starts` runs up to the one before, from the top down) times q0 2^(c - m), for d of n
// bits; then the correction by y, the reciprocal at `scale`. Never changed once handed
// out.
struct quotient_remainder {
    std::shared_ptr<const big_int> x, low, q0, y;
    std::uint64_t e = 0, c = 0, m = 0, n = 0, scale = 0, end = 0;
    std::vector<std::uint64_t> starts;
};

// The quotient that a remainder under way stands for (taken: what it holds goes as the
// parts are made): its parts, then the correction,
// handed out as they are made where `inputs` keeps the work (its `remaining` after
// each part, its `correcting`), each part's product made under a token from `hold`.
// The parts add a tenth of a division's work to the meter, the correction a fifth.
// Throws std::bad_alloc.
void big_quotient_remainder(mpz_ptr q, quotient_remainder r, unsigned threads,
                            const work_meter& meter = {}, const quotient_inputs* inputs = nullptr);

// The quotient that a correction stands for, its one product on the threads, adding
// the last fifth of a division's work to the meter. Throws std::bad_alloc.
void big_quotient_corrected(mpz_ptr q, const quotient_correction& c, unsigned threads,
                            const work_meter& meter = {});

// What a caller that can give up a quotient's inputs offers: `release`, called once
// (from the dividing thread) when a and d are read no more, after which they may be
// freed; and then the remainder's product is cut into `pieces` products by parts of d,
// each with a shorter transform than the whole remainder's, so that with the inputs
// gone the least is held at once (0: as many as lower the transform's buffers, or 1,
// the remainder in one product, where none do; tests set it).
//
// A caller that keeps its work across a stop is also handed what is made, from the
// dividing thread, as it is made: the reciprocal and then q0 (`made`); after the release
// the remainder under way (`remaining`), where it is made of parts of d, again after
// each part; then the correction (`correcting`), from which the quotient follows
// without a or d. Each part is made while a token from `hold` is held, until it is
// handed out.
// `taken_up` gives back what an earlier division of the same a, shift and d made: what
// is of this division's precision and size is taken, not made again.
struct quotient_inputs {
    std::function<void()> release;
    unsigned pieces = 0;
    std::function<void(const quotient_made&)> made;
    std::function<void(const quotient_remainder&)> remaining;
    std::function<void(const quotient_correction&)> correcting;
    std::function<std::shared_ptr<void>()> hold;
    const quotient_made* taken_up = nullptr;
};

// q = floor(a 2^shift / d) - e with 0 <= e <= 2, for a >= 0 and d > 0; q distinct from
// a and d. A reciprocal of d to half the quotient's precision and a few products,
// where GMP would divide on one thread. The meter's scale is the whole division's
// work; its shares are added as the products end; `ahead`, if given, is d's, made by
// big_quotient_reciprocal (and taken where it has the precision). With `inputs`, its
// release is called on every way through that returns (not when it throws before). Throws
// std::bad_alloc.
void big_quotient_below(mpz_ptr q, mpz_srcptr a, std::uint64_t shift, mpz_srcptr d,
                        unsigned threads, const work_meter& meter = {},
                        const quotient_reciprocal* ahead = nullptr, const quotient_inputs* inputs = nullptr);
