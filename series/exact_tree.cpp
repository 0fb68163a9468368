// exact_tree -- building a step's tree, the exact descent and the descent by fractions.
#include "series/exact_tree.h"

#include <gmp.h>

#include <algorithm>
#include <cmath>

#include "bigint/bulk.h"
#include "bigint/divide.h"
#include "bigint/multiply.h"
#include "bigint/partial_mul.h"

// Builds the product tree over a step's divisors and sums B's quotients, or their fractional
// parts, by the running products a ... j. make_tree merges P and Q from the leaves up and drops
// the halves that layout does not keep, so the layout must match the descent that follows. descend
// divides B on its way down, while descend_fractions multiplies a fraction z instead. Halves may
// run on separate threads; they share the stop flag, on which check throws, and doubt.
void step_job::check() const {
    if (job.stop && job.stop->load(std::memory_order_relaxed)) throw step_dropped{};
}

std::unique_ptr<exact_node> step_job::make_tree(std::uint64_t a, std::uint64_t b, int depth, bool prune,
                                                bool with_q) const {
    check();
    auto n = std::make_unique<exact_node>();
    n->a = a;
    n->b = b;
    if (b - a < exact_leaf_terms) {
        // Q(a, j) = j Q(a, j-1) + 1.
        mpz_set_ui(n->p.get(), 1);
        mpz_set_ui(n->q.get(), 0);
        // Q / P is the sum of the reciprocals of the running products: over 2 .. 3, P goes 1, 2, 6
        // and Q goes 0, 1, 4, and 4/6 = 1/2 + 1/6.
        for (std::uint64_t j = a; j <= b; ++j) {
            mpz_mul_ui(n->p.get(), n->p.get(), j);
            if (!with_q) continue;
            mpz_mul_ui(n->q.get(), n->q.get(), j);
            mpz_add_ui(n->q.get(), n->q.get(), 1);
        }
        account(static_cast<double>(mpz_sizeinbase(n->p.get(), 2)));
        return n;
    }
    // first_leaf_end repeats this midpoint and the leaf test above, so the three must change
    // together. 10 .. 20 splits into 10 .. 15 and 16 .. 20.
    const std::uint64_t m = a + (b - a) / 2;
    const bool parallel = depth < depth_limit;
    run_both(
        parallel, [&] { n->lo = make_tree(a, m, depth + 1, prune, with_q); },
        [&] { n->hi = make_tree(m + 1, b, depth + 1, prune, with_q); });
    check();
    exact_node& lo = *n->lo;
    exact_node& hi = *n->hi;
    // Two products at once, each on half of this node's CPUs; the root's one after
    // the other on all of them, as the two largest transforms of a tree built beside
    // a division held a seventh of a run's peak (10^8 places, steps of 0.4 and 0.6).
    const bool side_by_side = parallel && depth > 0;
    const unsigned cpus = parallel ? std::max(1u, share(depth) / (side_by_side ? 2 : 1)) : 1;
    run_both(
        side_by_side, [&] { big_mul(n->p.get(), lo.p.get(), hi.p.get(), cpus); },
        [&] {
            if (!with_q) return;
            big_mul(n->q.get(), lo.q.get(), hi.p.get(), cpus);
            mpz_add(n->q.get(), n->q.get(), hi.q.get());
        });
    // Released only here because both products above read hi.p, and Q = Q_lo P_hi + Q_hi reads
    // lo.q.
    if (layout == tree_layout::exact) {
        hi.p.release();
    } else {
        lo.p.release();
        lo.q.release();
    }
    hi.q.release();
    const std::size_t bits = mpz_sizeinbase(n->p.get(), 2);
    account(static_cast<double>(bits));
    if (prune && bits < prune_bits()) {
        n->lo.reset();
        n->hi.reset();
    }
    return n;
}

void step_job::descend(const exact_node& n, big_int& B, big_int& out, int depth) const {
    mpz_set_ui(out.get(), 0);
    if (mpz_sgn(B.get()) == 0) return;
    check();
    if (!n.lo && n.b - n.a >= exact_leaf_terms) {
        // A pruned subtree.
        const std::unique_ptr<exact_node> whole = make_tree(n.a, n.b, depth_limit, false);
        // Built with prune off, the new tree has its halves, so this call cannot land in the same
        // branch again; depth_limit as the depth keeps it from forking.
        descend(*whole, B, out, depth_limit);
        return;
    }
    if (!n.lo) {
        for (std::uint64_t j = n.a; j <= n.b; ++j) {
            mpz_tdiv_q_ui(B.get(), B.get(), j);
            if (mpz_sgn(B.get()) == 0) break;
            mpz_add(out.get(), out.get(), B.get());
        }
        account(descent_weight * static_cast<double>(n.b - n.a + 1) * std::log2(static_cast<double>(n.b) + 1));
        return;
    }
    big_int a1, b1;
    // With B = a1 P_lo + b1, the left divisors give a1 Q_lo + G(b1) and the right ones G(a1),
    // where a1 < P_hi and b1 < P_lo keep the precondition. For B = 5 over 2 and 3: a1 = 2, b1 = 1,
    // and the sum is 2 + 0 + 0.
    big_divmod(a1.get(), b1.get(), B.get(), n.lo->p.get(), share(depth));
    B.release();
    // Must come before the descents, as the right one uses up a1.
    big_mul(out.get(), a1.get(), n.lo->q.get(), share(depth));
    account(descent_weight * static_cast<double>(mpz_sizeinbase(n.lo->p.get(), 2)) * 2);
    big_int g_lo, g_hi;
    run_both(
        depth < depth_limit, [&] { descend(*n.lo, b1, g_lo, depth + 1); },
        [&] { descend(*n.hi, a1, g_hi, depth + 1); });
    mpz_add(out.get(), out.get(), g_lo.get());
    mpz_add(out.get(), out.get(), g_hi.get());
}

std::size_t step_job::prune_bits() const {
    switch (layout) {
        case tree_layout::exact: return job.prune_bits;
        case tree_layout::fractions: return job.fraction_prune_bits;
        case tree_layout::root: break;
    }
    // At this limit every merge drops its halves.
    return SIZE_MAX;
}

std::uint64_t step_job::scale_of(std::uint64_t c, std::uint64_t d, int level) const {
    return fraction_scale(c, d, level, height);
}

void step_job::descend_fractions(const exact_node& n, big_int& z, std::uint64_t e, int depth, int level, bool first,
                                 big_int& out) const {
    mpz_set_ui(out.get(), 0);
    check();
    // Once any leaf has set doubt the sum is of no use, so the other branches return 0 early.
    if (doubt->load(std::memory_order_relaxed)) return;
    if (!n.hi && n.b - n.a >= exact_leaf_terms) {
        // A pruned subtree.
        const std::unique_ptr<exact_node> whole = make_tree(n.a, n.b, depth_limit, false, false);
        descend_fractions(*whole, z, e, depth_limit, level, first, out);
        return;
    }
    if (!n.hi) {
        if (first) {
            first_leaf(n, out);
        } else {
            leaf_fractions(n, z, e, out);
        }
        account(descent_weight * static_cast<double>(n.b - n.a + 1) * std::log2(static_cast<double>(n.b) + 1));
        return;
    }
    const exact_node& lo = *n.lo;
    const exact_node& hi = *n.hi;
    const std::uint64_t e_lo = scale_of(lo.a, lo.b, level + 1);
    const std::uint64_t e_hi = scale_of(hi.a, hi.b, level + 1);
    // The left half's: of z P_hi only the bits of the fraction that it keeps, the
    // whole part left out.
    big_int z_lo, z_hi;
    // For e = 8, e_lo = 5, z = 200 and P_hi = 3: 600 mod 256 = 88, cut by 3 bits to 11, and 11/32
    // is the fraction of 600/256.
    big_mul_window(z_lo.get(), z.get(), hi.p.get(), e - e_lo, e, share(depth));
    big_shift_down(z_hi.get(), z.get(), e - e_hi, share(depth));
    z.release();
    account(descent_weight * static_cast<double>(mpz_sizeinbase(hi.p.get(), 2)) * 2);
    big_int s_lo, s_hi;
    run_both(
        depth < depth_limit, [&] { descend_fractions(lo, z_lo, e_lo, depth + 1, level + 1, first, s_lo); },
        [&] { descend_fractions(hi, z_hi, e_hi, depth + 1, level + 1, false, s_hi); });
    mpz_add(out.get(), s_lo.get(), s_hi.get());
}

void step_job::leaf_fractions(const exact_node& n, const big_int& z, std::uint64_t e, big_int& out) const {
    const std::size_t len = (e + 63) / 64;
    big_int v;
    // Puts the binary point just above limb len - 1, so that a product's whole part leaves as
    // mpn_mul_1's carry. For e = 130, len is 3 and the shift 62.
    mpz_mul_2exp(v.get(), z.get(), 64 * len - e);
    mp_limb_t* x = mpz_limbs_modify(v.get(), static_cast<mp_size_t>(len));
    // The limbs above v's size hold nothing defined, yet the loop reads and multiplies all len of
    // them.
    std::fill(x + mpz_size(v.get()), x + len, mp_limb_t{0});
    unsigned __int128 frac = 0;
    std::uint64_t whole = 0;
    for (std::uint64_t j = n.b;; --j) {
        const mp_limb_t top = x[len - 1];
        // Within 2^-64 of a whole number, the error in z could have carried the fraction across
        // it.
        if (top == 0 || top == ~mp_limb_t{0}) {
            doubt->store(true, std::memory_order_relaxed);
            return;
        }
        const unsigned __int128 f = (static_cast<unsigned __int128>(top) << 64) | x[len - 2];
        frac += f;
        // A sum smaller than its addend has wrapped, which is one whole unit.
        whole += frac < f;
        if (j == n.a) break;
        (void)mpn_mul_1(x, x, static_cast<mp_size_t>(len), j);
    }
    set_sum(out, whole, frac);
}

void step_job::first_leaf(const exact_node& n, big_int& out) const {
    big_int p, v;
    mpz_set_ui(p.get(), 1);
    // Each p divides the leaf's product, so the remainder by that product serves for all of them.
    // For a remainder of 5 over 2 .. 3 the terms are 1/2 and 5/6, scaled by 2^128 and rounded
    // down.
    for (std::uint64_t j = n.a; j <= n.b; ++j) {
        mpz_mul_ui(p.get(), p.get(), j);
        mpz_tdiv_r(v.get(), first_r->get(), p.get());
        mpz_mul_2exp(v.get(), v.get(), sum_scale);
        mpz_tdiv_q(v.get(), v.get(), p.get());
        // Adds to out without clearing it; descend_fractions has set it to 0.
        mpz_add(out.get(), out.get(), v.get());
    }
}

void step_job::set_sum(big_int& out, std::uint64_t whole, unsigned __int128 frac) {
    mpz_set_ui(out.get(), whole);
    mpz_mul_2exp(out.get(), out.get(), 64);
    mpz_add_ui(out.get(), out.get(), static_cast<std::uint64_t>(frac >> 64));
    mpz_mul_2exp(out.get(), out.get(), 64);
    mpz_add_ui(out.get(), out.get(), static_cast<std::uint64_t>(frac));
}
