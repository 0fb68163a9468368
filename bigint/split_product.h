// split_product -- one product cut into smaller ones that run side by side: the larger
// operand in two halves, or Karatsuba's three half-size products. The method `split` of
// big_mul (bigint/multiply.cpp) makes each piece by GMP or FLINT's FFT.
//
// Invariant: the pieces add up to the exact product, for any signs of a and b (the cut
// at h bits truncates toward zero, and every sum is GMP's signed one).
#pragma once

#include <gmp.h>

#include <cstddef>
#include <cstdint>

#include "bigint/big_int.h"
#include "platform/threads.h"

// The pieces of one split of a product a * b, bits(a) >= bits(b): with h = bits(a) / 2,
// when a is more than twice b's length, r = (a1 b) 2^h + a0 b (pieces `high`, `low`);
// else Karatsuba's r = z2 2^2h + (z1 - z2 - z0) 2^h + z0, z2 = a1 b1, z0 = a0 b0,
// z1 = (a1 + a0)(b1 + b0). mul(r, x, y, piece) makes each piece; the first runs on a
// thread of its own, and the others beside it one after the other, or at once when
// `pair_at_once`. r may be a or b.
enum class split_piece : std::uint8_t { high, low, z2, z0, z1 };

template <class Mul>
void split_product(mpz_ptr r, mpz_srcptr a, mpz_srcptr b, bool pair_at_once, Mul&& mul) {
    const std::size_t na = mpz_sizeinbase(a, 2), nb = mpz_sizeinbase(b, 2);
    const std::size_t h = na / 2;
    big_int a1, a0;
    mpz_tdiv_q_2exp(a1.get(), a, h);
    mpz_tdiv_r_2exp(a0.get(), a, h);
    if (na > 2 * nb) {
        big_int hi, lo;
        run_both(
            true, [&] { mul(hi.get(), a1.get(), b, split_piece::high); },
            [&] { mul(lo.get(), a0.get(), b, split_piece::low); });
        a1.release();
        a0.release();
        mpz_mul_2exp(hi.get(), hi.get(), h);
        mpz_add(r, hi.get(), lo.get());
        return;
    }
    big_int b1, b0, z2, z1, z0;
    mpz_tdiv_q_2exp(b1.get(), b, h);
    mpz_tdiv_r_2exp(b0.get(), b, h);
    run_both(
        true, [&] { mul(z2.get(), a1.get(), b1.get(), split_piece::z2); },
        [&] {
            run_both(
                pair_at_once, [&] { mul(z0.get(), a0.get(), b0.get(), split_piece::z0); },
                [&] {
                    big_int sa, sb;
                    mpz_add(sa.get(), a1.get(), a0.get());
                    mpz_add(sb.get(), b1.get(), b0.get());
                    mul(z1.get(), sa.get(), sb.get(), split_piece::z1);
                });
        });
    a1.release();
    a0.release();
    b1.release();
    b0.release();
    mpz_sub(z1.get(), z1.get(), z2.get());
    mpz_sub(z1.get(), z1.get(), z0.get());
    mpz_mul_2exp(z2.get(), z2.get(), 2 * h);
    mpz_mul_2exp(z1.get(), z1.get(), h);
    mpz_add(r, z2.get(), z1.get());
    mpz_add(r, r, z0.get());
}
