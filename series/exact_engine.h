// exact_engine -- the series loop's state advanced by many passes at once, exactly.
//
// Read the sum and the term as integers s and t, 10^w standing for 1 (w = 9 count).
// A pass adds t to s modulo 10^w, then divides t by the next k, rounding down. With
// P(a, b) = a (a+1) ... b (1 for b < a) and Q(a, b) = sum over a <= j <= b of
// P(j+1, b), the state after the pass that makes k1, from (s0, t0) at k0, is
//   t = floor(t0 / P(k0+1, k1))                          (floor of a floor is one floor)
//   s = s0 + t0 + F(t0, k0+1, k1-1)  mod 10^w,   F(T, a, b) = sum over a <= j <= b of
//                                                         floor(T / P(a, j)).
// F splits exactly: with (A, B) = divmod(T, P(a, b)), F = A Q(a, b) + G(B, a, b), and
// for B < P(a, b), a cut at m and (A1, B1) = divmod(B, P(a, m)),
//   G(B, a, b) = A1 Q(a, m) + G(B1, a, m) + G(A1, m+1, b),
// where both halves keep the bound (B1 < P(a, m), A1 < P(m+1, b)). P and Q of a range
// come from its halves: P = P_lo P_hi, Q = Q_lo P_hi + Q_hi. So a tree of P and Q over
// the passes' divisors, then a descent that divides B by the left half's P at every
// node, gives the sum of any number of passes; t0 is divided once, at the root.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/work_meter.h"
#include "bigint/big_int.h"
#include "series/factorials.h"
#include "series/tuning.h"

// The loop's state as integers: the sum and the term over 10^w, and the index of the
// factorial in the term.
struct exact_state {
    big_int sum;
    big_int term;
    std::uint64_t k = 0;
};

// Thrown out of advance_state once its stop flag is set; the state is then untouched.
struct step_dropped {};

struct advance_job {
    const big_int* modulus = nullptr;            // 10^w
    unsigned threads = 1;
    const std::atomic<bool>* stop = nullptr;      // optional: drop the step when set
    work_meter meter;                             // optional: the work, in step_work's units
    // Subtrees whose product has fewer bits than this are not kept from the building of
    // the tree to its descent but built again there: every level of the tree holds
    // about the bits of the whole product, and the small levels are most of them.
    std::size_t prune_bits = exact_prune_bits;
    // The same for the descent by fractions, which keeps half the bits of a level, and
    // builds its subtrees again without Q; a long run's descents wait on memory more
    // than on the CPUs, so the smaller tree costs no time.
    std::size_t fraction_prune_bits = ::fraction_prune_bits;
    // Steps whose product has at least this many bits descend by fractions: products
    // only, where the exact descent divides at every node (see split_step::grow).
    std::size_t fraction_bits = fraction_descent_bits;
};

enum class [[nodiscard]] advance_result : std::uint8_t {
    advanced,  // the state is the loop's after the pass that made k1
    overshot,  // the loop ends before k1: the term at k1 - 1 is zero already; untouched
};

// How a step finds what the sum grows by.
enum class step_growth : std::uint8_t {
    exact,      // by the descent
    // Within a few units, for a step whose state nobody keeps: the last step of a run,
    // of whose sum only the leading places are written. The tree keeps its root alone.
    estimated,
};

// A step in its two halves, so that a run can overlap the second half of one step with
// the first half of the next: build makes the tree of the step's divisors and divide
// divides the term at the root (which gives the new term), grow descends the tree
// (which gives what the sum grows by). All may throw step_dropped or std::bad_alloc.
class split_step {
public:
    split_step();
    ~split_step();
    split_step(const split_step&) = delete;
    split_step& operator=(const split_step&) = delete;

    // The tree for a step from k0 to k1 > k0 (see advance_state); it needs no term.
    void build(std::uint64_t k0, std::uint64_t k1, const advance_job& job,
               step_growth growth = step_growth::exact);
    [[nodiscard]] step_growth growth() const;
    // After build: from the term at k0 to k1; fills next_term unless overshot.
    advance_result divide(const big_int& term, const advance_job& job, big_int& next_term);
    // After divide: f += F(t0, k0+1, k1-1), so that the sum grows by t0 and that; f
    // may come in holding t0 itself, the whole growth then in one number. Releases the
    // tree.
    //
    // G(B, a, b) is also y Q(a, b) - S with y = B / P(a, b) and S the sum over j of the
    // fractional parts {y P(j+1, b)}. A node [c, d] gets z = {y P(d+1, b)} to a few
    // bits beyond its own product; its right half takes the same z, its left half
    // {z P_hi}: one product a node, no division. Only where a fraction comes within
    // 2^-64 of a whole number (a divisor's product divides B, in the first leaf or in
    // a crafted state) is its whole part in doubt; the first leaf is therefore taken
    // exactly, and any other such fraction sends the step to the exact descent.
    // A step built to be estimated builds its tree again for the descent. next_term is
    // the one divide made.
    void grow(const advance_job& job, const big_int& next_term, big_int& f);
    // After divide, for a step built to be estimated: f += F(t0, k0+1, k1-1) estimated
    // from y Q alone, S left out, the true growth then in [f - below, f + 1]; returns
    // below, the number of fractions in S (0 where B is 0 and the growth exact).
    // Releases the tree.
    [[nodiscard]] std::uint64_t estimate(const advance_job& job, const big_int& next_term, big_int& f);

private:
    struct tree;
    std::unique_ptr<tree> tree_;
};

// sum = (sum + growth) mod modulus: the sum's growth over a step, its first term and
// what grow adds, for sum < modulus and growth below 3 moduli, on up to `threads` CPUs.
void add_growth(big_int& sum, const big_int& growth, const big_int& modulus, unsigned threads);

// A whole step of the state, from its k to k1 > k. Every pass up to k1 must be one the
// loop makes: the term before the pass that makes k1 is non-zero, or k1 = k + 1 (the one
// pass a resumed loop always makes); `overshot` otherwise, the state untouched. Throws
// step_dropped, or std::bad_alloc.
advance_result advance_state(exact_state& state, std::uint64_t k1, const advance_job& job);

// The work advance_state accounts for a step from k0 to k1 with a term of term_bits, or
// an estimated step.
[[nodiscard]] double step_work(std::uint64_t k0, std::uint64_t k1, std::uint64_t term_bits,
                               step_growth growth = step_growth::exact);

// What step_work gives a step's long division of a term of `bits` by a product of as
// many: for the bar, the measure of work of that size outside the steps.
[[nodiscard]] double long_division_work(double bits);

// The loop's last pass from a term t at k, estimated: the smallest k1 > k with
// log2 P(k+1, k1) > log2 t, or k + 1 for a zero term. Exact but for terms within a
// hair of a product, where it may be one off either way.
[[nodiscard]] std::uint64_t estimate_last_pass(const big_int& term, std::uint64_t k);

