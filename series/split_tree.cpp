// split_tree -- the leaves, the small subtrees made in place, and the listed merges.
#include "series/split_tree.h"

#include <gmp.h>

#include <algorithm>
#include <cmath>

#include "bigint/multiply.h"
#include "platform/threads.h"
#include "series/factorials.h"
#include "series/tuning.h"

namespace {

// Bits of P(a, b) = b!/a!.
double product_bits(std::uint64_t a, std::uint64_t b) { return product_log2(a + 1, b); }

// P and Q of (a, b] one term at a time.
void leaf(std::uint64_t a, std::uint64_t b, big_int& P, big_int& Q) {
    mpz_set_ui(Q.get(), 0);
    mpz_set_ui(P.get(), 1);
    for (std::uint64_t j = a + 1; j <= b; ++j) {
        mpz_mul_ui(Q.get(), Q.get(), j);
        mpz_add_ui(Q.get(), Q.get(), 1);
        mpz_mul_ui(P.get(), P.get(), j);
    }
}

}  // namespace

double split_tree::subtree_work(std::uint64_t a, std::uint64_t b) {
    if (b - a <= small_subtree_terms) return small_work(a, b);
    std::uint64_t m = a + (b - a) / 2;
    return subtree_work(a, m) + subtree_work(m, b) + 2 * mul_work(product_bits(a, b));
}

double split_tree::small_work(std::uint64_t a, std::uint64_t b) {
    return mul_work(product_bits(a, b)) * std::log2(static_cast<double>(b - a) / split_leaf_terms + 2);
}

double split_tree::work_left(std::uint64_t a, std::uint64_t b, const split_checkpoint& have) {
    double w = subtree_work(a, b);
    for (const auto& n : have.subtrees)
        if (n->b - n->a > small_subtree_terms && n->a >= a && n->b <= b) w -= subtree_work(n->a, n->b);
    return std::max(0.0, w);
}

// A subtree of at most small_subtree_terms, made in place. `whole`: this subtree is the
// largest small one on its path, accounted at once.
void split_tree::split(std::uint64_t a, std::uint64_t b, big_int& P, big_int& Q, int depth, bool whole) const {
    if (b - a <= split_leaf_terms) {
        leaf(a, b, P, Q);
        if (whole) meter.add(small_work(a, b));
        return;
    }
    std::uint64_t m = a + (b - a) / 2;
    big_int P2, Q2;
    const bool parallel = depth < parallel_depth;
    run_both(
        parallel, [&] { split(a, m, P, Q, depth + 1, false); },
        [&] { split(m, b, P2, Q2, depth + 1, false); });
    // Q = Q P2 + Q2 and P = P P2; both read P2.
    const unsigned cpus = depth_share(threads, depth + 1, parallel_depth);
    run_both(
        parallel,
        [&] {
            big_mul(Q.get(), Q.get(), P2.get(), cpus);
            mpz_add(Q.get(), Q.get(), Q2.get());
        },
        [&] { big_mul(P.get(), P.get(), P2.get(), cpus); });
    if (whole) meter.add(small_work(a, b));
}

std::shared_ptr<const split_node> split_tree::node(std::uint64_t a, std::uint64_t b, int depth) const {
    if (b - a <= small_subtree_terms) {
        auto n = std::make_shared<split_node>();
        n->a = a;
        n->b = b;
        split(a, b, n->P, n->Q, depth, true);
        return n;
    }
    if (auto done = progress->take(a, b)) return done;
    const std::uint64_t m = a + (b - a) / 2;
    std::shared_ptr<const split_node> lo, hi;
    const bool parallel = depth < parallel_depth;
    run_both(
        parallel, [&] { lo = node(a, m, depth + 1); }, [&] { hi = node(m, b, depth + 1); });
    // A save that comes while it merges gives it a little time to end.
    const split_progress::in_flight merging(*progress);
    auto n = std::make_shared<split_node>();
    n->a = a;
    n->b = b;
    // Q's product first, after which the halves' sums are read no more and go, so that
    // P's product is made beside P's halves and the new Q only: a merge holds three of
    // its results' sizes at most, not four. Every listed merge does so, not only the
    // top ones: the levels below the top, where many merges run at once and the gate
    // fills with their buffers, were the run's peak while their merges held all four
    // halves beside both products. The registry gives the halves up, and a save waits
    // for the merges in flight meanwhile (at most one P product each). The two products
    // take the threads that would run them side by side, one after the other; near the
    // root the transforms in flight are held to one root product's buffers anyway, and
    // below it the merges of a level keep the CPUs busy between them.
    const unsigned cpus = depth_share(threads, depth, parallel_depth);
    big_mul(n->Q.get(), lo->Q.get(), hi->P.get(), cpus);
    mpz_add(n->Q.get(), n->Q.get(), hi->Q.get());
    progress->halves_gone(a, m, b);
    // Nothing else reads them now: the registry's entries and a save's copy of them are
    // gone (a save being written is waited for).
    const_cast<split_node&>(*lo).Q.release();
    const_cast<split_node&>(*hi).Q.release();
    try {
        big_mul(n->P.get(), lo->P.get(), hi->P.get(), cpus);
    } catch (...) {
        progress->abandoned();
        throw;
    }
    meter.add(2 * mul_work(product_bits(a, b)));
    progress->merged(n, m);
    return n;
}
