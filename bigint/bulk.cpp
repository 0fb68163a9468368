// bulk -- linear passes over threads: the words cut into one run per thread, each run
// done by GMP's own mpn functions. A shifted run takes the bits that cross its edge from
// the neighbouring word; a run of a sum or a difference hands its carry or borrow to the
// words above once all runs have ended, where it stops at the first word it leaves
// unchanged; a remainder's runs take theirs by GMP's own division, on their own.
//
// Invariant: every result is the one GMP's own mpz function gives; where the runs cannot
// keep to that (negative operands, an in-place shift whose runs would overwrite what
// another reads, too few words), GMP's own function does the whole pass.
#include "bigint/bulk.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "bigint/big_int.h"
#include "bigint/tuning.h"

namespace {

unsigned threads_for(std::size_t words, unsigned threads) {
    if (words < threaded_words) return 1;
    return static_cast<unsigned>(std::clamp<std::size_t>(words / words_per_thread, 1, std::max(1u, threads)));
}

// f(t, i0, i1) for the runs t of [0, n) cut `parts` ways, each on a thread of its own
// but the first, here; without threads to be had, here one after the other.
template <class F>
void for_runs(std::size_t n, unsigned parts, F f) {
    auto run = [&](unsigned t) { f(t, n * t / parts, n * (t + 1) / parts); };
    std::vector<std::thread> started;
    unsigned t = 1;
    try {
        started.reserve(parts);
        for (; t < parts; ++t) started.emplace_back(run, t);
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
    run(0);
    for (; t < parts; ++t) run(t);
    for (std::thread& th : started) th.join();
}

}  // namespace

void big_shift_down(mpz_ptr r, mpz_srcptr a, std::uint64_t bits, unsigned threads) {
    const std::size_t n = mpz_size(a), q = static_cast<std::size_t>(bits / GMP_NUMB_BITS);
    const unsigned s = static_cast<unsigned>(bits % GMP_NUMB_BITS);
    const std::size_t rn = n > q ? n - q : 0;
    const unsigned parts = threads_for(rn, threads);
    // In place, the runs may only write below where any run reads.
    if (parts < 2 || (r == a && rn > q)) {
        mpz_fdiv_q_2exp(r, a, bits);
        return;
    }
    // A negative a gives -(floor(|a| / 2^bits) + 1) when bits are cut that are not all
    // zero: the floor, toward minus infinity.
    const bool negative = mpz_sgn(a) < 0;
    const bool round_away = negative && mpz_scan1(a, 0) < bits;
    const mp_limb_t* ap = mpz_limbs_read(a);
    mp_limb_t* rp = r == a ? mpz_limbs_modify(r, static_cast<mp_size_t>(n)) : mpz_limbs_write(r, static_cast<mp_size_t>(rn));
    if (r == a) ap = rp;
    for_runs(rn, parts, [&](unsigned, std::size_t i0, std::size_t i1) {
        const auto len = static_cast<mp_size_t>(i1 - i0);
        if (s == 0) {
            std::memmove(rp + i0, ap + q + i0, (i1 - i0) * sizeof(mp_limb_t));
            return;
        }
        mpn_rshift(rp + i0, ap + q + i0, len, s);
        if (q + i1 < n) rp[i1 - 1] |= ap[q + i1] << (GMP_NUMB_BITS - s);
    });
    mpz_limbs_finish(r, negative ? -static_cast<mp_size_t>(rn) : static_cast<mp_size_t>(rn));
    if (round_away) mpz_sub_ui(r, r, 1);
}

void big_shift_up(mpz_ptr r, mpz_srcptr a, std::uint64_t bits, unsigned threads) {
    const std::size_t n = mpz_size(a), q = static_cast<std::size_t>(bits / GMP_NUMB_BITS);
    const unsigned s = static_cast<unsigned>(bits % GMP_NUMB_BITS);
    const std::size_t rn = n + q + 1;
    const unsigned parts = threads_for(rn, threads);
    if (parts < 2 || n == 0 || r == a) {
        mpz_mul_2exp(r, a, bits);
        return;
    }
    const int sign = mpz_sgn(a);
    const mp_limb_t* ap = mpz_limbs_read(a);
    mp_limb_t* rp = mpz_limbs_write(r, static_cast<mp_size_t>(rn));
    rp[rn - 1] = 0;
    // Runs of the result: the zeros below, then a's words moved up.
    for_runs(rn - 1, parts, [&](unsigned, std::size_t i0, std::size_t i1) {
        if (i0 < q) {
            const std::size_t z1 = std::min(i1, q);
            std::memset(rp + i0, 0, (z1 - i0) * sizeof(mp_limb_t));
            i0 = z1;
        }
        if (i0 >= i1) return;
        const std::size_t j0 = i0 - q, j1 = i1 - q;  // a's words
        const auto len = static_cast<mp_size_t>(j1 - j0);
        if (s == 0) {
            std::memcpy(rp + i0, ap + j0, (j1 - j0) * sizeof(mp_limb_t));
            return;
        }
        const mp_limb_t out = mpn_lshift(rp + i0, ap + j0, len, s);
        if (j0 > 0) rp[i0] |= ap[j0 - 1] >> (GMP_NUMB_BITS - s);
        if (j1 == n) rp[rn - 1] = out;
    });
    mpz_limbs_finish(r, sign < 0 ? -static_cast<mp_size_t>(rn) : static_cast<mp_size_t>(rn));
}

void big_low_bits(mpz_ptr r, mpz_srcptr a, std::uint64_t bits, unsigned threads) {
    const std::size_t n = mpz_size(a);
    const std::size_t rn = std::min<std::size_t>(n, static_cast<std::size_t>((bits + GMP_NUMB_BITS - 1) / GMP_NUMB_BITS));
    const unsigned parts = threads_for(rn, threads);
    if (parts < 2 || mpz_sgn(a) < 0) {
        mpz_tdiv_r_2exp(r, a, bits);
        return;
    }
    if (r != a) {
        const mp_limb_t* ap = mpz_limbs_read(a);
        mp_limb_t* rp = mpz_limbs_write(r, static_cast<mp_size_t>(rn));
        for_runs(rn, parts, [&](unsigned, std::size_t i0, std::size_t i1) {
            std::memcpy(rp + i0, ap + i0, (i1 - i0) * sizeof(mp_limb_t));
        });
        mpz_limbs_finish(r, static_cast<mp_size_t>(rn));
    }
    // The bits above `bits` in the top word kept.
    if (mpz_sizeinbase(r, 2) > bits) mpz_tdiv_r_2exp(r, r, bits);
}

namespace {

// r's words 0 .. n of a op b, for a and b >= 0 of n >= m words, on `parts` threads
// (left unfinished); op_n is mpn_add_n or mpn_sub_n, op_1 mpn_add_1 or mpn_sub_1. Each
// run's carry or borrow is owed at its end and handed on once all runs have ended; word
// n is the carry out of the top.
template <class OpN, class Op1>
void combine(mpz_ptr r, mpz_srcptr a, mpz_srcptr b, std::size_t n, unsigned parts, OpN op_n, Op1 op_1) {
    const std::size_t m = mpz_size(b);
    const mp_limb_t* ap = mpz_limbs_read(a);
    const mp_limb_t* bp = mpz_limbs_read(b);
    const auto room = static_cast<mp_size_t>(n + 1);
    mp_limb_t* rp = r == a || r == b ? mpz_limbs_modify(r, room) : mpz_limbs_write(r, room);
    if (r == a) ap = rp;
    if (r == b) bp = rp;
    std::vector<mp_limb_t> owed(parts, 0);
    for_runs(m, parts, [&](unsigned t, std::size_t i0, std::size_t i1) {
        owed[t] = op_n(rp + i0, ap + i0, bp + i0, static_cast<mp_size_t>(i1 - i0));
        // a's words above b's.
        if (i1 == m && rp != ap && n > m) std::memcpy(rp + m, ap + m, (n - m) * sizeof(mp_limb_t));
    });
    mp_limb_t top = 0;
    for (unsigned t = 0; t < parts; ++t) {
        const std::size_t end = m * (t + 1) / parts;
        if (owed[t] == 0) continue;
        if (end < n)
            top += op_1(rp + end, rp + end, static_cast<mp_size_t>(n - end), 1);
        else
            top += 1;
    }
    rp[n] = top;
}

}  // namespace

void big_add(mpz_ptr r, mpz_srcptr a, mpz_srcptr b, unsigned threads) {
    if (mpz_size(a) < mpz_size(b)) std::swap(a, b);
    const std::size_t n = mpz_size(a);
    const unsigned parts = threads_for(mpz_size(b), threads);
    if (parts < 2 || mpz_sgn(a) < 0 || mpz_sgn(b) < 0) {
        mpz_add(r, a, b);
        return;
    }
    combine(r, a, b, n, parts, mpn_add_n, mpn_add_1);
    mpz_limbs_finish(r, static_cast<mp_size_t>(n + 1));
}

void big_sub(mpz_ptr r, mpz_srcptr a, mpz_srcptr b, unsigned threads) {
    const std::size_t n = mpz_size(a);
    const unsigned parts = threads_for(mpz_size(b), threads);
    if (parts < 2 || mpz_sgn(b) < 0 || mpz_cmp(a, b) < 0) {
        mpz_sub(r, a, b);
        return;
    }
    // a >= b: nothing is borrowed beyond a's top.
    combine(r, a, b, n, parts, mpn_sub_n, mpn_sub_1);
    mpz_limbs_finish(r, static_cast<mp_size_t>(n));
}

void big_mod(mpz_ptr r, mpz_srcptr a, mpz_srcptr m, unsigned threads) {
    const std::size_t n = mpz_size(a);
    const unsigned parts = threads_for(n, threads);
    if (parts < 2 || mpz_sgn(a) < 0 || mpz_size(m) * 64 > n) {
        mpz_fdiv_r(r, a, m);
        return;
    }
    const mp_limb_t* ap = mpz_limbs_read(a);
    std::vector<big_int> part(parts);
    // A run that cannot get its memory leaves the whole to GMP, here.
    std::atomic<bool> failed{false};
    for_runs(n, parts, [&](unsigned t, std::size_t i0, std::size_t i1) {
        try {
            mpz_t run;
            big_int scale;
            mpz_tdiv_r(part[t].get(), mpz_roinit_n(run, ap + i0, static_cast<mp_size_t>(i1 - i0)), m);
            mpz_set_ui(scale.get(), 2);
            mpz_powm_ui(scale.get(), scale.get(), 64 * i0, m);
            mpz_mul(part[t].get(), part[t].get(), scale.get());
        } catch (const std::bad_alloc&) {
            failed.store(true);
        }
    });
    if (failed.load()) {
        mpz_fdiv_r(r, a, m);
        return;
    }
    mpz_set_ui(r, 0);
    for (const big_int& p : part) mpz_add(r, r, p.get());
    mpz_fdiv_r(r, r, m);
}
