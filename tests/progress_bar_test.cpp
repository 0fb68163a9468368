// The 50-mark bar: marks follow value * 50 / scale, never more than 50, never back.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "output/progress_bar.h"
#include "platform/tick.h"

namespace {

const std::string scale_line = "--------20--------40--------60--------80-------100 [%]\n";

std::string marks_after(std::uint32_t scale, const std::vector<std::uint64_t>& values) {
    testing::internal::CaptureStderr();
    progress_start(scale);
    for (auto v : values) progress_step(v);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.substr(0, scale_line.size()), scale_line);
    return out.substr(scale_line.size());
}

TEST(progress_bar, scale_line_is_55_bytes) { EXPECT_EQ(scale_line.size(), 55u); }

TEST(progress_bar, marks_for_a_table_of_steps) {
    struct row {
        std::uint32_t scale;
        std::vector<std::uint64_t> values;
        std::size_t marks;
    };
    const row rows[] = {
        {100, {0, 1}, 0},
        {100, {0, 1, 2}, 1},
        {100, {0, 1, 2, 3}, 1},
        {100, {0, 1, 2, 3, 4}, 2},
        {100, {100}, 50},
        {100, {10, 5, 3}, 5},           // never taken back
        {100, {1000000}, 50},           // beyond the scale
        {50000000, {45000000}, 45},     // large scales
        {4294967287u, {4294967287u}, 50},
        {7, {1, 2, 3, 4, 5, 6, 7}, 50},
        {0, {0, 5}, 0},                 // a zero scale is never divided by
    };
    for (const row& r : rows)
        EXPECT_EQ(marks_after(r.scale, r.values), std::string(r.marks, '#')) << r.scale;
}

TEST(progress_bar, a_continuation_leaves_a_bar_off_the_terminal_as_it_is) {
    // Standard error captured into a file: no foreground to come back to.
    testing::internal::CaptureStderr();
    progress_start(100);
    progress_step(20);
    tick_continued();  // as a handler of SIGCONT calls it
    progress_step(100);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), scale_line + std::string(50, '#'));
}

TEST(progress_bar, next_value_is_the_first_that_adds_a_mark) {
    for (std::uint32_t scale : {1u, 3u, 49u, 50u, 51u, 117u, 1000u, 4294967287u}) {
        testing::internal::CaptureStderr();
        progress_start(scale);
        std::size_t marks = 0;
        while (true) {
            std::uint64_t v = progress_next_value();
            if (v == UINT64_MAX) break;
            ASSERT_LE(v, scale);
            // Just below it, nothing; at it, the next mark.
            if (v > 0) {
                EXPECT_LT((v - 1) * 50 / scale, marks + 1);
            }
            EXPECT_GE(v * 50 / scale, marks + 1);
            progress_step(v);
            marks = std::min<std::uint64_t>(50, v * 50 / scale);
        }
        std::string out = testing::internal::GetCapturedStderr();
        EXPECT_EQ(marks, 50u);
        EXPECT_EQ(out, scale_line + std::string(50, '#'));
    }
}

}  // namespace
