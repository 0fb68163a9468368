// wave_kernel -- several passes of the series loop in one sweep over the limbs.
//
// A pass adds the term into the sum and divides the term by its k. A batch of `W`
// passes with k[0] < k[1] < ... runs as a wavefront: at step s, pass j works on limb
// lo + s - j, taking as its input the quotient that pass j - 1 produced at that limb in
// the step before, so the W remainder chains are independent and overlap in the
// processor instead of waiting on one another. Pass j's input at a limb is exactly the
// term that pass adds into the sum, so the batch's W inputs at a limb are summed in
// registers and added to the sum once, when the last pass leaves the limb.
//
// Division by a pass's invariant k uses its reciprocal m = floor((2^64 - 1) / k): with
// d = rem * 10^9 + limb < k * 10^9 < 2^62, q = mulhi(d, m) is the quotient or one less,
// and one correction fixes it.
//
// The sum is lazy inside the block: a limb may exceed 10^9 - 1 by a few units (at most
// W + 2), since the carry out of a limb is added to the limb above without being carried
// further; sum_normalize makes every limb canonical again. Exact addition does not
// depend on the order, so the normalized sum is the straight loop's, bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "series/limb.h"

struct pass_divisor {
    std::uint64_t k;  // the pass's divisor
    std::uint64_t m;  // floor((2^64 - 1) / k)
    static pass_divisor of(std::uint32_t k) { return {k, ~std::uint64_t{0} / k}; }
};

// rem * 10^9 + x divided by the pass's k; rem < k on entry and on return.
[[gnu::always_inline]] inline std::uint64_t divide_step(std::uint64_t& rem, std::uint64_t x,
                                                        const pass_divisor& p) {
    std::uint64_t d = rem * limb_base + x;
    auto q = static_cast<std::uint64_t>((static_cast<unsigned __int128>(d) * p.m) >> 64);
    std::uint64_t r = d - q * p.k;
    if (r >= p.k) {
        ++q;
        r -= p.k;
    }
    rem = r;
    return q;
}

// The batch's view of one block of limbs, [lo, hi).
struct wave_block {
    limb* sum;
    limb* term;
    std::size_t lo, hi;
    std::uint64_t carry_in;   // carries from the limbs below hi, added to limb hi - 1
    std::uint64_t carry_out;  // set: the carry out of limb lo, owed to limb lo - 1
};

// Runs W passes over the block. rem[j] is pass j's remainder entering limb lo, and
// leaving limb hi - 1 on return.
template <int W>
void wave_run(wave_block& b, const pass_divisor* div, std::uint64_t* rem) {
    std::uint64_t r[W], pipe[W], acc[W];
#pragma GCC unroll 16
    for (int j = 0; j < W; ++j) r[j] = rem[j], pipe[j] = 0, acc[j] = 0;
    const std::size_t n = b.hi - b.lo;
    limb* const term = b.term + b.lo;
    limb* const sum = b.sum + b.lo;
    std::uint64_t pending = 0;  // column c - 1's new value, waiting for column c's carry

    // Column c has been through all W passes; `a` is the sum of their inputs there.
    auto finish_column = [&](std::size_t c, std::uint64_t q, std::uint64_t a) {
        term[c] = static_cast<limb>(q);
        std::uint64_t v = sum[c] + a;
        std::uint64_t carry = v / limb_base;
        if (c == 0)
            b.carry_out = carry;
        else
            sum[c - 1] = static_cast<limb>(pending + carry);
        pending = v - carry * limb_base;
    };

    // One step of the wavefront. Deepest pass first, so that pipe[j - 1] still holds
    // the previous step's quotient when pass j reads it.
    auto step = [&](std::size_t s, auto guarded) {
#pragma GCC unroll 16
        for (int j = W - 1; j >= 0; --j) {
            if constexpr (decltype(guarded)::value) {
                if (s < static_cast<std::size_t>(j) || s - j >= n) continue;
            }
            const std::size_t i = s - j;
            std::uint64_t x = j == 0 ? term[i] : pipe[j - 1];
            std::uint64_t a = j == 0 ? x : acc[j - 1] + x;
            std::uint64_t q = divide_step(r[j], x, div[j]);
            pipe[j] = q;
            acc[j] = a;
            if (j == W - 1) finish_column(i, q, a);
        }
    };
    using yes = std::true_type;
    using no = std::false_type;

    const std::size_t steps = n + W - 1;
    std::size_t s = 0;
    if (n >= static_cast<std::size_t>(W)) {
        for (; s < static_cast<std::size_t>(W - 1); ++s) step(s, yes{});
        for (; s < n; ++s) step(s, no{});
    }
    for (; s < steps; ++s) step(s, yes{});
    if (n > 0) sum[n - 1] = static_cast<limb>(pending + b.carry_in);
#pragma GCC unroll 16
    for (int j = 0; j < W; ++j) rem[j] = r[j];
}
