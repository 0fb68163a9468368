// ntt -- big-integer products by a number-theoretic transform of our own: three primes
// below 2^48, arithmetic in doubles with FMA, four lanes of AVX2, over threads.
#pragma once

#include <gmp.h>

#include <cstddef>

// Whether this CPU has what ntt_mul needs (AVX2 and FMA).
[[nodiscard]] bool ntt_available();

// r[0 .. na+nb) = a[0 .. na) * b[0 .. nb), exact, on at most `threads` CPUs (0 counts as
// 1; fewer when threads cannot be started). Requires na >= nb >= 1, r not overlapping a
// or b, and ntt_available(). a == b with na == nb is taken as a square (one forward
// transform fewer). Throws std::bad_alloc; all work memory is on the heap.
void ntt_mul(mp_limb_t* r, const mp_limb_t* a, std::size_t na, const mp_limb_t* b, std::size_t nb,
             unsigned threads);

// Frees buffers that ended products keep for the next ones, at least `bytes` of them or
// all there are. Memory asked for elsewhere should call this first, so that what the
// products keep is never held beside it.
void release_kept_buffers(std::size_t bytes);
