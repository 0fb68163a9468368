// bulk -- the passes over big integers that take time linear in their length (shifts by
// powers of two, differences, remainders by short moduli), over threads.
//
// GMP's run on one thread, and at hundreds of millions of bits each one is a pass over
// memory that the products around it, spread over every CPU, wait for.
#pragma once

#include <gmp.h>

#include <cstdint>

// r = floor(a / 2^bits), on up to `threads` CPUs. r may be a.
void big_shift_down(mpz_ptr r, mpz_srcptr a, std::uint64_t bits, unsigned threads);

// r = a 2^bits, on up to `threads` CPUs. r may be a.
void big_shift_up(mpz_ptr r, mpz_srcptr a, std::uint64_t bits, unsigned threads);

// r = a mod 2^bits, on up to `threads` CPUs when a >= 0 (else GMP's own). r may be a.
void big_low_bits(mpz_ptr r, mpz_srcptr a, std::uint64_t bits, unsigned threads);

// r = a + b, on up to `threads` CPUs when a, b >= 0 (else GMP's own). r may be a or b.
void big_add(mpz_ptr r, mpz_srcptr a, mpz_srcptr b, unsigned threads);

// r = a - b, on up to `threads` CPUs when a >= b >= 0 (else GMP's own). r may be a or b.
void big_sub(mpz_ptr r, mpz_srcptr a, mpz_srcptr b, unsigned threads);

// r = a mod m, for m > 0 far shorter than a, on up to `threads` CPUs when a >= 0 (else
// GMP's own): each run's remainder, times 2^(64 i) mod m for the run's first word i,
// summed. r is distinct from a and m. Throws std::bad_alloc.
void big_mod(mpz_ptr r, mpz_srcptr a, mpz_srcptr m, unsigned threads);
