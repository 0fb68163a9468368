// 2^k / d by Newton's iteration against GMP's division, within its bound: sizes around
// the exact start, balanced and long results, divisors far longer than the result,
// divisors just above and below powers of two.
#include <gtest/gtest.h>

#include <random>

#include "bigint/big_int.h"
#include "bigint/reciprocal.h"

namespace {

TEST(reciprocal, is_within_its_bound_of_the_quotient_of_a_division) {
    gmp_randstate_t rs;
    gmp_randinit_default(rs);
    gmp_randseed_ui(rs, 3);
    struct shape {
        unsigned long d_bits, extra;  // d's bits, and k - d_bits
    };
    const shape shapes[] = {{1, 10},     {64, 300},   {257, 257},   {1000, 1000}, {5000, 200},
                            {200, 5000}, {40000, 40000}, {123457, 250000}, {300000, 300100},
                            {40000, 3000}, {300000, 150000}};
    for (const shape& s : shapes) {
        for (int form = 0; form < 4; ++form) {
            big_int d, want, got, top;
            mpz_urandomb(d.get(), rs, s.d_bits);
            mpz_setbit(d.get(), s.d_bits - 1);
            if (form == 1) mpz_set_ui(d.get(), 0), mpz_setbit(d.get(), s.d_bits - 1);   // a power of two
            if (form == 2) mpz_set_ui(d.get(), 0), mpz_setbit(d.get(), s.d_bits), mpz_sub_ui(d.get(), d.get(), 1);  // all ones
            if (form == 3) mpz_ui_pow_ui(d.get(), 10, s.d_bits * 3 / 10 + 1);            // a power of ten
            const unsigned long k = mpz_sizeinbase(d.get(), 2) + s.extra;
            mpz_setbit(top.get(), k);
            mpz_tdiv_q(want.get(), top.get(), d.get());
            for (unsigned threads : {1u, 9u}) {
                big_reciprocal_near(got.get(), d.get(), k, threads);
                mpz_sub(got.get(), got.get(), want.get());
                mpz_abs(got.get(), got.get());
                ASSERT_LE(mpz_cmp_ui(got.get(), reciprocal_near_error), 0)
                    << s.d_bits << " bits, form " << form;
            }
        }
    }
    gmp_randclear(rs);
}

}  // namespace
