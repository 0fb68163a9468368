// The reference kernels: limb_count, add_term, divide_term, and the loop they make.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "series/add_term.h"
#include "base/checks.h"
#include "series/divide_term.h"
#include "base/limb.h"
#include "tests/support/fixtures.h"

namespace {

// Larger than 999999999, the highest value a base 10^9 limb may hold, so it cannot pass for a
// computed limb.
constexpr limb sentinel = 0xDEADBEEF;

// The rows follow digits / 9 rounded up, plus five spare limbs: 10 places take two limbs of nine,
// giving 7, while 9 places still give 6.
TEST(limb_count, table) {
    struct row {
        std::uint32_t digits;
        std::int32_t count;
    };
    for (row r : {row{0, 5}, row{1, 6}, row{9, 6}, row{10, 7}, row{100, 17}, row{1000, 117},
                  row{max_digits, 477218588 + 5}})
        EXPECT_EQ(limb_count(r.digits), r.count) << r.digits;
}

TEST(limb_count, refuses_counts_that_overflow) {
    EXPECT_THROW((void)limb_count(max_digits + 1), assertion_failure);
}

// Lead index 4 limits where the term is added, not where the carry goes: 5 + 999999995 leaves 0
// and carries 1, which turns limbs 3, 2 and 1 to 0 and ends as 7 + 1 = 8.
TEST(add_term, carry_runs_past_lead_index_until_absorbed) {
    std::vector<limb> sum = {7, 999999999, 999999999, 999999999, 5};
    std::vector<limb> term = {0, 0, 0, 0, 999999995};
    add_term(sum, term, 4);
    EXPECT_EQ(sum, (std::vector<limb>{8, 0, 0, 0, 0}));
}

// The sum is a pure fraction with no limb for whole units, so it wraps to zero when the carry
// leaves index 0.
TEST(add_term, carry_out_of_the_first_limb_is_dropped) {
    std::vector<limb> sum = {999999999, 999999999};
    std::vector<limb> term = {0, 1};
    add_term(sum, term, 1);
    EXPECT_EQ(sum, (std::vector<limb>{0, 0}));
}

// From the right: 600000000 + 400000000 leaves 0 carry 1, the middle pair plus that carry leaves 1
// carry 1, and 1 + 2 + 1 = 4.
TEST(add_term, adds_every_limb_of_a_full_term) {
    std::vector<limb> sum = {1, 500000000, 600000000};
    std::vector<limb> term = {2, 500000000, 400000000};
    add_term(sum, term, 0);
    EXPECT_EQ(sum, (std::vector<limb>{4, 1, 0}));
}

TEST(divide_term, lead_at_or_past_count_returns_count_untouched) {
    std::vector<limb> term = {sentinel, sentinel, sentinel};
    EXPECT_EQ(divide_term(term, 7, 3), 3);
    EXPECT_EQ(divide_term(term, 7, 9), 3);
    EXPECT_EQ(term, (std::vector<limb>{sentinel, sentinel, sentinel}));
}

// A result equal to the limb count means that nothing nonzero is left, which is the condition
// run_to_end stops on.
TEST(divide_term, zero_term_stays_zero_and_reports_count) {
    std::vector<limb> term(6, 0);
    EXPECT_EQ(divide_term(term, 12345, 2), 6);
    EXPECT_EQ(term, std::vector<limb>(6, 0));
}

TEST(divide_term, zero_divisor_is_a_broken_precondition) {
    std::vector<limb> term = {1, 2};
    EXPECT_THROW((void)divide_term(term, 0, 0), assertion_failure);
}

// Multiplies the quotient back (a different operation from the division under test):
// the original minus quotient * divisor, in units of the last limb, lies in [0, divisor).
void expect_truncated_quotient(const std::vector<limb>& original, const std::vector<limb>& q,
                               std::uint32_t divisor) {
    std::vector<unsigned __int128> back(q.size());
    unsigned __int128 carry = 0;
    // Goes from the last limb to the first, since carries move towards the more significant end.
    for (std::size_t i = q.size(); i-- > 0;) {
        unsigned __int128 v = static_cast<unsigned __int128>(q[i]) * divisor + carry;
        back[i] = v % limb_base;
        carry = v / limb_base;
    }
    ASSERT_EQ(carry, 0u) << "quotient times divisor overflows the fraction";
    // difference = original - back, as a number with the last limb as unit
    __int128 diff = 0;
    for (std::size_t i = 0; i < q.size(); ++i) {
        diff = diff * limb_base + static_cast<__int128>(original[i]) - static_cast<__int128>(back[i]);
        // A correct quotient keeps the running difference small at every limb. Stopping on a
        // larger one also keeps the next multiplication by limb_base within 128 bits, which 41
        // limbs would otherwise overflow.
        ASSERT_LT(diff, static_cast<__int128>(divisor) * 2) << "at limb " << i;
        ASSERT_GT(diff, -static_cast<__int128>(divisor) * 2) << "at limb " << i;
    }
    EXPECT_GE(diff, 0);
    EXPECT_LT(diff, static_cast<__int128>(divisor));
}

TEST(divide_term, quotients_multiply_back_for_a_table_of_divisors) {
    std::mt19937 rng(17);
    // The divisors lie on both sides of limb_base and reach the 32-bit maximum, so remainders
    // larger than a limb occur too.
    for (std::uint32_t divisor : {2u, 3u, 10u, 999999999u, 1000000000u, 1000000001u, 0xFFFFFFFFu}) {
        for (std::size_t count : {1u, 2u, 7u, 40u}) {
            std::vector<limb> term(count + 1);
            for (auto& l : term) l = rng() % limb_base;
            term[0] = 0;
            term.back() = 999999999;
            term[count / 2] = 0;
            std::vector<limb> original = term;
            std::int32_t lead = divide_term(term, divisor, 0);
            expect_truncated_quotient(original, term, divisor);
            // Stays at the size when the whole quotient is zero, as for {0, 999999999} divided by
            // 0xFFFFFFFF, where the expected lead is 2.
            std::int32_t first = static_cast<std::int32_t>(term.size());
            for (std::size_t i = 0; i < term.size(); ++i) {
                if (term[i] != 0) {
                    first = static_cast<std::int32_t>(i);
                    break;
                }
            }
            EXPECT_EQ(lead, first) << "divisor " << divisor << " count " << count;
        }
    }
}

// State of the summation: k is the divisor last applied, so term holds 1/k! truncated to the
// limbs. It starts at 2 to match the first term, 1/2!.
struct straight_run {
    std::vector<limb> sum, term;
    std::uint32_t k = 2;
};

// Sums 1/2! + 1/3! + ... by adding the term, then dividing it by the next k. The terms 1/0! and
// 1/1! are left out, so sum holds e - 2, the places after the point. The lead returned by one
// division lets the next round pass over leading zero limbs.
straight_run run_to_end(std::uint32_t digits) {
    straight_run r;
    auto count = static_cast<std::size_t>(limb_count(digits));
    r.sum.assign(count, 0);
    r.term.assign(count, 0);
    r.term[0] = 500000000;
    std::int32_t lead = 0;
    do {
        add_term(r.sum, r.term, lead);
        ++r.k;
        lead = divide_term(r.term, r.k, lead);
    } while (lead < static_cast<std::int32_t>(count));
    return r;
}

// Pads a limb to nine characters, since to_string drops leading zeros and later places would
// shift: 28182845 must give 028182845. The cut to n removes the spare limbs, whose last places
// carry truncation error.
std::string decimal_places(const std::vector<limb>& v, std::size_t n) {
    std::string s;
    for (limb l : v) {
        std::string nine = std::to_string(l);
        s += std::string(9 - nine.size(), '0') + nine;
    }
    return s.substr(0, n);
}

// Ten digits use 7 limbs, or 63 places. 1/49! is about 1.6e-63 and still registers, while 1/50! is
// about 3.3e-65 and truncates to zero, ending the loop at k = 50.
TEST(series_loop, ten_digits_end_at_k_50_with_the_known_limbs) {
    straight_run r = run_to_end(10);
    EXPECT_EQ(r.k, 50u);
    EXPECT_EQ(r.sum[0], 718281828u);
    EXPECT_EQ(r.sum[1], 459045235u);
}

TEST(series_loop, last_divisor_and_digits_for_larger_counts) {
    struct row {
        std::uint32_t digits, k;
    };
    for (row r : {row{100, 98}, row{1000, 470}}) {
        straight_run run = run_to_end(r.digits);
        EXPECT_EQ(run.k, r.k);
        EXPECT_EQ(decimal_places(run.sum, r.digits), e_digits(r.digits));
    }
}

}  // namespace
