// parallel_mul -- Karatsuba's split at the top, GMP below.
#include "bigint/parallel_mul.h"

#include <algorithm>
#include <utility>

#include "bigint/big_int.h"

void parallel_mul(mpz_ptr r, mpz_srcptr a, mpz_srcptr b, int levels) {
    std::size_t na = mpz_sizeinbase(a, 2), nb = mpz_sizeinbase(b, 2);
    if (levels <= 0 || std::min(na, nb) < parallel_mul_bits) {
        // Into a number big enough beforehand: mpz_mul gives up the destination's digits
        // before it allocates new ones, and leaves them dangling when that throws.
        big_int out;
        mpz_realloc2(out.get(), (mpz_size(a) + mpz_size(b)) * GMP_NUMB_BITS);
        mpz_mul(out.get(), a, b);
        mpz_swap(r, out.get());
        return;
    }
    if (na < nb) {
        std::swap(a, b);
        std::swap(na, nb);
    }
    if (na > 2 * nb) {
        // r = (a1 b) 2^h + a0 b
        const std::size_t h = na / 2;
        big_int a1, a0, hi, lo;
        mpz_tdiv_q_2exp(a1.get(), a, h);
        mpz_tdiv_r_2exp(a0.get(), a, h);
        run_both(
            true, [&] { parallel_mul(hi.get(), a1.get(), b, levels - 1); },
            [&] { parallel_mul(lo.get(), a0.get(), b, levels - 1); });
        a1.release();
        a0.release();
        mpz_mul_2exp(hi.get(), hi.get(), h);
        mpz_add(r, hi.get(), lo.get());
        return;
    }
    // a = a1 2^h + a0, b = b1 2^h + b0:
    // ab = z2 2^2h + (z1 - z2 - z0) 2^h + z0, z2 = a1 b1, z0 = a0 b0, z1 = (a1+a0)(b1+b0).
    const std::size_t h = na / 2;
    big_int a1, a0, b1, b0, z2, z1, z0;
    mpz_tdiv_q_2exp(a1.get(), a, h);
    mpz_tdiv_r_2exp(a0.get(), a, h);
    mpz_tdiv_q_2exp(b1.get(), b, h);
    mpz_tdiv_r_2exp(b0.get(), b, h);
    run_both(
        true, [&] { parallel_mul(z2.get(), a1.get(), b1.get(), levels - 1); },
        [&] {
            run_both(
                true, [&] { parallel_mul(z0.get(), a0.get(), b0.get(), levels - 1); },
                [&] {
                    big_int sa, sb;
                    mpz_add(sa.get(), a1.get(), a0.get());
                    mpz_add(sb.get(), b1.get(), b0.get());
                    parallel_mul(z1.get(), sa.get(), sb.get(), levels - 1);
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

