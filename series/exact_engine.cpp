// exact_engine -- the tree of P and Q over a step's divisors, and the descent.
//
// Subtrees, the products of a merge, and the two halves of a descent run on threads of
// their own down to a depth that gives every CPU work; products near the root are
// split over threads themselves (big_mul). A right child's P and Q serve only its
// parent's merge and are released there: the descent reads the left halves' P and Q.
// Subtrees with small products keep only their root, and the descent builds them again
// (advance_job::prune_bits).
#include "series/exact_engine.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "bigint/divide.h"
#include "bigint/multiply.h"
#include "bigint/parallel_mul.h"

namespace {

// Divisors multiplied together one by one; the descent divides by them one by one too.
constexpr std::uint64_t leaf_terms = 16;
// Work units: bits of the products at a node, the descent weighing more than the tree.
constexpr double descent_weight = 1.5;
// The division of the whole term and its product with Q, per bit of the term and per
// bit of depth of the step's product (measured against the tree and the descent).
constexpr double long_weight = 0.3;

struct node {
    std::uint64_t a, b;  // the divisors a .. b
    big_int p, q;        // P(a, b) and Q(a, b); released in a right child once merged
    std::unique_ptr<node> lo, hi;
};

struct step_job {
    const advance_job& job;
    int depth_limit;

    void check() const {
        if (job.stop && job.stop->load(std::memory_order_relaxed)) throw step_dropped{};
    }
    // The CPUs of one of the 2^depth nodes that run at once at that depth.
    unsigned share(int depth) const { return depth_share(job.threads, depth, depth_limit); }
    void account(double units) const {
        if (job.work) job.work->fetch_add(static_cast<std::uint64_t>(units), std::memory_order_relaxed);
    }

    // `prune`: subtrees whose products are small keep only their root; the descent
    // builds them again when it gets there.
    std::unique_ptr<node> build(std::uint64_t a, std::uint64_t b, int depth, bool prune = true) const {
        check();
        auto n = std::make_unique<node>();
        n->a = a;
        n->b = b;
        if (b - a < leaf_terms) {
            // Q(a, j) = j Q(a, j-1) + 1.
            mpz_set_ui(n->p.get(), 1);
            mpz_set_ui(n->q.get(), 0);
            for (std::uint64_t j = a; j <= b; ++j) {
                mpz_mul_ui(n->p.get(), n->p.get(), j);
                mpz_mul_ui(n->q.get(), n->q.get(), j);
                mpz_add_ui(n->q.get(), n->q.get(), 1);
            }
            account(static_cast<double>(mpz_sizeinbase(n->p.get(), 2)));
            return n;
        }
        const std::uint64_t m = a + (b - a) / 2;
        const bool parallel = depth < depth_limit;
        run_both(
            parallel, [&] { n->lo = build(a, m, depth + 1, prune); },
            [&] { n->hi = build(m + 1, b, depth + 1, prune); });
        check();
        node& lo = *n->lo;
        node& hi = *n->hi;
        // Two products at once, each on half of this node's CPUs.
        const unsigned cpus = parallel ? std::max(1u, share(depth) / 2) : 1;
        run_both(
            parallel, [&] { big_mul(n->p.get(), lo.p.get(), hi.p.get(), cpus); },
            [&] {
                big_mul(n->q.get(), lo.q.get(), hi.p.get(), cpus);
                mpz_add(n->q.get(), n->q.get(), hi.q.get());
            });
        hi.p.release();
        hi.q.release();
        const std::size_t bits = mpz_sizeinbase(n->p.get(), 2);
        account(static_cast<double>(bits));
        if (prune && bits < job.prune_bits) {
            n->lo.reset();
            n->hi.reset();
        }
        return n;
    }

    // out = G(B, a, b) for B < P(a, b); B is used up.
    void descend(const node& n, big_int& B, big_int& out, int depth) const {
        mpz_set_ui(out.get(), 0);
        if (mpz_sgn(B.get()) == 0) return;
        check();
        if (!n.lo && n.b - n.a >= leaf_terms) {
            // A pruned subtree.
            const std::unique_ptr<node> whole = build(n.a, n.b, depth_limit, false);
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
        big_divmod(a1.get(), b1.get(), B.get(), n.lo->p.get(), share(depth));
        B.release();
        big_mul(out.get(), a1.get(), n.lo->q.get(), share(depth));
        account(descent_weight * static_cast<double>(mpz_sizeinbase(n.lo->p.get(), 2)) * 2);
        big_int g_lo, g_hi;
        run_both(
            depth < depth_limit, [&] { descend(*n.lo, b1, g_lo, depth + 1); },
            [&] { descend(*n.hi, a1, g_hi, depth + 1); });
        mpz_add(out.get(), out.get(), g_lo.get());
        mpz_add(out.get(), out.get(), g_hi.get());
    }
};

}  // namespace

double product_log2(std::uint64_t a, std::uint64_t b) {
    if (b < a) return 0;
    return static_cast<double>((std::lgammal(static_cast<long double>(b) + 1) -
                                std::lgammal(static_cast<long double>(a))) /
                               std::log(2.0L));
}

double step_work(std::uint64_t k0, std::uint64_t k1, std::uint64_t term_bits) {
    if (k1 <= k0 + 1) return 1;
    const double bits = product_log2(k0 + 1, k1 - 1);
    const double terms = static_cast<double>(k1 - 1 - k0);
    const double depth = std::log2(terms / leaf_terms + 1) + 1;
    return bits * depth * (1 + 2 * descent_weight) +
           long_weight * static_cast<double>(term_bits) * std::log2(bits + 2);
}

std::uint64_t estimate_last_pass(const big_int& term, std::uint64_t k) {
    if (mpz_sgn(term.get()) == 0) return k + 1;
    long exp = 0;
    const double mant = mpz_get_d_2exp(&exp, term.get());
    const double bits = std::log2(mant) + static_cast<double>(exp);
    // The smallest k1 with log2 P(k+1, k1) > bits.
    std::uint64_t lo = k, hi = k + 1;
    while (product_log2(k + 1, hi) <= bits) hi = k + 2 * (hi - k);
    while (lo + 1 < hi) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        if (product_log2(k + 1, mid) > bits)
            hi = mid;
        else
            lo = mid;
    }
    return hi;
}

std::uint64_t step_end(std::uint64_t k, double bits, std::uint64_t last) {
    if (last <= k + 1 || product_log2(k + 1, last) <= bits) return last;
    std::uint64_t lo = k + 1, hi = last;  // log2 P(k+1, hi) > bits
    while (lo + 1 < hi) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        if (product_log2(k + 1, mid) >= bits)
            hi = mid;
        else
            lo = mid;
    }
    return hi;
}

struct split_step::tree {
    std::uint64_t k1 = 0;
    std::unique_ptr<node> root;  // none for a single pass
    big_int a, b;                // divmod(t0, P(k0+1, k1-1))
};

split_step::split_step() = default;
split_step::~split_step() = default;

void split_step::build(std::uint64_t k0, std::uint64_t k1, const advance_job& job) {
    tree_ = std::make_unique<tree>();
    tree_->k1 = k1;
    if (k1 == k0 + 1) return;
    step_job sj{job, parallel_depth(job.threads)};
    tree_->root = sj.build(k0 + 1, k1 - 1, 0);
}

advance_result split_step::divide(const big_int& term, const advance_job& job, big_int& next_term) {
    const std::uint64_t k1 = tree_->k1;
    if (!tree_->root) {
        mpz_tdiv_q_ui(next_term.get(), term.get(), k1);
        return advance_result::advanced;
    }
    // (A, B) = divmod(t0, P); A is the term at k1 - 1.
    big_divmod(tree_->a.get(), tree_->b.get(), term.get(), tree_->root->p.get(), job.threads);
    if (mpz_sgn(tree_->a.get()) == 0) return advance_result::overshot;
    mpz_tdiv_q_ui(next_term.get(), tree_->a.get(), k1);
    return advance_result::advanced;
}

void split_step::grow(const advance_job& job, big_int& f_sum) {
    mpz_set_ui(f_sum.get(), 0);
    if (!tree_->root) return;
    step_job sj{job, parallel_depth(job.threads)};
    big_int f, g;
    run_both(
        job.threads > 1,
        [&] { big_mul(f.get(), tree_->a.get(), tree_->root->q.get(), std::max(1u, job.threads / 2)); },
        [&] { sj.descend(*tree_->root, tree_->b, g, 0); });
    const double p_bits = static_cast<double>(mpz_sizeinbase(tree_->root->p.get(), 2));
    sj.account(long_weight * (static_cast<double>(mpz_sizeinbase(tree_->a.get(), 2)) + p_bits) *
               std::log2(p_bits + 2));
    tree_.reset();
    mpz_add(f_sum.get(), f.get(), g.get());
}

void add_growth(big_int& sum, const big_int& term, const big_int& f, const big_int& modulus) {
    mpz_add(sum.get(), sum.get(), term.get());
    mpz_add(sum.get(), sum.get(), f.get());
    while (mpz_cmp(sum.get(), modulus.get()) >= 0) mpz_sub(sum.get(), sum.get(), modulus.get());
}

advance_result advance_state(exact_state& state, std::uint64_t k1, const advance_job& job) {
    split_step step;
    big_int term, f;
    step.build(state.k, k1, job);
    if (step.divide(state.term, job, term) == advance_result::overshot)
        return advance_result::overshot;
    step.grow(job, f);
    add_growth(state.sum, state.term, f, *job.modulus);
    state.term.swap(term);
    state.k = k1;
    return advance_result::advanced;
}
