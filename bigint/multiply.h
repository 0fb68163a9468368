// multiply -- the one product for big integers: GMP's, our own number-theoretic
// transform, FLINT's threaded FFT, or a split into smaller products side by side,
// whichever is fastest for the operands' sizes and the threads the caller may use.
#pragma once

#include <gmp.h>

#include <cstddef>
#include <cstdint>

// r = a * b on at most `threads` CPUs (0 counts as 1), the caller's own among them.
// r may be a or b; any signs and sizes. Several products may run at once from different
// threads, each within its own `threads`. Throws std::bad_alloc when memory runs out,
// FLINT's included (given install_big_memory_functions).
void big_mul(mpz_ptr r, mpz_srcptr a, mpz_srcptr b, unsigned threads);

// r = floor(a b / 2^lo) mod 2^(hi - lo), the product's bits lo .. hi - 1, for a, b >= 0
// and 0 <= lo < hi; r may be a or b. Where bits far above hi are dropped, the transform
// is taken modulo 2^L - 1 for an L little above the bits kept, a third to a half
// shorter than the whole product's. Throws std::bad_alloc.
void big_mul_window(mpz_ptr r, mpz_srcptr a, mpz_srcptr b, std::uint64_t lo, std::uint64_t hi, unsigned threads);

// delta = a b - floor(x 2^s), for a, b, x >= 0, given |delta| < 2^bits; delta may be any
// of a, b and x. Where a b is far longer than the offset, only a b modulo 2^L - 1 is
// made, L just past `bits`: the product's transform the shorter by as much. Throws
// std::bad_alloc.
void big_mul_offset(mpz_ptr delta, mpz_srcptr a, mpz_srcptr b, mpz_srcptr x, std::int64_t s, std::uint64_t bits,
                    unsigned threads);

// For a run's start: blocks from 4 MB on straight from the system and back, as GMP's
// numbers of that size already are, so that freed digits do not stay in the arenas of
// the threads that used them; smaller ones kept in the heap, to be used again without
// the kernel's page faults (10^8 places: 3.1-3.5 s against 3.3-4.0 s with 1 MB, 20-30 MB
// more at the peak; with -r 6.0-6.6 s against 6.2-6.7 s, 0.88-0.92 GB against
// 0.81-0.87 GB). In a run whose numbers are small (`number_bytes`, the largest of
// them), the heap also keeps what is freed at its top, up to a bound, rather than
// giving it back to the system at once, unless the address space is limited (see
// multiply.cpp).
void prepare_heap_for_a_run(std::size_t number_bytes);

// Makes failed allocations of GMP and of FLINT throw std::bad_alloc on the threads that
// can unwind, and keeps a small reserve for the threads inside FLINT's FFT that cannot:
// a product that had to draw on it still comes out right and then throws. Call once,
// before the first product.
void install_big_memory_functions();

// Starts the workers of FLINT's FFT now if products of operands of `limbs` limbs would
// use it (on CPUs without the transform's instructions), rather than at the first such
// product. FLINT waits forever for a worker it cannot start, so this belongs before the
// caller starts threads of its own, which would take the memory those workers need.
// Throws std::bad_alloc.
void prepare_fft_products(std::size_t limbs);

// gmp: one mpz_mul. karatsuba: parallel_mul, GMP's products on 3^levels threads.
// fft: FLINT's FFT on all the threads. split: Karatsuba's three half-size products (the
// larger operand cut in two when the two are more than twice apart) run at once, each
// by GMP or the FFT on its share of the threads. ntt: the transform of bigint/ntt.h on
// all the threads (on CPUs without AVX2 and FMA, the FFT).
enum class mul_method { gmp, karatsuba, fft, split, ntt };

// The method big_mul takes for operands of these sizes (in limbs) on `threads` CPUs.
[[nodiscard]] mul_method choose_mul(std::size_t a_limbs, std::size_t b_limbs, unsigned threads);

// r = a * b by the given method, on at most `threads` CPUs (for the bench and the
// tests). The FFT and the splits take operands too small for them to GMP.
void mul_by(mul_method method, mpz_ptr r, mpz_srcptr a, mpz_srcptr b, unsigned threads);

[[nodiscard]] const char* mul_method_name(mul_method method);

// Karatsuba levels of parallel_mul that keep within `threads` CPUs: 3^levels <= threads.
[[nodiscard]] int karatsuba_levels(unsigned threads);

