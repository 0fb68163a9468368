// ntt -- big-integer products by a number-theoretic transform of our own: three primes
// below 2^48, arithmetic in doubles with FMA, four lanes of AVX2, over threads.
// Operands and products are arrays of GMP words (mp_limb_t, 64 bits), least first.
//
// The code is in bigint/ntt/, a file a role, each opening with its invariants:
//   buffers    the kept work buffers and the gate on transforms in flight
//   plan       the primes, their arithmetic in doubles, a transform's stages and tables
//   kernels.h  the inline AVX2 butterflies and the row and column stages
//   passes     the column and row passes of one prime over the shared row
//   crt        the CRT digits between the passes, and the words made from them
//   convolution  the product itself, the entry points below and their sizes
#pragma once

#include <gmp.h>

#include <cstddef>
#include <cstdint>

// Whether this CPU has what ntt_mul needs (AVX2 and FMA).
[[nodiscard]] bool ntt_available();

// r[0 .. na+nb) = a[0 .. na) * b[0 .. nb), exact, on at most `threads` CPUs (0 counts as
// 1; fewer when threads cannot be started). Requires na >= nb >= 1, r not overlapping a
// or b, and ntt_available(). a == b with na == nb is taken as a square (one forward
// transform fewer). Throws std::bad_alloc; all work memory is on the heap.
// Where r has room for r_room >= ntt_mul_room(na, nb) words and starts on a huge page,
// the transform works in that room too, and holds the less memory of its own.
void ntt_mul(mp_limb_t* r, const mp_limb_t* a, std::size_t na, const mp_limb_t* b, std::size_t nb,
             unsigned threads, std::size_t r_room = 0);

// The room of r in words that lets ntt_mul work in it.
[[nodiscard]] std::size_t ntt_mul_room(std::size_t na, std::size_t nb);

// The L of ntt_mul_wrapped for these operands (in words) and at least min_bits, or 0
// where the product modulo 2^L - 1 would take a transform no shorter than the whole
// product's.
[[nodiscard]] std::size_t ntt_wrapped_bits(std::size_t na, std::size_t nb, std::uint64_t min_bits);

// r[0 .. ceil(L / 64)) = a[0 .. na) * b[0 .. nb) mod (2^L - 1), in [0, 2^L - 1), for L =
// ntt_wrapped_bits(na, nb, min_bits) > 0: a cyclic convolution as long as the modulus,
// where the whole product's would be as long as both operands. r has room for three
// words more, which it leaves undefined. Otherwise as ntt_mul.
void ntt_mul_wrapped(mp_limb_t* r, const mp_limb_t* a, std::size_t na, const mp_limb_t* b, std::size_t nb,
                     std::uint64_t min_bits, unsigned threads, std::size_t r_room = 0);

// The same room for ntt_mul_wrapped.
[[nodiscard]] std::size_t ntt_wrapped_room(std::size_t na, std::size_t nb, std::uint64_t min_bits);

// The bytes of work buffers that ntt_mul holds for these operands (na >= nb; 0 where it
// leaves them to GMP).
[[nodiscard]] std::size_t ntt_mul_bytes(std::size_t na, std::size_t nb, bool square = false);

// From now on, transforms in flight together hold at most `bytes` of work buffers (one
// larger runs alone), and one that is let in takes the CPUs of `cpus` that the others in
// flight leave idle. SIZE_MAX, the default, lets every product in at once on its own
// threads.
void limit_transforms(std::size_t bytes, unsigned cpus);

// While `narrow` (the binary splitting's tree), products of at most an eighth of that
// limit share three quarters of it between them (see ntt/buffers.cpp); else the whole.
void narrow_small_transforms(bool narrow);

// Frees buffers that ended products keep for the next ones, at least `bytes` of them or
// all there are. Memory asked for elsewhere should call this first, so that what the
// products keep is never held beside it.
void release_kept_buffers(std::size_t bytes);
