// tuning -- the size thresholds of the series' engines, one a line.
//
// Each trades one cost against another and changes no result: the places and the files
// are the same at any value. The bench named beside each is the one to run when it is
// changed; the figures it gave are in bench/results/.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

// Binary splitting: terms multiplied in one by one below a merge (more: fewer calls, more small products).
inline constexpr std::uint64_t split_leaf_terms = 32;                        // bench/radix_bench, whole runs
// Binary splitting: subtrees made in place, unlisted for a save (more: less listing, more work lost at a q).
inline constexpr std::uint64_t small_subtree_terms = 4096;                   // bench/work_kept.py
// Exact engine: divisors multiplied and divided by one at a time at a leaf.
inline constexpr std::uint64_t exact_leaf_terms = 16;                        // tests/exact_engine_test timings
// Exact engine: subtrees whose product is below this are built again in the descent, not kept.
inline constexpr std::size_t exact_prune_bits = std::size_t{1} << 20;       // bench/memory.py --state
// Exact engine: the same for the descent by fractions, which keeps half of each level.
inline constexpr std::size_t fraction_prune_bits = std::size_t{1} << 16;    // bench/memory.py --state
// Exact engine: steps whose product has this many bits descend by fractions, products only.
inline constexpr std::size_t fraction_descent_bits = std::size_t{1} << 14;  // bench/memory.py --state
// Exact engine: A Q in pieces of twice Q's bits from Q of this size on (one transform of all of A held more).
inline constexpr std::size_t piece_product_bits = std::size_t{1} << 21;     // bench/memory.py --state
// Checkpoint reader: numbers of this many bytes on have their pages touched on all CPUs before the read.
inline constexpr std::uint64_t touched_bytes = std::uint64_t{1} << 20;       // bench/work_kept.py, the resumption's start
// A save: how long it lets merges and products in flight end and be kept (more: more work kept, a later saved message).
inline constexpr std::chrono::milliseconds save_waits_for_work{750};          // bench/work_kept.py, bench/save_latency.py
// How often the key is polled and the bar moved while a run computes (a poll(2) each).
inline constexpr std::chrono::milliseconds look_interval{1};                 // q latency, bench/work_kept.py
