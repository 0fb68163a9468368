// suspend_image -- a small byte-level writer and reader of the suspend file.
#include "tests/support/suspend_image.h"

#include <gtest/gtest.h>

#include "series/add_term.h"
#include "series/divide_term.h"
#include "base/limb.h"
#include "tests/support/fixtures.h"

namespace {

// Shifting out the low byte first fixes little-endian order whatever the host's: the value 0x0102
// in 4 bytes is appended as 02 01 00 00.
void put(std::string& s, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::uint64_t get(const std::string& s, std::size_t at, int bytes) {
    std::uint64_t v = 0;
    // The unsigned char cast keeps a byte of 0x80 or more from sign-extending over the bytes
    // already gathered. Nothing here checks bounds; parse_image tests the size first.
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

}  // namespace

std::string suspend_image(const image_fields& f) {
    std::string s;
    put(s, f.digits, 4);
    put(s, f.format, 4);
    put(s, f.lead, 4);
    put(s, f.elapsed_ms, 8);
    put(s, f.k, 4);
    for (auto l : f.sum) put(s, l, 4);
    for (auto l : f.term) put(s, l, 4);
    return s + f.tail;
}

bool parse_image(const std::string& b, image_fields& f) {
    if (b.size() < 24) return false;
    f.digits = static_cast<std::uint32_t>(get(b, 0, 4));
    f.format = static_cast<std::uint32_t>(get(b, 4, 4));
    f.lead = static_cast<std::uint32_t>(get(b, 8, 4));
    f.elapsed_ms = get(b, 12, 8);
    f.k = static_cast<std::uint32_t>(get(b, 20, 4));
    // Nine places to a limb, rounded up, plus five more limbs: 1000 places give 1008 / 9 + 5 =
    // 117. Widening first keeps a count near 2^32 from wrapping.
    std::size_t count = (static_cast<std::size_t>(f.digits) + 8) / 9 + 5;
    // Tested before the resizes, so a wrong digit count cannot ask for gigabytes. The header
    // fields of f are already overwritten by then.
    if (b.size() < 24 + 8 * count) return false;
    f.tail = b.substr(24 + 8 * count);
    f.sum.resize(count);
    f.term.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        f.sum[i] = static_cast<std::uint32_t>(get(b, 24 + 4 * i, 4));
        f.term[i] = static_cast<std::uint32_t>(get(b, 24 + 4 * (count + i), 4));
    }
    return true;
}

image_fields straight_state(std::uint32_t digits, std::uint64_t passes) {
    image_fields f;
    f.digits = digits;
    auto count = static_cast<std::size_t>(limb_count(digits));
    f.sum.assign(count, 0);
    f.term.assign(count, 0);
    // 1/2! as a fraction in base 10^9, which is why k starts at 2.
    f.term[0] = 500000000;
    f.k = 2;
    std::int32_t lead = 0;
    for (std::uint64_t p = 0; p < passes; ++p) {
        add_term(f.sum, f.term, lead);
        // Raised before the division, so p passes end at k = p + 2 with 1/k! in the term.
        ++f.k;
        lead = divide_term(f.term, f.k, lead);
    }
    return f;
}

std::string sum_digits(const std::vector<std::uint32_t>& sum, std::size_t n) {
    std::string s;
    for (auto l : sum) {
        std::string nine = std::to_string(l);
        // Restores the leading zeros to_string drops: 42 becomes 000000042. Limbs must be below
        // 10^9, or the subtraction wraps.
        s += std::string(9 - nine.size(), '0') + nine;
        if (s.size() >= n) break;
    }
    return s.substr(0, n);
}

void expect_sound_suspension(std::uint32_t digits, const std::string& file) {
    image_fields f;
    ASSERT_TRUE(parse_image(read_file(file), f)) << "size " << read_file(file).size();
    ASSERT_EQ(f.digits, digits);
    // Keeps k - 2 below from wrapping into billions of passes.
    ASSERT_GE(f.k, 2u);
    image_fields expected = straight_state(digits, f.k - 2);
    EXPECT_TRUE(f.sum == expected.sum) << "sum differs at k " << f.k;
    EXPECT_TRUE(f.term == expected.term) << "term differs at k " << f.k;
}
