// exact_engine -- a step of the series loop's state by the tree of its divisors: the
// tree built, the term divided at its root, the sum grown by a descent (exact_tree).
#include "series/exact_engine.h"
#include "series/exact_tree.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>

#include "bigint/bulk.h"
#include "bigint/divide.h"
#include "bigint/multiply.h"
#include "bigint/partial_mul.h"
#include "platform/threads.h"

double step_work(std::uint64_t k0, std::uint64_t k1, std::uint64_t term_bits, step_growth growth) {
    if (k1 <= k0 + 1) return 1;
    const double bits = product_log2(k0 + 1, k1 - 1);
    const double terms = static_cast<double>(k1 - 1 - k0);
    const double depth = std::log2(terms / exact_leaf_terms + 1) + 1;
    const double descent = growth == step_growth::exact ? 2 * descent_weight : 0;
    return bits * depth * (1 + descent) +
           long_weight * static_cast<double>(term_bits) * std::log2(bits + 2);
}

double long_division_work(double bits) { return long_weight * bits * std::log2(bits + 2); }

std::uint64_t estimate_last_pass(const big_int& term, std::uint64_t k) {
    if (mpz_sgn(term.get()) == 0) return k + 1;
    long exp = 0;
    const double mant = mpz_get_d_2exp(&exp, term.get());
    return first_product_over(k, std::log2(mant) + static_cast<double>(exp));
}

struct split_step::tree {
    std::uint64_t k1 = 0;
    tree_layout layout = tree_layout::exact;
    std::unique_ptr<exact_node> root;  // none for a single pass
    // (A, B) = divmod(t0, P(k0+1, k1-1)); b not made by fractions. Once divide has made
    // the new term, A's quotient by k1, only A mod k1 and A's bits are kept.
    big_int a, b;
    std::uint64_t a_low = 0;
    std::size_t a_bits = 0;
    // By fractions: y = B / P to the root's bits from below, and B's remainder by the
    // first leaf's product.
    big_int y, first_r;
    bool b_known = true;
    double divide_units = 0;  // of the bar's work, accounted by the division
};

split_step::split_step() = default;
split_step::~split_step() = default;

step_growth split_step::growth() const {
    return tree_ && tree_->layout == tree_layout::root ? step_growth::estimated : step_growth::exact;
}

void split_step::build(std::uint64_t k0, std::uint64_t k1, const advance_job& job, step_growth growth) {
    tree_ = std::make_unique<tree>();
    tree_->k1 = k1;
    if (k1 == k0 + 1) return;
    // An estimate takes y as the descent by fractions does; steps too short for that
    // descend.
    if (k1 - k0 - 1 > exact_leaf_terms && product_log2(k0 + 1, k1 - 1) >= static_cast<double>(job.fraction_bits))
        tree_->layout = growth == step_growth::estimated ? tree_layout::root : tree_layout::fractions;
    step_job sj{job, parallel_depth(job.threads), tree_->layout};
    tree_->root = sj.make_tree(k0 + 1, k1 - 1, 0);
}

advance_result split_step::divide(const big_int& term, const advance_job& job, big_int& next_term) {
    const std::uint64_t k1 = tree_->k1;
    if (!tree_->root) {
        mpz_tdiv_q_ui(next_term.get(), term.get(), k1);
        return advance_result::advanced;
    }
    tree& t = *tree_;
    const exact_node& root = *t.root;
    bool exact = true;
    const bool fractions = t.layout != tree_layout::exact;
    // The bits of y, and two more that cut off its quotient's error.
    const std::uint64_t s =
        fractions ? fraction_scale(root.a, root.b, 0, fraction_height(root.a, root.b)) + 2 : 0;
    if (fractions) {
        // A and y at once: the quotient t0 2^s / P from below, within 2 units of the
        // truth, gives A exactly unless its low bits are within 2 units of their top.
        if (t.layout == tree_layout::fractions) {
            big_int p;
            mpz_set_ui(p.get(), 1);
            for (std::uint64_t j = root.a; j <= first_leaf_end(root.a, root.b); ++j)
                mpz_mul_ui(p.get(), p.get(), j);
            big_mod(t.first_r.get(), term.get(), p.get(), job.threads);
        }
        // Three quarters of the work the bar gives the division and A Q, so that it
        // moves while the division runs.
        const double p_bits = static_cast<double>(mpz_sizeinbase(root.p.get(), 2));
        t.divide_units = 0.75 * long_weight * static_cast<double>(mpz_sizeinbase(term.get(), 2)) *
                         std::log2(p_bits + 2);
        // The quotient apart, so that y, which the tree keeps, takes only its own room.
        big_int quotient;
        big_quotient_below(quotient.get(), term.get(), s, root.p.get(), job.threads,
                           job.meter.share(t.divide_units));
        big_shift_down(t.a.get(), quotient.get(), s, job.threads);
        big_low_bits(quotient.get(), quotient.get(), s, job.threads);
        // y + 3 >= 2^s (bits 2 to s - 1 all ones, bits 0 and 1 not both zero): A may be
        // one short.
        exact = mpz_scan0(quotient.get(), 2) >= s && mpz_fdiv_ui(quotient.get(), 4) != 0;
        // Two more bits cut off the quotient's error: y is then within 2 units of B / P.
        big_shift_down(t.y.get(), quotient.get(), 2, job.threads);
        quotient.release();
        t.b_known = false;
    }
    if (exact) {
        // (A, B) = divmod(t0, P); A is the term at k1 - 1.
        big_divmod(t.a.get(), t.b.get(), term.get(), root.p.get(), job.threads);
        if (fractions) {
            big_quotient_below(t.y.get(), t.b.get(), s, root.p.get(), job.threads);
            mpz_tdiv_q_2exp(t.y.get(), t.y.get(), 2);
            t.b_known = true;
        }
    }
    if (mpz_sgn(tree_->a.get()) == 0) return advance_result::overshot;
    t.a_low = mpz_tdiv_q_ui(next_term.get(), tree_->a.get(), k1);
    t.a_bits = mpz_sizeinbase(t.a.get(), 2);
    t.a.release();
    return advance_result::advanced;
}

namespace {

// r = a q, a cut into pieces of about twice q's bits, one product after the other: the
// transform of one product of all of a, beside the rest of a step, took a tenth of the
// run's memory.
void mul_in_pieces(big_int& r, const big_int& a, const big_int& q, unsigned threads) {
    const std::size_t piece = 2 * mpz_sizeinbase(q.get(), 2);
    const std::size_t bits = mpz_sizeinbase(a.get(), 2);
    // A small q takes no transform (and pieces of it would be many).
    if (piece < piece_product_bits || bits < 2 * piece) {
        big_mul(r.get(), a.get(), q.get(), threads);
        return;
    }
    mpz_set_ui(r.get(), 0);
    big_int cut, part;
    for (std::size_t at = bits - bits % piece;; at -= piece) {
        // r = r 2^piece + (the piece of a at `at`) q, from the top piece down.
        big_shift_down(cut.get(), a.get(), at, threads);
        big_low_bits(cut.get(), cut.get(), piece, threads);
        big_mul(part.get(), cut.get(), q.get(), threads);
        mpz_mul_2exp(r.get(), r.get(), piece);
        big_add(r.get(), r.get(), part.get(), threads);
        if (at == 0) break;
    }
}

// What the bar gives a step's division and A Q, for A of a_bits and the step's product
// p, less what the division accounted.
void account_long_work(const step_job& sj, std::size_t a_bits, const big_int& p, double divide_units) {
    const double p_bits = static_cast<double>(mpz_sizeinbase(p.get(), 2));
    sj.account(std::max(0.0, long_weight * (static_cast<double>(a_bits) + p_bits) * std::log2(p_bits + 2) -
                                 divide_units));
}

// f = A Q, A = t k1 + a_low from the new term t: A is not kept through the descent.
void a_times_q(big_int& f, const big_int& t, std::uint64_t k1, std::uint64_t a_low, const big_int& q,
               unsigned threads) {
    big_int kq;
    mpz_mul_ui(kq.get(), q.get(), k1);
    mul_in_pieces(f, t, kq, threads);
    mpz_addmul_ui(f.get(), q.get(), a_low);
}

// G(B) = y Q - S from y Q and S, both in units of 2^-sum_scale; false where the two are
// not within a hair of a whole number, which would be a flaw of the bounds.
bool settle_fractions(big_int& yq, const big_int& s, big_int& g, unsigned threads) {
    mpz_sub(yq.get(), yq.get(), s.get());
    big_int half;
    mpz_setbit(half.get(), sum_scale - 1);
    mpz_add(yq.get(), yq.get(), half.get());
    big_shift_down(g.get(), yq.get(), sum_scale, threads);
    mpz_fdiv_r_2exp(yq.get(), yq.get(), sum_scale);
    mpz_sub(yq.get(), yq.get(), half.get());
    // The sum's error is far below 2^-40.
    return mpz_sizeinbase(yq.get(), 2) < sum_scale - 40;
}

}  // namespace

void split_step::grow(const advance_job& job, const big_int& next_term, big_int& f_sum) {
    if (!tree_->root) return;
    step_job sj{job, parallel_depth(job.threads), tree_->layout};
    big_int f, g;
    const exact_node& root = *tree_->root;
    const unsigned half = std::max(1u, job.threads / 2);
    if (tree_->layout != tree_layout::exact) {
        // An estimated step, made exact, takes the exact descent at once.
        const bool by_fractions = tree_->layout == tree_layout::fractions;
        std::atomic<bool> doubt{false};
        sj.height = fraction_height(root.a, root.b);
        const std::uint64_t e = sj.scale_of(root.a, root.b, 0);
        sj.first_r = &tree_->first_r;
        sj.doubt = &doubt;
        bool settled = tree_->b_known && mpz_sgn(tree_->b.get()) == 0;  // then G is 0;
        // by fractions it would be all doubt. A Q and y Q first, on all CPUs, then the
        // descent: beside the descent their transforms took a tenth of a run's memory.
        big_int yq, sum;
        a_times_q(f, next_term, tree_->k1, tree_->a_low, root.q, job.threads);
        // Into the sum's growth at once, so that a first term there is not held beside
        // A Q through the descent.
        big_add(f_sum.get(), f_sum.get(), f.get(), job.threads);
        f.release();
        if (!settled && by_fractions) {
            big_mul(yq.get(), tree_->y.get(), root.q.get(), job.threads);
            // Only the bits the sum takes are kept through the descent.
            big_shift_down(yq.get(), yq.get(), e - sum_scale, job.threads);
            big_int y;
            mpz_set(y.get(), tree_->y.get());
            sj.descend_fractions(root, y, e, 0, 0, true, sum);
        }
        if (!settled && by_fractions && !doubt.load()) settled = settle_fractions(yq, sum, g, job.threads);
        if (!settled) {
            // The exact descent, on a tree of its own. B is the whole number nearest to
            // y P, which is within 2^(1 - fraction_guard) of it.
            if (!tree_->b_known) {
                big_int half_unit;
                mpz_setbit(half_unit.get(), e - 1);
                big_mul(tree_->b.get(), tree_->y.get(), root.p.get(), job.threads);
                mpz_add(tree_->b.get(), tree_->b.get(), half_unit.get());
                mpz_tdiv_q_2exp(tree_->b.get(), tree_->b.get(), e);
            }
            const std::uint64_t a = root.a, b = root.b;
            tree_->root.reset();
            sj.layout = tree_layout::exact;
            tree_->root = sj.make_tree(a, b, 0);
            sj.descend(*tree_->root, tree_->b, g, 0);
        }
    } else {
        run_both(
            job.threads > 1, [&] { a_times_q(f, next_term, tree_->k1, tree_->a_low, root.q, half); },
            [&] { sj.descend(root, tree_->b, g, 0); });
    }
    account_long_work(sj, tree_->a_bits, tree_->root->p, tree_->divide_units);
    tree_.reset();
    big_add(f_sum.get(), f_sum.get(), f.get(), job.threads);
    big_add(f_sum.get(), f_sum.get(), g.get(), job.threads);
}

std::uint64_t split_step::estimate(const advance_job& job, const big_int& next_term, big_int& f_sum) {
    tree& t = *tree_;
    const exact_node& root = *t.root;
    step_job sj{job, parallel_depth(job.threads), t.layout};
    sj.height = fraction_height(root.a, root.b);
    const std::uint64_t e = sj.scale_of(root.a, root.b, 0);
    // G = y Q - S for the true y, whose bits below e are cut off here: y Q to e bits is
    // at most 2 Q units of 2^-e, far below a unit, below the truth, and S lies in
    // [0, below).
    big_int f, g;
    a_times_q(f, next_term, t.k1, t.a_low, root.q, job.threads);
    std::uint64_t below = root.b - root.a + 1;
    // y from below is 0 only for B = 0, as B / P is at least 1 / P, far above 2^(1 - e).
    if (mpz_sgn(t.y.get()) == 0 || (t.b_known && mpz_sgn(t.b.get()) == 0)) {
        below = 0;
    } else {
        big_mul(g.get(), t.y.get(), root.q.get(), job.threads);
        big_shift_down(g.get(), g.get(), e, job.threads);
    }
    account_long_work(sj, t.a_bits, root.p, t.divide_units);
    tree_.reset();
    big_add(f_sum.get(), f_sum.get(), f.get(), job.threads);
    big_add(f_sum.get(), f_sum.get(), g.get(), job.threads);
    return below;
}

void add_growth(big_int& sum, const big_int& growth, const big_int& modulus, unsigned threads) {
    big_add(sum.get(), sum.get(), growth.get(), threads);
    while (mpz_cmp(sum.get(), modulus.get()) >= 0) big_sub(sum.get(), sum.get(), modulus.get(), threads);
}

advance_result advance_state(exact_state& state, std::uint64_t k1, const advance_job& job) {
    split_step step;
    big_int term, f;
    step.build(state.k, k1, job);
    if (step.divide(state.term, job, term) == advance_result::overshot)
        return advance_result::overshot;
    mpz_set(f.get(), state.term.get());
    step.grow(job, term, f);
    add_growth(state.sum, f, *job.modulus, job.threads);
    state.term.swap(term);
    state.k = k1;
    return advance_result::advanced;
}
