// The run clock's accounting and the summary's time format.
#include <gtest/gtest.h>

#include "series/run_clock.h"
#include "tests/support/fixtures.h"

namespace {

// Feeds chosen counter readings to the clock and chosen times to the summary, so the results do
// not depend on real time.
TEST(run_clock, accounting_survives_a_wrap_of_the_counter) {
    series_state s;
    s.elapsed_ms = 1000;
    clock_start(s, 0xFFFFFF00u);
    // The difference is taken modulo 2^32: 0x100 minus 0xFFFFFF00 gives 0x200.
    clock_account(s, 0x00000100u);
    EXPECT_EQ(s.elapsed_ms, 1000u + 0x200u);
    EXPECT_EQ(s.clock_mark, 0x100u);
    // The mark has moved to this reading, so accounting it again adds nothing.
    clock_account(s, 0x00000100u);
    EXPECT_EQ(s.elapsed_ms, 1000u + 0x200u);
}

TEST(run_clock, time_format_table) {
    struct row {
        std::uint64_t ms;
        const char* line;
    };
    // Once a larger unit appears, the smaller ones are shown even when zero; only milliseconds are
    // padded.
    const row rows[] = {
        {0, "0秒000"},
        {7, "0秒007"},
        {59999, "59秒999"},
        {60000, "1分0秒000"},
        {3600000, "1時間0分0秒000"},
        {86400000, "1日0時間0分0秒000"},
        {86400000 + 3600000 + 60000 + 1000 + 1, "1日1時間1分1秒001"},
        {3 * 86400000ull + 23 * 3600000 + 59 * 60000 + 59999, "3日23時間59分59秒999"},
    };
    for (const row& r : rows) {
        std::string expected =
            sjis(std::string("\n計算終了\n計算した階乗の最大 : 470\n所要時間 : ") + r.line + "\n");
        EXPECT_EQ(summary_text(470, r.ms), expected) << r.ms;
    }
}

}  // namespace
