// Binary splitting against the series loop: the same places and the same last
// divisor, and its own pieces.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <vector>

#include "series/factorials.h"
#include "series/run_series.h"
#include "tests/support/child_process.h"
#include "tests/support/fixtures.h"

namespace {

TEST(run_series, same_places_and_last_divisor_as_the_series_loop) {
    // Small counts, counts around limb boundaries, around the pieces converted limb by
    // limb (256 limbs), around powers of two of limbs, and larger ones.
    std::vector<std::uint32_t> counts = {1, 2, 8, 9, 10, 11, 17, 18, 19, 100, 1000};
    for (std::uint32_t limbs : {256u, 257u, 512u, 513u, 4096u, 4097u}) {
        std::uint32_t d = (limbs - 5) * 9;
        counts.insert(counts.end(), {d - 1, d, d + 1});
    }
    counts.insert(counts.end(), {123457, 200000});
    temp_folder dir;
    for (std::uint32_t digits : counts) {
        const std::string d = std::to_string(digits);
        // With a suspend file the series loop runs; without one, binary splitting.
        child_result split = run_digit_churn({"-d", d, "-f", "raw", "-e", "no"});
        child_result series = run_digit_churn({"-d", d, "-f", "raw", "-e", "no", "-r", dir.path("s.sav")});
        ASSERT_EQ(split.status, 0) << digits;
        ASSERT_EQ(series.status, 0) << digits;
        EXPECT_TRUE(split.out == series.out) << digits << " places differ";
        EXPECT_EQ(reported_k(split.err), reported_k(series.err)) << digits;
        EXPECT_NE(reported_k(split.err), 0u);
    }
}

TEST(run_series, a_million_places_agree_with_an_independent_source) {
    // One CPU divides by GMP; more take the threaded products and the reciprocal.
    for (unsigned cpus : {1u, 2u, 0u}) {
        child_result r = run_on_cpus(cpus, {"-d", "1000000", "-f", "raw", "-e", "no"});
        ASSERT_EQ(r.status, 0) << cpus << " CPUs";
        EXPECT_TRUE(r.out == e_digits(1000000) + "\n") << cpus << " CPUs";
        EXPECT_EQ(reported_k(r.err), 205033u) << cpus << " CPUs";
        const std::string bar = "--------20--------40--------60--------80-------100 [%]\n" + std::string(50, '#');
        EXPECT_TRUE(r.err.starts_with(sjis("計算中...\n") + bar + "\n")) << "a full bar, once";
    }
}

TEST(run_series, last_divisor_estimates) {
    // The smallest k with k! > 10^n: 10^63 lies between 49! and 50!.
    struct row {
        std::uint64_t n, k;
    };
    for (row r : {row{63, 50}, row{153, 98}, row{1053, 470}, row{1, 4}, row{2, 5}})
        EXPECT_EQ(estimate_last_divisor(r.n), r.k) << r.n;
}

TEST(run_series, leading_limbs_settle_only_away_from_a_carry) {
    struct row {
        std::vector<limb> sum;
        std::uint64_t below, above;
        bool settled;
    };
    const row rows[] = {
        {{7, 1, 0, 0, 0, 0, 5}, 5, 1, true},
        {{7, 1, 0, 0, 0, 0, 5}, 6, 1, false},          // a borrow could reach limb 1
        {{7, 1, 0, 0, 0, 1, 0}, 999999999, 1, true},  // 10^9 units in the guard
        {{7, 1, 0, 0, 1, 0, 0}, 999999999999999999u, 1, true},
        {{7, 1, 999999999, 999999999, 999999999, 999999999, 999999998}, 5, 1, true},
        {{7, 1, 999999999, 999999999, 999999999, 999999999, 999999999}, 5, 1, false},
        {{7, 1, 999999999, 999999999, 999999999, 999999999, 999999990}, 5, 10, false},
    };
    for (const row& r : rows) EXPECT_EQ(leading_limbs_settled(r.sum, 2, r.below, r.above), r.settled);
}

child_result run_limited(std::vector<std::string> args, rlim_t bytes) {
    child_launch launch;
    launch.args = std::move(args);
    launch.in_child = [bytes] {
        rlimit lim{bytes, bytes};
        setrlimit(RLIMIT_AS, &lim);
    };
    return run_child(launch);
}

TEST(run_series, exhausted_memory_is_reported_not_an_abort) {
#if defined(DIGIT_CHURN_SANITIZED)
    GTEST_SKIP() << "the sanitizers need more address space than the limit leaves";
#endif
    const std::string message = sjis("メモリの確保に失敗しました。\n");
    // Enough for the limb arrays, not for the big numbers.
    child_result big = run_limited({"-d", "50000000", "-o", "/dev/null"}, 256u << 20);
    EXPECT_EQ(big.signal, 0);
    EXPECT_EQ(big.status, 1);
    EXPECT_TRUE(big.err.ends_with(message));
    // Not even the limb arrays.
    child_result arrays = run_limited({"-d", "4294967287"}, 512u << 20);
    EXPECT_EQ(arrays.status, 1);
    EXPECT_EQ(arrays.err, message);
}

}  // namespace
