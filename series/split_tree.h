// split_tree -- the binary splitting's tree over (a, b], merged on threads, and the
// work it adds to the bar.
//
// Over j in (a, b]:
//   P(a, b) = (a+1)(a+2)...b
//   Q(a, b) = sum over a < j <= b of b!/j!,    so  Q(a, b) / P(a, b) = sum a!/j!
//   Q(a, b) = Q(a, m) P(m, b) + Q(m, b),       P(a, b) = P(a, m) P(m, b)
//   and, adding one term, Q(a, b+1) = (b+1) Q(a, b) + 1, P(a, b+1) = (b+1) P(a, b).
// Then sum over 2 <= j <= K of 1/j! = Q(1, K) / P(1, K), P(1, K) = K!.
//
// The two halves of a subtree and the two products of a merge run on threads of their
// own down to a depth that gives every CPU work; the big products near the root are
// themselves spread over threads (big_mul). Nodes above small_subtree_terms are listed
// in the run's split_progress as they are merged, for a save to keep.
#pragma once

#include <cstdint>
#include <memory>

#include "base/work_meter.h"
#include "bigint/big_int.h"
#include "series/checkpoint.h"
#include "series/split_progress.h"

struct split_tree {
    int parallel_depth = 0;  // the depth down to which halves run on threads of their own
    unsigned threads = 1;
    work_meter meter;
    split_progress* progress = nullptr;

    // The node over (a, b]: one done already (an earlier run's, or taken up), or made
    // from its halves into new numbers, so that the halves stay as they were for a save
    // until the node is done.
    [[nodiscard]] std::shared_ptr<const split_node> node(std::uint64_t a, std::uint64_t b, int depth) const;

    // The work node(a, b) adds to the meter.
    [[nodiscard]] static double subtree_work(std::uint64_t a, std::uint64_t b);
    // The same, less that of the subtrees `have` holds done already.
    [[nodiscard]] static double work_left(std::uint64_t a, std::uint64_t b, const split_checkpoint& have);

private:
    static double small_work(std::uint64_t a, std::uint64_t b);
    void split(std::uint64_t a, std::uint64_t b, big_int& P, big_int& Q, int depth, bool whole) const;
};
