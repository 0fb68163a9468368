// split_run -- one computation by binary splitting, from the loop's start, from any
// state of it, or (rarely) the loop's exact end by the exact engine, with its work
// counted for the bar and its progress listed for a save.
//
// The fraction Q / P of the tree goes to binary, R = floor(2^s Q / P) or up to two
// below it, with s the bits of N places and 64 more, and from binary to limbs by
// multiplications with powers of 10^9 (see fraction_to_limbs); the limbs are
// floor(10^N R / 2^s), at most one unit below floor(10^N Q / P), since
// 10^N / 2^s < 2^-64. The conversion's halves run on threads of their own like the
// tree's. GMP's allocation failures are thrown as std::bad_alloc out of its memory
// functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/limb.h"
#include "base/work_meter.h"
#include "bigint/big_int.h"
#include "series/checkpoint.h"
#include "series/split_progress.h"
#include "series/suspend_file.h"

// The copy the state's arrays were set aside in no longer reads as it was written.
struct source_changed {};

// One run's work, on a thread of its own, with all it uses: a suspension leaves it to
// the process's end, still running.
struct split_run {
    std::size_t count = 0;
    unsigned threads = 1;
    bool exact = false;      // the series loop's own state at its end, by the exact engine
    bool fresh = true;       // from the loop's start: the tree over (1, K]
    bool keeps_work = false;  // a save may come: the quotient and the term are listed too
    bool powers_beside_tree = true;  // the smaller powers beside the tree, else all after the division
    std::uint64_t k0 = 0;     // the state's k
    limb_array sum, term;     // the state's arrays, the sum written by a fresh run
    // A copy of the state's image, where one was set aside: from a later state, once
    // the term is in binary, the arrays go until the end, and are read from it again
    // for a save and for the end. They go and come back under arrays_lock, which a save
    // that reads them holds.
    const state_source* source = nullptr;
    std::mutex arrays_lock;
    split_checkpoint resume;  // an earlier run's progress

    split_progress progress;
    work_count work;

    // Results.
    limb_array written;  // from a state: the sum's new limbs
    std::uint64_t k = 0;
    std::size_t quotient_limbs = 0;  // the last limbs the quotient stands for
    std::uint64_t terms = 0;  // units the loop's sum may lie below the written one
    std::uint64_t above = 0;  // and above it
    bool settled = true;      // the conversion found no place it could not decide
    bool confirmed = true;    // the last pass was where the estimate put it

    std::span<limb> sum_limbs() { return {sum.get(), count}; }
    std::span<const limb> term_limbs() const { return {term.get(), count}; }

    // The work itself; throws std::bad_alloc, and source_changed.
    void compute();
    // The state's arrays freed while the run computes, where a copy of them is set
    // aside (source), and read back from it.
    void set_arrays_aside();
    void take_arrays_back();
    void compute_fresh();
    void compute_from_state();
    void compute_exact();
    // The fraction f / 2^fraction_bits(count), or the conversion of one taken up, to the
    // count limbs of target (floor(10^w f / 2^p), less than a unit below where nothing
    // was in doubt), listed as it goes. A conversion taken up brings its own array,
    // which becomes target.
    void convert_quotient(std::shared_ptr<const big_int> f, limb_array& target, const std::vector<big_int>& pow);
    // The tree over (origin, last], or none where an earlier run left its quotient,
    // handed to `then(root)` on the same thread. `beside(cpus)` runs beside both on a
    // share of the CPUs, or on all of them where there is no tree to make or where it
    // comes first (`beside_first`: before the tree, whose top merges it would add to).
    template <class Beside, class Then>
    void tree(std::uint64_t a, std::uint64_t b, double divide_work, double convert_work, unsigned beside_cpus,
              bool beside_first, Beside&& beside, Then&& then);
    // From a later state: from t Q less its low num_cut words and the root's P, the
    // divisor P 5^(9 len) (odd, which goes once used) cut likewise, made in pieces as t
    // Q is, and the division's operands, listed for a save in place of t Q and P.
    split_progress::operands divisor_and_operands(std::shared_ptr<const big_int> dividend, std::uint64_t num_cut,
                                                  std::shared_ptr<const big_int> P, big_int& odd, std::size_t len);
    // The quotient below of the operands' dividend 2^shift by their divisor into a new
    // number, its `divide_work` on the bar, listed for a save as it goes. Once the
    // division reads them no more, the registry's entries go and `drop()` frees what the
    // run holds of them; a save waits for the division's correction meanwhile, and keeps
    // nothing of them should the division fail before it.
    // `taken`, if given, is what an earlier run's division of the same operands made.
    template <class Drop>
    [[nodiscard]] std::shared_ptr<const big_int> divide_giving_up(split_progress::operands ops,
                                                                  const quotient_made* taken, double divide_work,
                                                                  Drop&& drop);
    // Tokens of work in flight (split_progress::in_flight): a save that comes while one
    // is held gives the work a little time to be listed.
    [[nodiscard]] std::function<std::shared_ptr<void>()> hold_work();
    // t Q or the divisor's product, its sum `sum` listed as it grows from `taken`, the
    // pieces an earlier run had made of it.
    [[nodiscard]] product_listing list_product(const std::shared_ptr<big_int>& sum, const product_pieces& taken);
    // Where a save may come, `inputs` list the division's remainder, its correction (of
    // `limbs`) and each part in flight.
    void list_division(quotient_inputs& inputs, std::size_t limbs);
    // The quotient of an earlier run's division under way, or of its correction, where
    // one was taken up; else null.
    [[nodiscard]] std::shared_ptr<const big_int> divide_taken_up(double divide_work);
};
