// multiply -- the one product for big integers: GMP's, our own number-theoretic
// transform, FLINT's threaded FFT, or a split into smaller products side by side,
// whichever is fastest for the operands' sizes and the threads the caller may use.
//
// Products of which only a part is wanted are in bigint/partial_mul.h; the memory
// functions that make failed allocations throw, in bigint/big_memory.h.
#pragma once

#include <gmp.h>

#include <cstddef>
#include <functional>
#include <memory>

// r = a * b on at most `threads` CPUs (0 counts as 1), the caller's own among them.
// r may be a or b; any signs and sizes. Several products may run at once from different
// threads, each within its own `threads`. Throws std::bad_alloc when memory runs out,
// FLINT's included (given install_big_memory_functions).
void big_mul(mpz_ptr r, mpz_srcptr a, mpz_srcptr b, unsigned threads);

// r = a * b for a, b >= 0 (r may be a or b), where no product holds more than
// `max_buffer_bytes` of a transform's work buffers (as ntt_mul_bytes counts them): past
// that, the longer of the two is cut in halves, and again, until a product of a piece
// of each fits, and those products, one after the other on all `threads`, are added
// into the result at their offsets. Held at once: the result, one piece's product and
// its buffers. The work grows with the pieces (2 by 2 halves: some twice one product's).
// Throws std::bad_alloc.
//
// With `listing` (r then apart from a and b), r is the sum as it grows: see
// product_listing.
struct product_listing;
void big_mul_bounded(mpz_ptr r, mpz_srcptr a, mpz_srcptr b, std::size_t max_buffer_bytes, unsigned threads,
                     const product_listing* listing = nullptr);

// A product in pieces under way: the sum of the first `done` pieces' products, in the
// order they are made, of pieces of `a_words` words of the longer operand (the first
// where both are as long) and `b_words` of the other.
struct product_pieces {
    std::size_t done = 0, a_words = 0, b_words = 0;
};

// What a caller that keeps its work across a stop offers a product in pieces. r holds
// the sum of the pieces made so far at every step: `adding` is called before r changes,
// `made` once it holds the sum of the pieces it names again (none before the first).
// Each piece's product is made while a token from `hold` is held, and added after. Where
// `taken_up` names pieces of this product's size and r holds their sum (an earlier
// product's of the same operands), those are not made again; else r starts from 0.
struct product_listing {
    product_pieces taken_up;
    std::function<void()> adding;
    std::function<void(const product_pieces&)> made;
    std::function<std::shared_ptr<void>()> hold;
};

// Starts the workers of FLINT's FFT now if products of operands of `words` words would
// use it (on CPUs without the transform's instructions), rather than at the first such
// product. FLINT waits forever for a worker it cannot start, so this belongs before the
// caller starts threads of its own, which would take the memory those workers need.
// Throws std::bad_alloc.
void prepare_fft_products(std::size_t words);

// gmp: one mpz_mul. fft: FLINT's FFT on all the threads (bigint/flint_fft.h). split:
// Karatsuba's three half-size products (the larger operand cut in two when the two are
// more than twice apart) run at once, each by GMP or the FFT on its share of the threads
// (bigint/split_product.h). ntt: the transform of bigint/ntt.h on all the threads (on
// CPUs without AVX2 and FMA, the FFT).
enum class mul_method { gmp, fft, split, ntt };

// The method big_mul takes for operands of these sizes (in words) on `threads` CPUs.
[[nodiscard]] mul_method choose_mul(std::size_t a_words, std::size_t b_words, unsigned threads);

// r = a * b by the given method, on at most `threads` CPUs (for the bench and the
// tests). The FFT and the splits take operands too small for them to GMP.
void mul_by(mul_method method, mpz_ptr r, mpz_srcptr a, mpz_srcptr b, unsigned threads);

[[nodiscard]] const char* mul_method_name(mul_method method);
