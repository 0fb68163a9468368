// The exact engine against the straight loop (add_term, then divide_term by the next k):
// fresh starts and arbitrary states, single passes and long steps, on one thread and
// on several. Limbs go to and from integers here through decimal strings, not through
// the program's own conversion.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "series/add_term.h"
#include "series/divide_term.h"
#include "series/exact_engine.h"
#include "series/series_state.h"

namespace {

void to_big(const std::vector<limb>& limbs, big_int& x) {
    std::string text;
    char buf[16];
    for (limb v : limbs) {
        std::snprintf(buf, sizeof buf, "%09u", v);
        text += buf;
    }
    mpz_set_str(x.get(), text.c_str(), 10);
}

std::vector<limb> to_limbs(const big_int& x, std::size_t count) {
    std::vector<char> buf(mpz_sizeinbase(x.get(), 10) + 2);
    mpz_get_str(buf.data(), 10, x.get());
    std::string text(buf.data());
    text.insert(0, 9 * count - text.size(), '0');
    std::vector<limb> limbs(count);
    for (std::size_t i = 0; i < count; ++i) limbs[i] = static_cast<limb>(std::stoul(text.substr(9 * i, 9)));
    return limbs;
}

struct plain_state {
    std::vector<limb> sum, term;
    std::uint64_t k;
    std::int32_t lead = 0;
};

// Passes of the straight loop until k reaches k1; false if the term vanished before.
bool straight_to(plain_state& s, std::uint64_t k1) {
    while (s.k < k1) {
        if (s.lead >= static_cast<std::int32_t>(s.term.size())) return false;
        add_term(s.sum, s.term, s.lead);
        ++s.k;
        s.lead = divide_term(s.term, static_cast<std::uint32_t>(s.k), s.lead);
    }
    return true;
}

struct engine_run {
    big_int modulus;
    exact_state x;
    advance_job job;
    std::size_t count;

    engine_run(const plain_state& s, unsigned threads) : count(s.sum.size()) {
        mpz_ui_pow_ui(modulus.get(), 10, 9 * count);
        to_big(s.sum, x.sum);
        to_big(s.term, x.term);
        x.k = s.k;
        job.modulus = &modulus;
        job.threads = threads;
    }
};

void expect_same(const engine_run& e, const plain_state& s, const std::string& where) {
    ASSERT_EQ(e.x.k, s.k) << where;
    ASSERT_EQ(to_limbs(e.x.term, e.count), s.term) << where;
    ASSERT_EQ(to_limbs(e.x.sum, e.count), s.sum) << where;
}

plain_state fresh(std::uint32_t digits) {
    plain_state s{std::vector<limb>(static_cast<std::size_t>(limb_count(digits))),
                  std::vector<limb>(static_cast<std::size_t>(limb_count(digits))), 2};
    s.term[0] = limb_base / 2;
    return s;
}

// The two descents: by fractions wherever a step has more than one leaf, and exact.
constexpr std::size_t descents[] = {0, ~std::size_t{0}};

std::string descent_name(std::size_t fraction_bits) {
    return fraction_bits == 0 ? ", by fractions" : ", exact descent";
}

// Steps of the given lengths (cycled) from the state to the loop's last pass, each
// compared with the straight loop; the last step's end comes from the estimate.
void expect_steps_match(plain_state s, const std::vector<std::uint64_t>& steps, unsigned threads,
                        const std::string& what, std::size_t fraction_bits) {
    engine_run e(s, threads);
    e.job.fraction_bits = fraction_bits;
    std::size_t i = 0;
    for (;;) {
        const std::uint64_t last = estimate_last_pass(e.x.term, e.x.k);
        std::uint64_t k1 = std::min(last, e.x.k + steps[i++ % steps.size()]);
        advance_result r = advance_state(e.x, k1, e.job);
        if (r == advance_result::overshot) {
            ASSERT_EQ(k1, last) << what << ": only the estimated last pass may overshoot";
            continue;
        }
        ASSERT_TRUE(straight_to(s, k1)) << what << ": stepped past the loop's end to " << k1;
        expect_same(e, s, what + descent_name(fraction_bits) + ", k " + std::to_string(k1));
        if (mpz_sgn(e.x.term.get()) == 0) break;
    }
    // The loop ends at the first pass that leaves the term zero.
    EXPECT_EQ(s.lead, static_cast<std::int32_t>(s.term.size())) << what;
}

TEST(exact_engine, fresh_starts_match_the_straight_loop_at_every_step_end) {
    const std::vector<std::vector<std::uint64_t>> step_tables = {
        {1}, {2, 1, 17}, {15, 16, 17, 33}, {100, 1, 999}, {1u << 30}};
    for (std::uint32_t digits : {1u, 9u, 10u, 100u, 1000u, 4321u}) {
        for (const auto& steps : step_tables) {
            for (std::size_t descent : descents)
                expect_steps_match(fresh(digits), steps, 1, std::to_string(digits) + " digits", descent);
        }
    }
}

TEST(exact_engine, arbitrary_states_match_the_straight_loop) {
    // Any sum, any term, k anywhere, as a damaged but accepted suspend file may hold.
    std::mt19937_64 rnd(11);
    for (int trial = 0; trial < 60; ++trial) {
        const std::size_t count = 1 + rnd() % 40;
        plain_state s{std::vector<limb>(count), std::vector<limb>(count), 0};
        for (std::size_t i = 0; i < count; ++i) {
            s.sum[i] = static_cast<limb>(rnd() % limb_base);
            s.term[i] = trial % 7 == 0 ? limb_base - 1 : static_cast<limb>(rnd() % limb_base);
        }
        if (trial % 5 == 1) std::fill(s.term.begin(), s.term.end() - 1, 0);  // a short term
        if (trial % 11 == 3) std::fill(s.term.begin(), s.term.end(), 0);     // saved at the end
        const std::uint64_t ks[] = {0, 1, 2, 3, 1000, 123456789, 4000000000u};
        s.k = ks[trial % 7];
        for (std::size_t descent : descents)
            expect_steps_match(s, {1, 5, 40}, 1 + trial % 3, "trial " + std::to_string(trial), descent);
    }
}

TEST(exact_engine, threads_give_the_same_state) {
    for (unsigned threads : {2u, 3u, 8u}) {
        for (std::size_t descent : descents)
            expect_steps_match(fresh(30000), {2000, 3500}, threads, std::to_string(threads) + " threads", descent);
    }
}

TEST(exact_engine, subtrees_built_again_in_the_descent_give_the_same_state) {
    for (std::size_t prune : {64u, 1000u, 20000u}) {
        for (unsigned threads : {1u, 4u}) {
            for (std::size_t descent : descents) {
                plain_state s = fresh(20000);
                engine_run e(s, threads);
                e.job.prune_bits = prune;
                e.job.fraction_prune_bits = prune;
                e.job.fraction_bits = descent;
                for (std::uint64_t k1 : {1000u, 1001u, 3000u}) {
                    ASSERT_EQ(advance_state(e.x, k1, e.job), advance_result::advanced);
                    ASSERT_TRUE(straight_to(s, k1));
                    expect_same(e, s,
                                "pruned below " + std::to_string(prune) + " bits" + descent_name(descent) +
                                    ", k " + std::to_string(k1));
                }
            }
        }
    }
}

TEST(exact_engine, fractions_too_near_a_whole_number_are_settled_exactly) {
    // A term that the product of the step's divisors from the first to j divides makes
    // the fraction at j zero; within the first leaf (j of 5, 9) the descent by fractions
    // takes it exactly, past it (j of 40, 120, 199) the step falls back to the exact
    // descent, and at the step's last divisor (200) no fraction is left at all. All
    // must give the loop's state.
    for (std::uint64_t j : {5u, 9u, 40u, 120u, 199u, 200u}) {
        for (unsigned threads : {1u, 4u}) {
            plain_state s = fresh(4000);
            s.k = 2;
            big_int t, p;
            mpz_set_ui(p.get(), 1);
            for (std::uint64_t i = 3; i <= j; ++i) mpz_mul_ui(p.get(), p.get(), i);
            mpz_ui_pow_ui(t.get(), 10, 9 * s.term.size() - 20);
            mpz_tdiv_q(t.get(), t.get(), p.get());
            mpz_add_ui(t.get(), t.get(), 12345);
            mpz_mul(t.get(), t.get(), p.get());
            s.term = to_limbs(t, s.term.size());
            engine_run e(s, threads);
            e.job.fraction_bits = 0;
            for (std::uint64_t k1 : {201u, 202u, 450u}) {
                ASSERT_EQ(advance_state(e.x, k1, e.job), advance_result::advanced);
                ASSERT_TRUE(straight_to(s, k1));
                expect_same(e, s, "P(3, " + std::to_string(j) + ") divides the term, k " + std::to_string(k1));
            }
        }
    }
}

TEST(exact_engine, a_term_that_a_long_steps_product_divides_gives_the_exact_descents_state) {
    // The product of the step's divisors (over 2^20 bits, so divided on threads, from
    // below) divides the term: the quotient's low bits, B / P, are zero, and one unit
    // below them lies the next whole quotient, which the last divisor k1 divides, so
    // that one quotient too few gives another term. Against the exact descent, which
    // the tests above hold to the loop.
    const std::size_t count = 60000;
    const std::uint64_t k1 = 80001;
    big_int modulus, p, t;
    mpz_ui_pow_ui(modulus.get(), 10, 9 * count);
    mpz_set_ui(p.get(), 1);
    for (std::uint64_t i = 3; i < k1; ++i) mpz_mul_ui(p.get(), p.get(), i);
    for (std::uint64_t x : {1u, 7u, 1000003u}) {
        mpz_tdiv_q(t.get(), modulus.get(), p.get());
        mpz_tdiv_q_ui(t.get(), t.get(), x * k1);
        mpz_mul_ui(t.get(), t.get(), k1);
        mpz_mul(t.get(), t.get(), p.get());
        exact_state want{big_int(), big_int(), 2};
        mpz_set(want.term.get(), t.get());
        mpz_set_ui(want.sum.get(), 123456789);
        exact_state got{big_int(), big_int(), 2};
        mpz_set(got.term.get(), want.term.get());
        mpz_set(got.sum.get(), want.sum.get());
        advance_job job{&modulus, 4, nullptr, {}};
        job.fraction_bits = ~std::size_t{0};
        ASSERT_EQ(advance_state(want, k1, job), advance_result::advanced);
        job.fraction_bits = 0;
        ASSERT_EQ(advance_state(got, k1, job), advance_result::advanced);
        EXPECT_EQ(mpz_cmp(got.term.get(), want.term.get()), 0) << x;
        EXPECT_EQ(mpz_cmp(got.sum.get(), want.sum.get()), 0) << x;
    }
}

// F(t0, a, b), the sum of floor(t0 / P(a, j)) over a <= j <= b, and the term after b,
// by the straight loop on whole integers.
void straight_growth(const big_int& t0, std::uint64_t a, std::uint64_t b, big_int& f, big_int& t) {
    mpz_set_ui(f.get(), 0);
    mpz_set(t.get(), t0.get());
    for (std::uint64_t j = a; j <= b; ++j) {
        mpz_tdiv_q_ui(t.get(), t.get(), j);
        mpz_add(f.get(), f.get(), t.get());
    }
}

TEST(exact_engine, an_estimated_step_brackets_the_loops_growth) {
    // The estimate leaves out the sum of the step's fractions, less than one for each
    // divisor, and lies at most one unit below: F in [f - below, f + 1]. A term that the
    // step's product divides has no fractions, and its estimate is F. The step made
    // exact after all (grow) gives F. Steps part-way and to the last pass; long products
    // are divided on threads.
    struct row {
        const char* what;
        std::size_t term_bits;
        std::uint64_t k0, passes;  // passes 0: to the last pass
        bool divisible;
        unsigned threads;
    };
    const row rows[] = {
        {"fresh-sized term, part-way", 20000, 2, 400, false, 1},
        {"fresh-sized term, to the end", 20000, 2, 0, false, 2},
        {"k far out, to the end", 30000, 4000000000u, 0, false, 1},
        {"divisible term", 20000, 100, 300, true, 1},
        {"divisible term, to the end", 20000, 100, 0, true, 3},
        {"long product on threads, to the end", 1200000, 1000000000u, 0, false, 4},
        {"long product on threads, divisible", 1200000, 1000000000u, 36000, true, 4},
    };
    gmp_randstate_t rnd;
    gmp_randinit_default(rnd);
    gmp_randseed_ui(rnd, 7);
    for (const row& r : rows) {
        big_int modulus, t0;
        mpz_urandomb(t0.get(), rnd, r.term_bits);
        mpz_setbit(t0.get(), r.term_bits - 1);
        mpz_ui_pow_ui(modulus.get(), 10, r.term_bits);  // above any term here
        const std::uint64_t last = estimate_last_pass(t0, r.k0);
        const std::uint64_t k1 = r.passes == 0 ? last : r.k0 + r.passes;
        ASSERT_LE(k1, last) << r.what;
        if (r.divisible) {
            big_int p;
            mpz_set_ui(p.get(), 1);
            for (std::uint64_t j = r.k0 + 1; j < k1; ++j) mpz_mul_ui(p.get(), p.get(), j);
            mpz_tdiv_q(t0.get(), t0.get(), p.get());
            mpz_mul(t0.get(), t0.get(), p.get());
        }
        big_int want_f, want_t;
        straight_growth(t0, r.k0 + 1, k1 - 1, want_f, want_t);
        mpz_tdiv_q_ui(want_t.get(), want_t.get(), k1);
        // The growth comes on top of what f holds: here, as in a run's steps, t0.
        mpz_add(want_f.get(), want_f.get(), t0.get());
        if (r.passes == 0) {
            ASSERT_EQ(mpz_sgn(want_t.get()), 0) << r.what << ": not the last pass";
        }

        advance_job job{&modulus, r.threads, nullptr, {}};
        job.fraction_bits = 0;
        for (bool exact_after_all : {false, true}) {
            split_step step;
            step.build(r.k0, k1, job, step_growth::estimated);
            ASSERT_EQ(step.growth(), step_growth::estimated) << r.what;
            big_int next, f;
            mpz_set(f.get(), t0.get());
            ASSERT_EQ(step.divide(t0, job, next), advance_result::advanced) << r.what;
            EXPECT_EQ(mpz_cmp(next.get(), want_t.get()), 0) << r.what;
            if (exact_after_all) {
                step.grow(job, next, f);
                EXPECT_EQ(mpz_cmp(f.get(), want_f.get()), 0) << r.what << ", made exact";
                continue;
            }
            const std::uint64_t below = step.estimate(job, next, f);
            EXPECT_EQ(below, r.divisible ? 0 : k1 - r.k0 - 1) << r.what;
            big_int lo, hi;
            mpz_sub_ui(lo.get(), f.get(), below);
            mpz_add_ui(hi.get(), f.get(), 1);
            EXPECT_GE(mpz_cmp(want_f.get(), lo.get()), 0) << r.what;
            EXPECT_LE(mpz_cmp(want_f.get(), hi.get()), 0) << r.what;
        }
    }
    gmp_randclear(rnd);
}

TEST(exact_engine, a_set_stop_flag_drops_the_step_and_leaves_the_state) {
    plain_state s = fresh(20000);
    engine_run e(s, 2);
    std::atomic<bool> stop{true};
    e.job.stop = &stop;
    EXPECT_THROW((void)advance_state(e.x, 3000, e.job), step_dropped);
    expect_same(e, s, "after the dropped step");
    stop = false;
    ASSERT_EQ(advance_state(e.x, 3000, e.job), advance_result::advanced);
    ASSERT_TRUE(straight_to(s, 3000));
    expect_same(e, s, "after the step made again");
}

TEST(exact_engine, estimated_last_pass_is_the_loops) {
    for (std::uint32_t digits : {1u, 10u, 100u, 1000u, 20000u}) {
        plain_state s = fresh(digits);
        big_int t;
        to_big(s.term, t);
        const std::uint64_t last = estimate_last_pass(t, 2);
        ASSERT_TRUE(straight_to(s, last - 1));
        EXPECT_LT(s.lead, static_cast<std::int32_t>(s.term.size())) << digits;
        ASSERT_TRUE(straight_to(s, last));
        EXPECT_EQ(s.lead, static_cast<std::int32_t>(s.term.size())) << digits;
    }
    big_int zero;
    EXPECT_EQ(estimate_last_pass(zero, 470), 471u);  // a resumed zero term: one more pass
}

}  // namespace
