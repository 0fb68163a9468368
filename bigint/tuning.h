// tuning -- the size thresholds of the big-integer layer, one a line.
//
// Each trades one cost against another and changes no result: every product, quotient
// and conversion is exact at any value. Beside each: what it weighs, and the bench that
// set it, to run again when it is changed (its figures are in bench/results/).
// Sizes in words are GMP's 64-bit words; limbs are base-10^9 digits of nine places.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- which product (bigint/multiply.cpp; bench/mul_bench, bench/results/mul_choices.txt)
// One mpz_mul below: the transforms' fixed costs outweigh what they save over GMP's Toom products.
inline constexpr std::size_t fft_min_words = 2000;                 // the smaller operand
inline constexpr std::size_t fft_min_total_words = 16000;          // both operands together
// Without the transform (no AVX2): the split method, smaller products side by side on FLINT's FFT.
inline constexpr std::size_t halves_min_ratio = 8;                 // larger / smaller from which it cuts the larger in two
inline constexpr std::size_t halves_max_words = 20000;             // or a smaller operand below this
inline constexpr std::size_t thirds_min_total_words = 40000;       // Karatsuba's three, 8 threads on: the additions paid
inline constexpr std::size_t thirds_max_total_words = 4000000;     // above, FLINT's own threads do better
inline constexpr std::size_t thirds_few_min_total_words = 100000;  // the same on 4 to 7 threads
inline constexpr std::size_t thirds_few_max_total_words = 1000000;

// ---- the transform (bigint/ntt/; bench/mul_bench, the gmp= and ntt= columns)
// ntt_mul leaves smaller operands to mpn_mul: its plan, tables, buffers and rounded length cost more.
inline constexpr std::size_t gmp_below_words = 1500;
// A thread for each this many points: starting one (about 50 us) outweighs less work.
inline constexpr std::size_t points_per_thread = std::size_t{1} << 14;
// Coefficients per CRT batch: its three rows of digits stay in L1; smaller, more loop set-up.
inline constexpr std::size_t crt_block = 256;
// A kept buffer up to 1/take_slack_div larger than asked is taken: lengths step by a third at most.
inline constexpr std::size_t take_slack_div = 4;                   // by reasoning, no bench

// ---- the heap (bigint/big_memory.cpp; whole runs at 10^7 and 10^8 places, bench/memory.py)
// From this size requests come as fresh pages (the mmap threshold): lower, the tree's middle
// numbers release the kept buffers; higher, buffers and numbers are held side by side.
inline constexpr std::size_t fresh_request = std::size_t{1} << 17;
// From this size numbers get 2 MB pages of their own, given back when freed: lower, more
// mapping; higher, freed digits stay in the arenas and raise the peak, in 4 kB pages.
inline constexpr std::size_t huge_request = std::size_t{4} << 20;
// Runs whose numbers reach at most this many bytes (about 1.4 10^7 places) keep this much
// free at each heap's top: kept, the small buffers come back without page faults; beyond,
// it only raises the peak.
inline constexpr std::size_t small_run_bytes = std::size_t{6} << 20;
inline constexpr std::size_t small_run_trim = std::size_t{16} << 20;

// ---- shifts and sums (bigint/bulk.cpp; the division's time on 15 CPUs)
// One thread below; above, runs of at least words_per_thread a thread: a start costs what
// a thread shifts in 50 us, and longer runs leave CPUs idle between the products.
inline constexpr std::size_t threaded_words = std::size_t{1} << 18;
inline constexpr std::size_t words_per_thread = std::size_t{1} << 17;

// ---- division (bigint/divide.cpp, bigint/reciprocal.cpp; tests/divide_test sizes timed)
// Divisors below this many bits go to GMP's own division: as fast there, on one thread.
inline constexpr std::size_t threaded_bits = std::size_t{1} << 20;
// A quotient and remainder on threads beat GMP's division from divisors of this size.
inline constexpr std::size_t threaded_divmod_bits = std::size_t{1} << 24;
// The reciprocal's Newton steps end in an exact division below this many bits.
inline constexpr std::uint64_t reciprocal_exact_bits = 256;

// ---- conversions (bigint/radix.cpp; bench/radix_bench)
// Converted limb by limb below this many limbs: the cuts' products cost more there.
inline constexpr std::size_t peel_limbs = 256;
// Limbs taken together by one multiplication when an integer is rebuilt from them.
inline constexpr std::size_t gather_limbs = 64;
// Conversion pieces below this many limbs are made whole and not listed for a save
// (more: less listing, more of the conversion done again after a q; bench/work_kept.py).
inline constexpr std::size_t tracked_piece_limbs = std::size_t{1} << 16;
