// parallel_mul against one mpz_mul, for the shapes the engine multiplies.
#include <gtest/gtest.h>

#include "bigint/big_int.h"
#include "bigint/parallel_mul.h"

namespace {

struct random_numbers {
    gmp_randstate_t state;
    random_numbers() {
        gmp_randinit_default(state);
        gmp_randseed_ui(state, 2718281828u);
    }
    ~random_numbers() { gmp_randclear(state); }
    void fill(big_int& x, std::size_t bits) { mpz_urandomb(x.get(), state, bits); }
};

TEST(parallel_mul, equals_one_product_for_every_shape) {
    random_numbers rng;
    struct row {
        std::size_t a_bits, b_bits;
        int levels;
    };
    const std::size_t big = parallel_mul_bits;
    const row rows[] = {
        {3 * big, 3 * big, 1},      // balanced: Karatsuba
        {3 * big, 3 * big, 2},      // two levels
        {5 * big, 2 * big + 7, 2},  // unequal, within twice
        {9 * big, 2 * big, 2},      // far apart: the larger cut in two
        {2 * big, 9 * big, 1},      // the same, the other way round
        {big - 1, 4 * big, 2},      // one below the cut-off: a plain product
        {4 * big, 4 * big, 0},      // no levels: a plain product
    };
    for (const row& r : rows) {
        big_int a, b, want, got;
        rng.fill(a, r.a_bits);
        rng.fill(b, r.b_bits);
        mpz_mul(want.get(), a.get(), b.get());
        parallel_mul(got.get(), a.get(), b.get(), r.levels);
        EXPECT_EQ(mpz_cmp(got.get(), want.get()), 0) << r.a_bits << " x " << r.b_bits;
        // In place, as the engine calls it.
        parallel_mul(a.get(), a.get(), b.get(), r.levels);
        EXPECT_EQ(mpz_cmp(a.get(), want.get()), 0) << r.a_bits << " x " << r.b_bits << " in place";
    }
}

TEST(parallel_mul, sign_and_zero) {
    random_numbers rng;
    big_int a, b, want, got, zero;
    rng.fill(a, 3 * parallel_mul_bits);
    rng.fill(b, 3 * parallel_mul_bits);
    parallel_mul(got.get(), a.get(), zero.get(), 2);
    EXPECT_EQ(mpz_sgn(got.get()), 0);
    mpz_neg(a.get(), a.get());
    mpz_mul(want.get(), a.get(), b.get());
    parallel_mul(got.get(), a.get(), b.get(), 2);
    EXPECT_EQ(mpz_cmp(got.get(), want.get()), 0);
}

}  // namespace
