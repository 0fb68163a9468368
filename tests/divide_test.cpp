// Quotient and remainder over threads against GMP's division, around the size where
// the threaded way takes over, dividends of one digit to many, remainders at their
// largest.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "bigint/big_int.h"
#include "bigint/divide.h"

namespace {

TEST(divide, equals_gmps_division) {
    gmp_randstate_t rs;
    gmp_randinit_default(rs);
    gmp_randseed_ui(rs, 9);
    const unsigned long m = 1ul << 24;
    struct shape {
        unsigned long a_bits, d_bits;
        bool ones;  // a = d * q - 1, every remainder digit at its largest
    };
    const shape shapes[] = {{100, 300, false},      {m - 1, m, true},          {m + 1, m, false},
                            {m + 1, m, true},       {2 * m + 5, m + 3, true},  {4 * m + 17, m + 1, false},
                            {3 * m + 7, 2 * m, true}};
    for (const shape& s : shapes) {
        big_int a, d, q, r, q_want, r_want;
        mpz_urandomb(a.get(), rs, s.a_bits);
        mpz_urandomb(d.get(), rs, s.d_bits);
        mpz_setbit(d.get(), s.d_bits - 1);
        if (s.ones) {
            mpz_mul(a.get(), d.get(), a.get());
            mpz_tdiv_q_2exp(a.get(), a.get(), s.d_bits);
            mpz_sub_ui(a.get(), a.get(), 1);
        }
        mpz_tdiv_qr(q_want.get(), r_want.get(), a.get(), d.get());
        big_divmod(q.get(), r.get(), a.get(), d.get(), 3);
        ASSERT_EQ(mpz_cmp(q.get(), q_want.get()), 0) << s.a_bits << "/" << s.d_bits;
        ASSERT_EQ(mpz_cmp(r.get(), r_want.get()), 0) << s.a_bits << "/" << s.d_bits;
    }
    gmp_randclear(rs);
}

// floor(a 2^shift / d), or up to two below it: a fraction's shape (a below d, the shift
// the bits of the quotient), long and short quotients, and quotients that are an
// integer exactly or fall just short of one, where a near quotient could round across.
// Its meter, which a bar follows, gets about all its units on every way through.
TEST(divide, a_quotient_from_below_is_at_most_two_short) {
    gmp_randstate_t rs;
    gmp_randinit_default(rs);
    gmp_randseed_ui(rs, 11);
    const unsigned long m = 1ul << 20;
    struct shape {
        unsigned long a_bits, shift, d_bits;
        int exact;  // 0: random; +1: a = d q exactly; -1: a = d q - 1 (shift 0)
    };
    const shape shapes[] = {{300, 200, 300, 0},        {m - 10, m, m, 0},     {m, m + 64, m + 1, 0},
                            {2 * m, 0, m + 3, 0},      {3 * m, 5, m, 0},      {m / 2, 3 * m, 2 * m, 0},
                            {2 * m + 7, 0, m + 5, 1},  {2 * m + 7, 0, m + 5, -1}, {m + 2, 0, m, 0},
                            {64, 2 * m, m, 0},         {m, 1, m, 0},          {3 * m, 0, m, -1}};
    for (const shape& s : shapes) {
        big_int a, d, q, want, x;
        mpz_urandomb(d.get(), rs, s.d_bits);
        mpz_setbit(d.get(), s.d_bits - 1);
        mpz_urandomb(a.get(), rs, s.a_bits);
        if (s.exact != 0) {
            mpz_urandomb(q.get(), rs, s.a_bits - s.d_bits);
            mpz_mul(a.get(), d.get(), q.get());
            if (s.exact < 0) mpz_sub_ui(a.get(), a.get(), 1);
        }
        mpz_mul_2exp(x.get(), a.get(), s.shift);
        mpz_tdiv_q(want.get(), x.get(), d.get());
        // Also with d's reciprocal made ahead: for this quotient's bits, for longer
        // quotients (cut down to this one's), and for shorter ones (not taken).
        const std::uint64_t na = mpz_sizeinbase(a.get(), 2) + s.shift;
        const std::uint64_t bits = na >= s.d_bits ? na - s.d_bits + 1 : 1;
        for (const std::uint64_t ahead_bits : {std::uint64_t{0}, bits, bits + 777, bits / 2}) {
            quotient_reciprocal ahead;
            if (ahead_bits != 0) big_quotient_reciprocal(ahead, d.get(), ahead_bits, 4);
            for (unsigned threads : {1u, 2u, 6u}) {
                work_count done;
                big_quotient_below(q.get(), a.get(), s.shift, d.get(), threads, work_meter(&done, 1e6),
                                   ahead_bits != 0 ? &ahead : nullptr);
                const std::string where = std::to_string(s.a_bits) + "/" + std::to_string(s.d_bits) + " on " +
                                          std::to_string(threads) + ", ahead for " + std::to_string(ahead_bits);
                EXPECT_NEAR(static_cast<double>(done.done.load()), 1e6, 5e4) << where;
                mpz_sub(x.get(), want.get(), q.get());
                ASSERT_GE(mpz_sgn(x.get()), 0) << where;
                ASSERT_LE(mpz_cmp_ui(x.get(), 2), 0) << where;
            }
        }
    }
    gmp_randclear(rs);
}

// A caller that gives its inputs up: they are released once, on every way through, and
// the remainder by parts of d (two to four, or as many as the sizes say) gives the same
// quotient as the one product: shapes whose parts are short of words at the top, a
// dividend below and above the divisor, a shift below the quotient's low half (where
// a's low bits join the remainder), and exact quotients.

TEST(divide, a_quotient_whose_inputs_go_is_the_same_from_parts_of_the_divisor) {
    gmp_randstate_t rs;
    gmp_randinit_default(rs);
    gmp_randseed_ui(rs, 13);
    const unsigned long m = 1ul << 20;
    struct shape {
        unsigned long a_bits, shift, d_bits;
        bool exact;
    };
    const shape shapes[] = {{m, m, m + 1, false},   {m - 10, m, m, false},       {2 * m, 0, m + 3, false},
                            {3 * m, 5, m, false},   {2 * m + 7, 0, m + 5, true}, {m + 200, 70, m + 130, false},
                            {300, 200, 300, false}};
    for (const shape& s : shapes) {
        big_int a, d, q, want, x;
        mpz_urandomb(d.get(), rs, s.d_bits);
        mpz_setbit(d.get(), s.d_bits - 1);
        mpz_urandomb(a.get(), rs, s.a_bits);
        if (s.exact) {
            mpz_urandomb(q.get(), rs, s.a_bits - s.d_bits);
            mpz_mul(a.get(), d.get(), q.get());
        }
        mpz_mul_2exp(x.get(), a.get(), s.shift);
        mpz_tdiv_q(want.get(), x.get(), d.get());
        for (unsigned pieces : {0u, 1u, 2u, 3u, 4u}) {
            for (unsigned threads : {1u, 6u}) {
                // The inputs are copies that the release frees, as a run's would be.
                big_int a2, d2;
                mpz_set(a2.get(), a.get());
                mpz_set(d2.get(), d.get());
                int released = 0;
                quotient_inputs inputs;
                inputs.pieces = pieces;
                inputs.release = [&] {
                    ++released;
                    a2.release();
                    d2.release();
                };
                big_quotient_below(q.get(), a2.get(), s.shift, d2.get(), threads, {}, nullptr, &inputs);
                const std::string where = std::to_string(s.a_bits) + "/" + std::to_string(s.d_bits) + " in " +
                                          std::to_string(pieces) + " on " + std::to_string(threads);
                EXPECT_EQ(released, 1) << where;
                mpz_sub(x.get(), want.get(), q.get());
                ASSERT_GE(mpz_sgn(x.get()), 0) << where;
                ASSERT_LE(mpz_cmp_ui(x.get(), 2), 0) << where;
            }
        }
    }
    gmp_randclear(rs);
}

// A caller that keeps its work is handed the reciprocal, then the quotient's top, each
// made under a token of its own, after the release the remainder under way, part by
// part, and then the correction. A division given back what an earlier one made of the
// same inputs takes it up and ends on the same quotient, the meter reaching its units
// all the same; what is not of its precision (a reciprocal for another scale) is made
// again. A remainder under way and a correction end on the same quotient too.
TEST(divide, a_quotient_taken_up_from_its_parts_is_the_same) {
    gmp_randstate_t rs;
    gmp_randinit_default(rs);
    gmp_randseed_ui(rs, 17);
    const unsigned long m = 1ul << 20;
    struct shape {
        unsigned long a_bits, shift, d_bits;
    };
    const shape shapes[] = {{m, m, m + 1}, {2 * m, 0, m + 3}, {m + 200, 70, m + 130}};
    for (const shape& s : shapes) {
        big_int a, d;
        mpz_urandomb(d.get(), rs, s.d_bits);
        mpz_setbit(d.get(), s.d_bits - 1);
        mpz_urandomb(a.get(), rs, s.a_bits);
        for (unsigned pieces : {0u, 1u, 3u}) {
            const std::string where = std::to_string(s.a_bits) + "/" + std::to_string(s.d_bits) + " in " +
                                      std::to_string(pieces);
            // One division, keeping all it hands out.
            std::vector<quotient_made> made;
            std::vector<quotient_remainder> remaining;
            quotient_correction left;
            int tokens = 0, held = 0;
            auto divide = [&](big_int& q, const quotient_made* taken, work_count& done) {
                quotient_inputs inputs;
                inputs.pieces = pieces;
                inputs.release = [] {};
                inputs.taken_up = taken;
                inputs.made = [&](const quotient_made& x) {
                    EXPECT_EQ(held, 1) << where;
                    made.push_back(x);
                };
                inputs.remaining = [&](const quotient_remainder& r) { remaining.push_back(r); };
                inputs.correcting = [&](const quotient_correction& c) { left = c; };
                inputs.hold = [&] {
                    ++tokens;
                    ++held;
                    return std::shared_ptr<void>(nullptr, [&](void*) { --held; });
                };
                big_quotient_below(q.get(), a.get(), s.shift, d.get(), 6, work_meter(&done, 1e6), nullptr,
                                   &inputs);
            };
            big_int want;
            work_count done;
            divide(want, nullptr, done);
            {
                big_int x, floor;
                mpz_mul_2exp(x.get(), a.get(), s.shift);
                mpz_tdiv_q(floor.get(), x.get(), d.get());
                mpz_sub(x.get(), floor.get(), want.get());
                ASSERT_TRUE(mpz_sgn(x.get()) >= 0 && mpz_cmp_ui(x.get(), 2) <= 0) << where;
            }
            ASSERT_EQ(made.size(), 2u) << where;
            ASSERT_TRUE(made[0].y && !made[0].q0 && made[1].q0 && left.u) << where;
            // Past the release, a remainder of parts is handed out at once and after each
            // part, each part made under a token.
            if (pieces != 0) {
                EXPECT_EQ(remaining.empty(), pieces == 1) << where;
            }
            EXPECT_EQ(tokens, 2 + std::max<int>(0, static_cast<int>(remaining.size()) - 1)) << where;
            EXPECT_EQ(held, 0) << where;
            const std::vector<quotient_remainder> states = remaining;
            const std::vector<quotient_made> first = made;
            // The same reciprocal one bit longer: right for another scale only.
            quotient_made other_scale = first[1];
            auto longer = std::make_shared<big_int>();
            mpz_mul_2exp(longer->get(), first[1].y->get(), 1);
            other_scale.y = longer;
            other_scale.scale += 1;
            struct row {
                const char* what;
                const quotient_made* taken;
                std::size_t made_again;
            };
            const row rows[] = {{"the reciprocal", &first[0], 1},
                                {"the reciprocal and the top", &first[1], 0},
                                {"a reciprocal for another scale", &other_scale, 2}};
            for (const row& r : rows) {
                made.clear();
                big_int q;
                work_count again;
                divide(q, r.taken, again);
                EXPECT_EQ(mpz_cmp(q.get(), want.get()), 0) << where << ", " << r.what;
                EXPECT_EQ(made.size(), r.made_again) << where << ", " << r.what;
                EXPECT_NEAR(static_cast<double>(again.done.load()), 1e6, 5e4) << where << ", " << r.what;
            }
            for (std::size_t i = 0; i < states.size(); ++i) {
                big_int q;
                work_count again;
                big_quotient_remainder(q.get(), states[i], 6, work_meter(&again, 1e6));
                EXPECT_EQ(mpz_cmp(q.get(), want.get()), 0) << where << ", the remainder after " << i << " parts";
                EXPECT_NEAR(static_cast<double>(again.done.load()), states[i].starts.empty() ? 2e5 : 3e5, 1.5e4)
                    << where;
            }
            big_int q;
            work_count last;
            big_quotient_corrected(q.get(), left, 6, work_meter(&last, 1e6));
            EXPECT_EQ(mpz_cmp(q.get(), want.get()), 0) << where << ", the correction";
            EXPECT_NEAR(static_cast<double>(last.done.load()), 2e5, 1e4) << where;
        }
    }
    gmp_randclear(rs);
}

}  // namespace
