// exact_tree -- the tree of P and Q over a step's divisors, and its two descents: the
// exact one, which divides at every node, and the one by fractions, products only.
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
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "bigint/big_int.h"
#include "platform/threads.h"
#include "series/exact_engine.h"
#include "series/tuning.h"

// Work units: bits of the products at a node, the descent weighing more than the tree.
inline constexpr double descent_weight = 1.5;
// The division of the whole term and its product with Q, per bit of the term and per
// bit of depth of the step's product (measured against the tree and the descent).
inline constexpr double long_weight = 0.3;

// Bits of a fraction beyond what its node's product multiplies its error by, and
// beyond them for every level below the node.
inline constexpr std::uint64_t fraction_guard = 128;
inline constexpr std::uint64_t level_bits = 4;
// The fractions' sum is kept in units of 2^-sum_scale.
inline constexpr unsigned sum_scale = 128;

// Which halves keep their P and Q for the descent.
enum class tree_layout : std::uint8_t {
    exact,      // the left halves' P and Q
    fractions,  // the right halves' P
    root,       // none: an estimated step has no descent
};

// The bits that the fraction of a node [c, d] at `level` carries.
inline std::uint64_t fraction_scale(std::uint64_t c, std::uint64_t d, int level, int height) {
    return static_cast<std::uint64_t>(std::ceil(product_log2(c, d))) + fraction_guard +
           level_bits * static_cast<std::uint64_t>(height - level);
}

// The levels of a tree over a .. b, or more, which the fractions' bits count on.
inline int fraction_height(std::uint64_t a, std::uint64_t b) { return std::bit_width(b - a + 1) + 1; }

// The last divisor of the first leaf of a tree over a .. b.
inline std::uint64_t first_leaf_end(std::uint64_t a, std::uint64_t b) {
    while (b - a >= exact_leaf_terms) b = a + (b - a) / 2;
    return b;
}

struct exact_node {
    std::uint64_t a, b;  // the divisors a .. b
    big_int p, q;        // P(a, b) and Q(a, b); released once merged but as the layout keeps
    std::unique_ptr<exact_node> lo, hi;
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

    void check() const;
    // The CPUs of one of the 2^depth nodes that run at once at that depth.
    unsigned share(int depth) const { return depth_share(job.threads, depth, depth_limit); }
    void account(double units) const { job.meter.add(units); }

    // `prune`: subtrees whose products are small keep only their root; the descent
    // builds them again when it gets there.
    // `with_q`: Q too, which a tree built again for the descent by fractions does without.
    std::unique_ptr<exact_node> make_tree(std::uint64_t a, std::uint64_t b, int depth, bool prune = true,
                                bool with_q = true) const;

    // out = G(B, a, b) for B < P(a, b); B is used up.
    void descend(const exact_node& n, big_int& B, big_int& out, int depth) const;

    // The bits below which subtrees are built again in the descent; a tree for an
    // estimated step keeps none but its root.
    std::size_t prune_bits() const;

    std::uint64_t scale_of(std::uint64_t c, std::uint64_t d, int level) const;

    // out = the sum of the fractions {z P(j+1, d)} over the node's divisors j, in units
    // of 2^-sum_scale, for z = {y P(d+1, b)} to e bits; z is used up. Sets *doubt, and
    // gives up, where a fraction is too near a whole number to tell its whole part.
    void descend_fractions(const exact_node& n, big_int& z, std::uint64_t e, int depth, int level, bool first,
                           big_int& out) const;

    // A leaf's fractions, one product with a divisor each: {z P(j+1, d)} for j = d,
    // d-1, ..., the whole part carried out of the top limb and dropped.
    void leaf_fractions(const exact_node& n, const big_int& z, std::uint64_t e, big_int& out) const;

    // The first leaf's fractions exactly, from B's remainder by the leaf's product: its
    // divisors' products are small, and a fraction of 0 is common there.
    void first_leaf(const exact_node& n, big_int& out) const;

    static void set_sum(big_int& out, std::uint64_t whole, unsigned __int128 frac);
};
