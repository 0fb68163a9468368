// flint_fft -- products by FLINT's threaded FFT: the fallback of big_mul on CPUs without
// what bigint/ntt.h's transform needs (AVX2 and FMA), and the pieces of the split there.
//
// Invariant: the FLINT workers busy never exceed the sum of (threads - 1) over the FFT
// products in flight, whatever FLINT itself would hand out (see flint_fft.cpp).
#pragma once

#include <gmp.h>

// r = a * b by FLINT's FFT on at most `threads` >= 1 CPUs, the caller's own among them;
// |a| has at least as many words as |b|, and b is not zero (big_mul leaves operands
// below a few thousand words to GMP). r may be a or b; any signs. Several products may
// run at once from different threads. Throws std::bad_alloc, FLINT's failures included
// (given install_big_memory_functions).
void flint_fft_mul(mpz_ptr r, mpz_srcptr a, mpz_srcptr b, unsigned threads);

// Starts FLINT's workers and takes the reserve of bigint/big_memory.h, if not yet done:
// the first FFT product does it otherwise. Throws std::bad_alloc (and is tried again by
// the next call).
void start_flint_fft_workers();
