// The option parser: scanf-"%u" counts, the option table, the errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/options.h"
#include "base/limb.h"

namespace {

// Runs tables of strings through parse_count and whole command lines through parse_options, then
// checks the returned status and the fields left behind. The parse helper turns a list of strings
// into the argc and argv pair the parser takes. Every command line gets a fresh run_options, so
// fields no option touched still show their defaults.
TEST(parse_count, reads_like_scanf_u_but_refuses_wrapping_magnitudes) {
    struct row {
        const char* in;
        bool ok;
        std::uint32_t value;
    };
    // A minus sign negates modulo 2^32, so "-4294967295" gives 4294967296 - 4294967295 = 1. The
    // limit applies to the magnitude first, which is why "-4294967296" is refused rather than read
    // as 0.
    const row rows[] = {
        {"1000", true, 1000},
        {"12abc", true, 12},
        {"  \t\n42", true, 42},
        {"+7", true, 7},
        {"007", true, 7},
        {"0x10", true, 0},
        {"-1", true, 4294967295u},
        {"-4294967295", true, 1},
        {"4294967295", true, 4294967295u},
        {"4294967296", false, 0},
        {"99999999999999999999999", false, 0},
        {"-4294967296", false, 0},
        {"abc", false, 0},
        {"", false, 0},
        {"   ", false, 0},
        {"-", false, 0},
        {"+-3", false, 0},
        {"- 3", false, 0},
    };
    for (const row& r : rows) {
        std::uint32_t v = 0;
        EXPECT_EQ(parse_count(r.in, v), r.ok) << '"' << r.in << '"';
        if (r.ok) {
            EXPECT_EQ(v, r.value) << '"' << r.in << '"';
        }
    }
}

// argv only borrows the characters held by args, which lives until the parser has returned. No
// null pointer ends the array, so the count alone marks its end.
run_status parse(std::vector<std::string> args, run_options& o) {
    std::vector<const char*> argv = {"digit_churn"};
    for (auto& a : args) argv.push_back(a.c_str());
    return parse_options(static_cast<int>(argv.size()), argv.data(), o);
}

TEST(parse_options, accepted_command_lines) {
    run_options o;
    // The "-d" after "-o" is a file name, so only the first and last "-d" set the count, and the
    // later one wins.
    ASSERT_EQ(parse({"-d", "100", "-r", "s.sav", "-o", "-d", "-f", "text2", "-e", "no", "-d",
                     "200"},
                    o),
              run_status::ok);
    EXPECT_EQ(o.digits, 200u);
    EXPECT_EQ(o.resume_path, "s.sav");
    EXPECT_EQ(o.output_path, "-d");
    EXPECT_EQ(o.format, 1u);
    EXPECT_EQ(o.lead, 0u);

    struct row {
        const char* format;
        std::uint32_t code;
    };
    for (row r : {row{"text", 0}, row{"text2", 1}, row{"raw", 2}, row{"binary", 3}}) {
        run_options f;
        ASSERT_EQ(parse({"-f", r.format}, f), run_status::ok);
        EXPECT_EQ(f.format, r.code);
        EXPECT_EQ(f.lead, 1u);
        EXPECT_EQ(f.digits, 0u);
    }
}

TEST(parse_options, refused_command_lines) {
    // The last row shows that a good value does not make up for an earlier bad one.
    const std::vector<std::vector<std::string>> rows = {
        {},
        {"-d"},
        {"-d", "100", "-o"},
        {"-d", "abc"},
        {"-d", "4294967296"},
        {"-d", "-1"},
        {"-d", "-8"},
        {"-d", std::to_string(max_digits + 1)},
        {"-f", "TEXT"},
        {"-e", "Yes"},
        {"-q", "-d", "100"},
        {"-d", "100", "-q"},
        {"-d", "100", "extra"},
        {"-d", "abc", "-d", "100"},
    };
    for (const auto& args : rows) {
        run_options o;
        std::string shown;
        for (const auto& a : args) shown += a + ' ';
        EXPECT_EQ(parse(args, o), run_status::usage) << shown;
    }
}

TEST(parse_options, largest_accepted_count) {
    run_options o;
    ASSERT_EQ(parse({"-d", std::to_string(max_digits)}, o), run_status::ok);
    EXPECT_EQ(o.digits, 4294967287u);
}

}  // namespace
