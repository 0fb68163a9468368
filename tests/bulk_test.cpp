// The linear passes over threads against GMP's own: results on both sides of the
// threaded size; shifts by whole limbs and across them; borrows that run across the
// threads' runs; either sign, in place and not.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include "bigint/big_int.h"
#include "bigint/bulk.h"

namespace {

TEST(bulk, shifts_equal_gmps_for_every_size_shift_sign_and_place) {
    gmp_randstate_t rs;
    gmp_randinit_default(rs);
    gmp_randseed_ui(rs, 7);
    // Limbs of a, from far below the threaded size to well above it.
    const unsigned long sizes[] = {1, 3000, 300000, 1100000};
    const unsigned long shifts[] = {0, 1, 63, 64, 65, 640001, 64UL * 150000 + 17, 64UL * 800000 + 5, 64UL * 1200000};
    for (unsigned long limbs : sizes) {
        big_int a;
        mpz_rrandomb(a.get(), rs, limbs * 64);  // long runs of ones and zeros
        for (int sign : {1, -1}) {
            if (sign < 0) mpz_neg(a.get(), a.get());
            for (unsigned long bits : shifts) {
                big_int want_down, want_up, want_low;
                mpz_fdiv_q_2exp(want_down.get(), a.get(), bits);
                mpz_mul_2exp(want_up.get(), a.get(), bits);
                mpz_tdiv_r_2exp(want_low.get(), a.get(), bits);
                for (unsigned threads : {1u, 3u, 15u}) {
                    for (bool in_place : {false, true}) {
                        big_int r;
                        if (in_place) mpz_set(r.get(), a.get());
                        big_shift_down(r.get(), in_place ? r.get() : a.get(), bits, threads);
                        ASSERT_EQ(mpz_cmp(r.get(), want_down.get()), 0)
                            << "down " << limbs << " limbs by " << bits << ", sign " << sign << ", " << threads
                            << " threads" << (in_place ? ", in place" : "");
                        if (in_place) mpz_set(r.get(), a.get());
                        big_shift_up(r.get(), in_place ? r.get() : a.get(), bits, threads);
                        ASSERT_EQ(mpz_cmp(r.get(), want_up.get()), 0)
                            << "up " << limbs << " limbs by " << bits << ", sign " << sign << ", " << threads
                            << " threads" << (in_place ? ", in place" : "");
                        if (in_place) mpz_set(r.get(), a.get());
                        big_low_bits(r.get(), in_place ? r.get() : a.get(), bits, threads);
                        ASSERT_EQ(mpz_cmp(r.get(), want_low.get()), 0)
                            << "low " << limbs << " limbs, " << bits << " bits, sign " << sign << ", " << threads
                            << " threads" << (in_place ? ", in place" : "");
                    }
                }
            }
        }
    }
    gmp_randclear(rs);
}

TEST(bulk, sums_and_differences_equal_gmps_for_every_size_carry_and_place) {
    gmp_randstate_t rs;
    gmp_randinit_default(rs);
    gmp_randseed_ui(rs, 11);
    for (unsigned long limbs : {2UL, 5000UL, 400000UL, 1000000UL}) {
        big_int a, b, small;
        // Long runs of ones and zeros in both: borrows cross the runs' edges.
        mpz_rrandomb(a.get(), rs, limbs * 64);
        mpz_rrandomb(b.get(), rs, limbs * 64 - std::min(1000UL, limbs * 32));
        mpz_rrandomb(small.get(), rs, limbs * 32);
        // a - b, a - small, b - a (negative: GMP's), a - (-small), a - a.
        const std::pair<mpz_srcptr, mpz_srcptr> pairs[] = {{a.get(), b.get()}, {a.get(), small.get()},
                                                           {b.get(), a.get()}, {a.get(), a.get()}};
        for (auto [x, y] : pairs) {
            for (bool sum : {false, true}) {
                big_int want;
                (sum ? mpz_add : mpz_sub)(want.get(), x, y);
                for (unsigned threads : {1u, 3u, 15u}) {
                    for (int place = 0; place < 3; ++place) {  // fresh, in x, in y
                        big_int r, xc, yc;
                        mpz_set(xc.get(), x);
                        mpz_set(yc.get(), y);
                        mpz_ptr out = place == 1 ? xc.get() : place == 2 ? yc.get() : r.get();
                        (sum ? big_add : big_sub)(out, xc.get(), yc.get(), threads);
                        ASSERT_EQ(mpz_cmp(out, want.get()), 0)
                            << (sum ? "sum " : "difference ") << limbs << " limbs, " << threads << " threads, place " << place;
                    }
                }
            }
        }
    }
    gmp_randclear(rs);
}

// Remainders by moduli of one limb and of a few, a power of two among them, for a below
// and above the threaded size and long runs of ones and zeros across the runs' edges.
TEST(bulk, remainders_by_short_moduli_equal_gmps) {
    gmp_randstate_t rs;
    gmp_randinit_default(rs);
    gmp_randseed_ui(rs, 9);
    big_int ten45, two64, odd;
    mpz_ui_pow_ui(ten45.get(), 10, 45);
    mpz_setbit(two64.get(), 64);
    mpz_set_str(odd.get(), "340282366920938463463374607431768211507", 10);
    const mpz_srcptr moduli[] = {ten45.get(), two64.get(), odd.get()};
    for (unsigned long limbs : {3000UL, 300000UL, 1100000UL}) {
        big_int a;
        mpz_rrandomb(a.get(), rs, limbs * 64);
        for (mpz_srcptr m : moduli) {
            big_int want, r;
            mpz_fdiv_r(want.get(), a.get(), m);
            for (unsigned threads : {1u, 3u, 15u}) {
                big_mod(r.get(), a.get(), m, threads);
                ASSERT_EQ(mpz_cmp(r.get(), want.get()), 0) << limbs << " limbs, " << threads << " threads";
            }
        }
    }
    gmp_randclear(rs);
}

}  // namespace
