// The result writer's four layouts, byte for byte.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "output/result_writer.h"
#include "tests/support/fixtures.h"

namespace {

// A sum that holds the fixture's digits of e.
std::vector<limb> sum_with_e(std::uint32_t digits) {
    std::vector<limb> s(static_cast<std::size_t>(limb_count(digits)));
    // Nine digits beyond the asked count, one limb's worth, so that what follows the last place is
    // true digits of e and not padding. Above 99991 places only the asked count is taken.
    std::string d = e_digits(digits + 9 <= 100000 ? digits + 9 : digits);
    // Zeros fill the last limbs, so that the loop below finds nine characters for each limb;
    // substr past the end would throw.
    d.resize(s.size() * 9, '0');
    // Limb 0 holds the first nine places, 718281828, and limb 1 the next nine, 459045235. A group
    // that starts with zeros becomes a smaller number, so the writer has to restore them.
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<limb>(std::stoul(d.substr(i * 9, 9)));
    return s;
}

// What one write_result call left behind. The file member stays empty when no file name was given.
struct written {
    run_status status;
    std::string out, err, file;
};

// Calls write_result on a fresh sum and gathers its output. A null file_name is passed on as a
// null path, which sends the digits to standard output.
written write(std::uint32_t digits, std::uint32_t format, std::uint32_t lead,
              const char* file_name = nullptr, unsigned threads = 1) {
    // The folder and the result in it are removed on return, so the file is read into the returned
    // value before that.
    temp_folder dir;
    const result_settings o{digits, format, lead};
    const std::string path = file_name ? dir.path(file_name) : "";
    const std::vector<limb> s = sum_with_e(digits);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    run_status st = write_result(o, threads, file_name ? &path : nullptr, s);
    // Text still in the stdio buffer has to reach the captured descriptor before the capture is
    // read.
    std::fflush(stdout);
    written w{st, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr(), ""};
    if (file_name) w.file = read_file(path);
    return w;
}

// The layout rules applied one digit at a time, as simply as they can be written.
std::string reference_layout(std::uint32_t digits, std::uint32_t format, std::uint32_t lead) {
    std::string e = e_digits(digits), out;
    // Two digits go into each byte, the earlier one in the high half, and lead plays no part. An
    // odd last digit is dropped: 71828 gives the bytes 0x71 and 0x82.
    if (format == 3) {
        for (std::size_t i = 0; i + 1 < e.size(); i += 2)
            out += static_cast<char>((e[i] - '0') * 16 + (e[i + 1] - '0'));
        return out;
    }
    if (lead) out += "2.";
    // m is the place number counted from 1, so the tests below ask what follows the digit just
    // written.
    for (std::uint32_t m = 1; m <= digits; ++m) {
        out += e[m - 1];
        if (format == 2 || m % 10 != 0) continue;
        // The hundredth place ends a row and gets no group space. The space after other tens is
        // written even when no digit follows.
        if (m % 100 != 0) {
            out += ' ';
            continue;
        }
        // The count closes the row, so with lead set the place 10000 is followed by " -10000", two
        // line ends and the indent.
        if (format == 1 && m % 1000 == 0) out += " -" + std::to_string(m);
        out += '\n';
        if (format == 1 && m % 10000 == 0) out += '\n';
        // The indent is as wide as "2." and is written as soon as a row ends, so it also stands
        // after the very last row when the count is a multiple of 100.
        if (lead) out += "  ";
    }
    return out;
}

// Expected texts spelled out by hand, which keeps these cases independent of reference_layout.
TEST(result_layout, examples) {
    EXPECT_EQ(write(10, 0, 1).out, "2.7182818284 \n");
    EXPECT_EQ(write(10, 2, 0).out, "7182818284\n");

    std::string hundred = write(100, 0, 1).out;
    // The last 14 characters are ten digits, the row's line end, two spaces of indent and the
    // closing line end that standard output gets.
    EXPECT_EQ(hundred.substr(hundred.size() - 14), e_digits(100).substr(90) + "\n  \n");

    written t25 = write(25, 0, 1, "e.txt");
    EXPECT_EQ(t25.file, "2.7182818284 5904523536 02874");
    // The closing line end goes to standard output even when the digits go to a file, so the file
    // ends with its last digit.
    EXPECT_EQ(t25.out, "\n");

    std::string thousand = write(1000, 1, 1).out;
    EXPECT_NE(thousand.find(" -1000\n  "), std::string::npos);
    EXPECT_NE(write(10000, 1, 1).out.find(" -10000\n\n  "), std::string::npos);

    EXPECT_EQ(write(5, 3, 1, "e.bin").file, "\x71\x82");
    written b6 = write(6, 3, 1, "e.bin");
    EXPECT_EQ(b6.file, "\x71\x82\x81");
    EXPECT_EQ(b6.out, "\n");
}

TEST(result_layout, every_layout_matches_the_per_digit_rules) {
    // Laid out in chunks of 10 000 digits and more, on one thread and in waves of three,
    // the bar's marks falling inside chunks and on their ends.
    for (std::uint32_t digits : {1u, 2u, 9u, 10u, 11u, 99u, 100u, 101u, 999u, 1000u, 10000u, 12345u, 99991u}) {
        for (std::uint32_t format : {0u, 1u, 2u, 3u}) {
            for (std::uint32_t lead : {0u, 1u}) {
                for (unsigned threads : {1u, 3u}) {
                    // A file name is given in each case, so that the file holds the layout alone
                    // and standard output just the closing line end.
                    written w = write(digits, format, lead, "r", threads);
                    ASSERT_EQ(w.status, run_status::ok);
                    EXPECT_EQ(w.file, reference_layout(digits, format, lead))
                        << digits << " digits, format " << format << ", lead " << lead << ", " << threads
                        << " threads";
                    EXPECT_EQ(w.out, "\n");
                    // The scale line is 55 bytes and the bar has 50 marks, whatever the number of
                    // places, so a lost or doubled mark changes the size.
                    EXPECT_EQ(w.err.size(), 55 + 50 + sjis("計算結果を出力中...\n").size()) << "every mark, once";
                }
            }
        }
    }
}

TEST(result_layout, message_and_a_full_bar_on_standard_error) {
    // With 1 or 49 places there are fewer digits than the bar's 50 marks, so a single digit can
    // have to bring several marks.
    for (std::uint32_t digits : {1u, 49u, 1000u}) {
        written w = write(digits, 0, 1, "r");
        EXPECT_EQ(w.err, sjis("計算結果を出力中...\n") +
                             "--------20--------40--------60--------80-------100 [%]\n" +
                             std::string(50, '#'));
    }
}

TEST(result_layout, unopenable_file_falls_back_to_standard_output_and_fails) {
    // The folder in this path is never made, so opening the file fails. The digits must still come
    // out whole, while the status tells the caller of the failure.
    written w = write(10, 0, 1, "missing-folder/e.txt");
    EXPECT_EQ(w.status, run_status::open_failed);
    EXPECT_EQ(w.out, "2.7182818284 \n");
    EXPECT_TRUE(w.err.ends_with(sjis("ファイルオープンに失敗しました。\n"))) << w.err;
}

TEST(result_layout, usable_result_files_by_what_the_path_names) {
    temp_folder dir;
    write_file(dir.path("old.txt"), "old");
    write_file(dir.path("read-only.txt"), "old");
    chmod(dir.path("read-only.txt").c_str(), 0444);
    mkdir(dir.path("folder").c_str(), 0755);
    mkdir(dir.path("locked").c_str(), 0555);
    ASSERT_EQ(mkfifo(dir.path("fifo").c_str(), 0644), 0);
    struct row {
        std::string path;
        bool usable;
        std::string unless_writable;  // a row that holds only where this may not be written
    };
    const row rows[] = {
        {dir.path("new.txt"), true, ""},
        {dir.path("old.txt"), true, ""},
        {dir.path("fifo"), true, ""},  // not opened: with no reader that would wait
        {"/dev/null", true, ""},
        {dir.path("folder"), false, ""},
        {dir.path("folder/"), false, ""},
        {dir.path("new/"), false, ""},
        {dir.path("missing/e.txt"), false, ""},
        {dir.path("old.txt/e.txt"), false, ""},
        {"", false, ""},
        {dir.path("read-only.txt"), false, dir.path("read-only.txt")},
        {dir.path("locked/e.txt"), false, dir.path("locked")},
    };
    for (const row& r : rows) {
        // A user such as root can write despite the mode bits, and then the row's expectation does
        // not hold, so it is skipped.
        if (!r.unless_writable.empty() && access(r.unless_writable.c_str(), W_OK) == 0) continue;
        EXPECT_EQ(result_file_usable(r.path), r.usable) << r.path;
    }
    // The check must leave the paths as they were: a new file is not created and an old one is not
    // truncated.
    EXPECT_FALSE(file_exists(dir.path("new.txt")));
    EXPECT_EQ(read_file(dir.path("old.txt")), "old");
}

TEST(result_layout, failed_writes_are_reported) {
    const result_settings o{1000, 0, 1};
    // This Linux device can be opened, but writes to it fail as on a full disk, so the error
    // arises after a successful open.
    const std::string path = "/dev/full";
    const std::vector<limb> s = sum_with_e(1000);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    run_status st = write_result(o, 1, &path, s);
    (void)testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(st, run_status::write_failed);
    EXPECT_TRUE(err.ends_with(sjis("ファイルへの書き込みに失敗しました。\n")));
}

}  // namespace
