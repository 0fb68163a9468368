// The production loop against the straight one: the same sum, term, k and leading limb
// at every point where the loop may stop, on one thread and on several.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "series/add_term.h"
#include "series/divide_term.h"
#include "series/series_engine.h"

namespace {

series_state fresh(std::uint32_t digits) {
    series_state s;
    EXPECT_TRUE(allocate_limbs(s, limb_count(digits)));
    set_fresh_start(s);
    return s;
}

void straight_pass(series_state& s) {
    add_term(s.sum_limbs(), s.term_limbs(), s.lead_index);
    ++s.k;
    s.lead_index = divide_term(s.term_limbs(), s.k, s.lead_index);
}

bool same_limbs(std::span<limb> a, std::span<limb> b) { return std::equal(a.begin(), a.end(), b.begin()); }

// Advances the engine's state through the stops in `chunks` (pass counts between stops,
// cycled), comparing with the straight loop at each stop and at the end.
void expect_identical_run(std::uint32_t digits, unsigned threads, const std::vector<std::uint64_t>& chunks) {
    series_state fast = fresh(digits), ref = fresh(digits);
    series_engine engine(fast, threads);
    std::size_t c = 0;
    std::uint64_t passes = 0;
    while (fast.lead_index < fast.count || passes == 0) {
        std::uint64_t want = chunks[c++ % chunks.size()];
        std::uint64_t made = 0;
        while (made < want && (fast.lead_index < fast.count || passes + made == 0)) {
            std::uint64_t n = engine.advance(want - made);
            ASSERT_GE(n, 1u);
            made += n;
        }
        passes += made;
        for (std::uint64_t p = 0; p < made; ++p) straight_pass(ref);
        engine.normalize();
        ASSERT_EQ(fast.k, ref.k) << digits << " digits, after " << passes << " passes";
        ASSERT_EQ(fast.lead_index, ref.lead_index) << digits << " digits, k " << ref.k;
        ASSERT_TRUE(same_limbs(fast.term_limbs(), ref.term_limbs())) << digits << " digits, k " << ref.k;
        ASSERT_TRUE(same_limbs(fast.sum_limbs(), ref.sum_limbs())) << digits << " digits, k " << ref.k;
    }
    EXPECT_EQ(fast.lead_index, fast.count);
}

TEST(series_engine, identical_to_the_straight_loop_on_one_thread) {
    // Counts below the wave depth, around it, and larger; stops at odd places.
    for (std::uint32_t digits : {1u, 9u, 10u, 45u, 63u, 64u, 100u, 144u, 1000u, 12345u}) {
        expect_identical_run(digits, 1, {1, 7, 8, 9, 64, 3, 1000, 2});
    }
}

TEST(series_engine, identical_to_the_straight_loop_with_threads) {
    const std::uint32_t block = series_engine::min_block_limbs;
    const std::uint32_t two_blocks = (2 * block - 5) * 9;  // exactly two blocks' limbs
    for (unsigned threads : {2u, 3u, 8u}) {
        for (std::uint32_t digits : {two_blocks - 9, two_blocks, two_blocks + 1, 123457u}) {
            expect_identical_run(digits, threads, {2000, 17, 5000, 333});
        }
    }
}

TEST(series_engine, stops_on_request_at_a_pass_shared_by_every_block) {
    series_state fast = fresh(123457), ref = fresh(123457);
    series_engine engine(fast, 4);
    engine.start(~std::uint64_t{0});
    engine.request_stop();
    std::uint64_t made = engine.finish();
    EXPECT_GE(made, 1u) << "a stopped run still makes its first batch";
    engine.normalize();
    for (std::uint64_t p = 0; p < made; ++p) straight_pass(ref);
    EXPECT_EQ(fast.k, ref.k);
    EXPECT_TRUE(same_limbs(fast.term_limbs(), ref.term_limbs()));
    EXPECT_TRUE(same_limbs(fast.sum_limbs(), ref.sum_limbs()));
}

TEST(series_engine, a_zero_term_makes_one_pass) {
    series_state s = fresh(1000);
    std::fill(s.term.get(), s.term.get() + s.count, 0);
    s.k = 470;
    series_engine engine(s, 4);
    EXPECT_EQ(engine.advance(1000), 1u);
    EXPECT_EQ(s.k, 471u);
    EXPECT_EQ(s.lead_index, s.count);
}

TEST(sum_normalize, carries_lazy_limbs_upward) {
    std::vector<limb> sum = {5, 999999999, 1000000007, 2000000001};
    sum_normalize(sum);
    EXPECT_EQ(sum, (std::vector<limb>{6, 0, 9, 1}));
}

}  // namespace
