// exact_engine -- the tree of P and Q over a step's divisors, and the descent.
//
// Subtrees, the products of a merge, and the two halves of a descent run on threads of
// their own down to a depth that gives every CPU work; products near the root are
// split over threads themselves (big_mul). A right child's P and Q serve only its
// parent's merge and are released there: the descent reads the left halves' P and Q.
// Subtrees with small products keep only their root, and the descent builds them again
// (advance_job::prune_bits, fraction_prune_bits).
//
// The descent by fractions (see split_step::grow) keeps the right halves' P instead,
// and no Q but the root's. A node [c, d] at level l carries z to e bits, e =
// ceil(log2 P(c, d)) + fraction_guard + level_bits (height - l); every cut rounds down,
// and z stays within 2 units of its last bit below the truth (modulo 1): the left half
// gets z P_hi, which multiplies the error by less than 2^(e - e_lo - 2), the right
// half z cut to its own e. A leaf's fractions are then within 2^(1 - fraction_guard)
// of the truth, and so is the sum of all of them, times the number of divisors.
#include "series/exact_engine.h"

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

namespace {

// Divisors multiplied together one by one; the descent divides by them one by one too.
constexpr std::uint64_t leaf_terms = 16;
// Work units: bits of the products at a node, the descent weighing more than the tree.
constexpr double descent_weight = 1.5;
// The division of the whole term and its product with Q, per bit of the term and per
// bit of depth of the step's product (measured against the tree and the descent).
constexpr double long_weight = 0.3;

// Bits of a fraction beyond what its node's product multiplies its error by, and
// beyond them for every level below the node.
constexpr std::uint64_t fraction_guard = 128;
constexpr std::uint64_t level_bits = 4;
// The fractions' sum is kept in units of 2^-sum_scale.
constexpr unsigned sum_scale = 128;

// Which halves keep their P and Q for the descent.
enum class tree_layout : std::uint8_t {
    exact,      // the left halves' P and Q
    fractions,  // the right halves' P
    root,       // none: an estimated step has no descent
};

// The bits that the fraction of a node [c, d] at `level` carries.
std::uint64_t fraction_scale(std::uint64_t c, std::uint64_t d, int level, int height) {
    return static_cast<std::uint64_t>(std::ceil(product_log2(c, d))) + fraction_guard +
           level_bits * static_cast<std::uint64_t>(height - level);
}

// The levels of a tree over a .. b, or more, which the fractions' bits count on.
int fraction_height(std::uint64_t a, std::uint64_t b) { return std::bit_width(b - a + 1) + 1; }

// The last divisor of the first leaf of a tree over a .. b.
std::uint64_t first_leaf_end(std::uint64_t a, std::uint64_t b) {
    while (b - a >= leaf_terms) b = a + (b - a) / 2;
    return b;
}

struct node {
    std::uint64_t a, b;  // the divisors a .. b
    big_int p, q;        // P(a, b) and Q(a, b); released once merged but as the layout keeps
    std::unique_ptr<node> lo, hi;
};

struct step_job {
    const advance_job& job;
    int depth_limit;
    tree_layout layout = tree_layout::exact;
    // The descent by fractions: the levels of the tree (or more), the remainder of B by
    // the first leaf's product, and whether a fraction came too near a whole number.
    int height = 0;
    const big_int* first_r = nullptr;
    std::atomic<bool>* doubt = nullptr;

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
    // `with_q`: Q too, which a tree built again for the descent by fractions does without.
    std::unique_ptr<node> build(std::uint64_t a, std::uint64_t b, int depth, bool prune = true,
                                bool with_q = true) const {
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
                if (!with_q) continue;
                mpz_mul_ui(n->q.get(), n->q.get(), j);
                mpz_add_ui(n->q.get(), n->q.get(), 1);
            }
            account(static_cast<double>(mpz_sizeinbase(n->p.get(), 2)));
            return n;
        }
        const std::uint64_t m = a + (b - a) / 2;
        const bool parallel = depth < depth_limit;
        run_both(
            parallel, [&] { n->lo = build(a, m, depth + 1, prune, with_q); },
            [&] { n->hi = build(m + 1, b, depth + 1, prune, with_q); });
        check();
        node& lo = *n->lo;
        node& hi = *n->hi;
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

    // The bits below which subtrees are built again in the descent; a tree for an
    // estimated step keeps none but its root.
    std::size_t prune_bits() const {
        switch (layout) {
            case tree_layout::exact: return job.prune_bits;
            case tree_layout::fractions: return job.fraction_prune_bits;
            case tree_layout::root: break;
        }
        return SIZE_MAX;
    }

    std::uint64_t scale_of(std::uint64_t c, std::uint64_t d, int level) const {
        return fraction_scale(c, d, level, height);
    }

    // out = the sum of the fractions {z P(j+1, d)} over the node's divisors j, in units
    // of 2^-sum_scale, for z = {y P(d+1, b)} to e bits; z is used up. Sets *doubt, and
    // gives up, where a fraction is too near a whole number to tell its whole part.
    void descend_fractions(const node& n, big_int& z, std::uint64_t e, int depth, int level, bool first,
                           big_int& out) const {
        mpz_set_ui(out.get(), 0);
        check();
        if (doubt->load(std::memory_order_relaxed)) return;
        if (!n.hi && n.b - n.a >= leaf_terms) {
            // A pruned subtree.
            const std::unique_ptr<node> whole = build(n.a, n.b, depth_limit, false, false);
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
        const node& lo = *n.lo;
        const node& hi = *n.hi;
        const std::uint64_t e_lo = scale_of(lo.a, lo.b, level + 1);
        const std::uint64_t e_hi = scale_of(hi.a, hi.b, level + 1);
        // The left half's: of z P_hi only the bits of the fraction that it keeps, the
        // whole part left out.
        big_int z_lo, z_hi;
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

    // A leaf's fractions, one product with a divisor each: {z P(j+1, d)} for j = d,
    // d-1, ..., the whole part carried out of the top limb and dropped.
    void leaf_fractions(const node& n, const big_int& z, std::uint64_t e, big_int& out) const {
        const std::size_t len = (e + 63) / 64;
        big_int v;
        mpz_mul_2exp(v.get(), z.get(), 64 * len - e);
        mp_limb_t* x = mpz_limbs_modify(v.get(), static_cast<mp_size_t>(len));
        std::fill(x + mpz_size(v.get()), x + len, mp_limb_t{0});
        unsigned __int128 frac = 0;
        std::uint64_t whole = 0;
        for (std::uint64_t j = n.b;; --j) {
            const mp_limb_t top = x[len - 1];
            if (top == 0 || top == ~mp_limb_t{0}) {
                doubt->store(true, std::memory_order_relaxed);
                return;
            }
            const unsigned __int128 f = (static_cast<unsigned __int128>(top) << 64) | x[len - 2];
            frac += f;
            whole += frac < f;
            if (j == n.a) break;
            (void)mpn_mul_1(x, x, static_cast<mp_size_t>(len), j);
        }
        set_sum(out, whole, frac);
    }

    // The first leaf's fractions exactly, from B's remainder by the leaf's product: its
    // divisors' products are small, and a fraction of 0 is common there.
    void first_leaf(const node& n, big_int& out) const {
        big_int p, v;
        mpz_set_ui(p.get(), 1);
        for (std::uint64_t j = n.a; j <= n.b; ++j) {
            mpz_mul_ui(p.get(), p.get(), j);
            mpz_tdiv_r(v.get(), first_r->get(), p.get());
            mpz_mul_2exp(v.get(), v.get(), sum_scale);
            mpz_tdiv_q(v.get(), v.get(), p.get());
            mpz_add(out.get(), out.get(), v.get());
        }
    }

    static void set_sum(big_int& out, std::uint64_t whole, unsigned __int128 frac) {
        mpz_set_ui(out.get(), whole);
        mpz_mul_2exp(out.get(), out.get(), 64);
        mpz_add_ui(out.get(), out.get(), static_cast<std::uint64_t>(frac >> 64));
        mpz_mul_2exp(out.get(), out.get(), 64);
        mpz_add_ui(out.get(), out.get(), static_cast<std::uint64_t>(frac));
    }
};

}  // namespace

double product_log2(std::uint64_t a, std::uint64_t b) {
    if (b < a) return 0;
    return static_cast<double>((std::lgammal(static_cast<long double>(b) + 1) -
                                std::lgammal(static_cast<long double>(a))) /
                               std::log(2.0L));
}

double step_work(std::uint64_t k0, std::uint64_t k1, std::uint64_t term_bits, step_growth growth) {
    if (k1 <= k0 + 1) return 1;
    const double bits = product_log2(k0 + 1, k1 - 1);
    const double terms = static_cast<double>(k1 - 1 - k0);
    const double depth = std::log2(terms / leaf_terms + 1) + 1;
    const double descent = growth == step_growth::exact ? 2 * descent_weight : 0;
    return bits * depth * (1 + descent) +
           long_weight * static_cast<double>(term_bits) * std::log2(bits + 2);
}

double long_division_work(double bits) { return long_weight * bits * std::log2(bits + 2); }

std::uint64_t estimate_last_pass(const big_int& term, std::uint64_t k) {
    if (mpz_sgn(term.get()) == 0) return k + 1;
    long exp = 0;
    const double mant = mpz_get_d_2exp(&exp, term.get());
    return last_pass_for_bits(std::log2(mant) + static_cast<double>(exp), k);
}

std::uint64_t last_pass_for_bits(double bits, std::uint64_t k) {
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
    tree_layout layout = tree_layout::exact;
    std::unique_ptr<node> root;  // none for a single pass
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
    if (k1 - k0 - 1 > leaf_terms && product_log2(k0 + 1, k1 - 1) >= static_cast<double>(job.fraction_bits))
        tree_->layout = growth == step_growth::estimated ? tree_layout::root : tree_layout::fractions;
    step_job sj{job, parallel_depth(job.threads), tree_->layout};
    tree_->root = sj.build(k0 + 1, k1 - 1, 0);
}

advance_result split_step::divide(const big_int& term, const advance_job& job, big_int& next_term) {
    const std::uint64_t k1 = tree_->k1;
    if (!tree_->root) {
        mpz_tdiv_q_ui(next_term.get(), term.get(), k1);
        return advance_result::advanced;
    }
    tree& t = *tree_;
    const node& root = *t.root;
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
                           division_meter{job.work, job.work ? t.divide_units : 0});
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
    if (piece < (std::size_t{1} << 21) || bits < 2 * piece) {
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
    const node& root = *tree_->root;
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
            tree_->root = sj.build(a, b, 0);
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
    const node& root = *t.root;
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
