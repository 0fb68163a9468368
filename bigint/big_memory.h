// big_memory -- where the digits of big numbers live, and what a failed allocation does:
// the memory functions of GMP and FLINT, the heap's settings for a run, and the reserve
// for the threads inside FLINT's FFT that cannot unwind.
//
// Invariants, once install_big_memory_functions has run:
// - a block of at least 4 MB is mapped on its own, on 2 MB pages, and unmapped when it
//   is freed: freed digits never stay in the malloc arena of the thread that used them;
//   smaller blocks are malloc's, kept in the heap to be used again;
// - memory is asked of the system for a block of 128 kB or more, or again after a
//   failure, only once the transform's kept buffers have made room for it
//   (release_kept_buffers in bigint/ntt.h);
// - a failed allocation throws std::bad_alloc, except on a thread that cannot unwind
//   (one of FLINT's workers, or the caller of FLINT's FFT for a small request while the
//   workers run): that one is served from the reserve, the product comes out right,
//   and the FFT throws once it has returned (allocation_reserve_drawn).
#pragma once

#include <cstddef>

// Makes failed allocations of GMP and of FLINT throw std::bad_alloc on the threads that
// can unwind, and puts big blocks on pages of their own. Call once, before the first
// product.
void install_big_memory_functions();

// For a run's start: blocks from 4 MB on straight from the system and back, as GMP's
// numbers of that size already are; smaller ones kept in the heap, to be used again
// without the kernel's page faults. In a run whose numbers are small (`number_bytes`,
// the largest of them), the heap also keeps what is freed at its top, up to a bound,
// rather than giving it back to the system at once, unless the address space is
// limited.
void prepare_heap_for_a_run(std::size_t number_bytes);

// The room to give a result of `words` words: `room`, which lets the transform work in
// it, where that makes a block of huge pages of our own, else just the result's words.
[[nodiscard]] std::size_t room_for_transform(std::size_t room, std::size_t words);

// ---- for bigint/flint_fft.cpp ------------------------------------------------------

// Takes the reserve for the allocations of FLINT's FFT that cannot throw, enough for
// `cpus` CPUs each running a caller and a worker. Once, before the first FFT product.
// Throws std::bad_alloc.
void take_allocation_reserve(unsigned cpus);

// Whether an allocation has drawn on the reserve: from then on FFT products throw
// std::bad_alloc.
[[nodiscard]] bool allocation_reserve_drawn();

// Marks this thread as the caller inside FLINT's FFT (true) or not (false): small
// requests that fail on it are served from the reserve, since FLINT's workers may be
// running then.
void set_flint_caller(bool inside);
