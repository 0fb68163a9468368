// The whole program: command lines, exit statuses, standard output and error bytes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string_view>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/fixtures.h"
#include "tests/support/suspend_image.h"

namespace {

// Runs the program as a child process and compares its exit status, standard output, standard
// error and files byte for byte. Plain command lines go through run_digit_churn; a child_launch
// with run_child is used where the working directory or the standard streams must differ. Expected
// Japanese messages pass through sjis before they are compared, and e_digits supplies the expected
// digits. Tests that touch files work inside a temp_folder.
const std::string scale_line = "--------20--------40--------60--------80-------100 [%]\n";

std::string usage_text() {
    return sjis(
        "Usage: digit_churn [options]\n"
        "オプション一覧\n"
        "-d 桁数 : 計算する桁数を指定\n"
        "-r ファイル : 中断セーブ用のファイルを指定\n"
        "-o ファイル : 結果を出力するファイルを指定(省略すると標準出力)\n"
        "  存在するファイルを指定すると読み込んで再開する\n"
        "-f <text|text2|raw|binary> : 出力フォーマットを指定\n"
        "-e <yes|no> : 最初の\"2.\"を出力するかを指定\n");
}

TEST(program, usage_errors_write_the_usage_text_and_exit_1) {
    // 4294967288 is one past the largest accepted count. The "-o" row asks for neither digits nor
    // a resume, and the "-r" row names a file that does not exist without giving a count; both end
    // in the usage text too.
    const std::vector<std::vector<std::string>> rows = {
        {},
        {"-d"},
        {"-d", "100", "-f"},
        {"-d", "abc"},
        {"-d", "0"},
        {"-o", "out.txt"},
        {"-f", "TEXT", "-d", "10"},
        {"-e", "Yes", "-d", "10"},
        {"-q", "-d", "10"},
        {"-d", "10", "-q"},
        {"-d", "4294967296"},
        {"-d", "-1"},
        {"-d", "4294967288"},
        {"-r", "/nonexistent-folder/run.sav"},
    };
    for (const auto& args : rows) {
        std::string shown;
        for (const auto& a : args) shown += a + ' ';
        child_result r = run_digit_churn(args);
        EXPECT_EQ(r.status, 1) << shown;
        EXPECT_EQ(r.out, "") << shown;
        EXPECT_EQ(r.err, usage_text()) << shown;
    }
}

TEST(program, counts_are_read_like_scanf) {
    // Text output puts a space after ten digits, so the 12 digits read from "12abc" come out as
    // ten and two.
    EXPECT_EQ(run_digit_churn({"-d", "12abc"}).out, "2.7182818284 59\n");
    EXPECT_EQ(run_digit_churn({"-d", "100", "-d", "20", "-f", "raw"}).out, "2." + e_digits(20) + "\n");
}

TEST(program, an_option_takes_the_next_argument_whatever_it_is) {
    temp_folder dir;
    child_launch launch;
    launch.args = {"-d", "10", "-o", "-q"};
    // The output name "-q" is relative, so the run has to start in the temporary folder for the
    // file to land there.
    launch.cwd = dir.root();
    child_result r = run_child(launch);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\n");
    EXPECT_EQ(read_file(dir.path("-q")), "2.7182818284 ");
}

TEST(program, standard_error_of_a_completed_run) {
    temp_folder dir;
    child_result r = run_digit_churn({"-d", "1000", "-o", dir.path("e.txt")});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\n");
    // The bar is drawn twice, once for the calculation and once for the output, each with its own
    // scale line and 50 marks. Only the elapsed time between head and tail varies from run to run.
    const std::string head = sjis("計算中...\n") + scale_line + std::string(50, '#') +
                             sjis("\n計算終了\n計算した階乗の最大 : 470\n所要時間 : ");
    const std::string tail = sjis("計算結果を出力中...\n") + scale_line + std::string(50, '#');
    ASSERT_TRUE(r.err.starts_with(head));
    ASSERT_TRUE(r.err.ends_with(tail));
    // Cutting out the middle relies on the two assertions above: head and tail must really be
    // there for their lengths to mark its ends.
    std::string time = r.err.substr(head.size(), r.err.size() - head.size() - tail.size());
    // Seconds, the unit, three digits of milliseconds, a line feed.
    const std::string unit = sjis("秒");
    const std::size_t at = time.find(unit);
    const auto digits = [](std::string_view v) { return !v.empty() && v.find_first_not_of("0123456789") == v.npos; };
    ASSERT_NE(at, std::string::npos) << time;
    EXPECT_TRUE(digits(std::string_view(time).substr(0, at))) << time;
    // The 4 is three millisecond digits plus the line feed, so a fraction such as 7 ms has to be
    // padded to 007.
    EXPECT_EQ(time.size(), at + unit.size() + 4) << time;
    EXPECT_TRUE(digits(std::string_view(time).substr(at + unit.size(), 3)) && time.back() == '\n') << time;
}

TEST(program, digits_agree_with_an_independent_source) {
    child_result r = run_digit_churn({"-d", "100000", "-f", "raw", "-e", "no"});
    ASSERT_EQ(r.status, 0);
    // EXPECT_TRUE on the comparison keeps a failure from printing both 100000-digit strings.
    EXPECT_TRUE(r.out == e_digits(100000) + "\n");
}

TEST(program, text_layout_to_a_file) {
    temp_folder dir;
    child_result r = run_digit_churn({"-d", "100000", "-o", dir.path("e.txt")});
    ASSERT_EQ(r.status, 0);
    std::string file = read_file(dir.path("e.txt"));
    std::string e = e_digits(100000);
    // Line 1: "2." and 100 digits in groups; each further line: two spaces first.
    ASSERT_EQ(file.size(), 2 + 100000 + 9000 + 1000 * 3);
    EXPECT_EQ(file.substr(0, 13), "2.7182818284 ");
    // The newline and two-space indent follow the last line as well. That explains the size
    // checked above: 1000 lines of 100 digits, each with 9 spaces between its groups and 3 bytes
    // at its end, plus "2.", make 112002 bytes.
    EXPECT_EQ(file.substr(file.size() - 13), e.substr(99990) + "\n  ");
}

TEST(program, write_failures_exit_1_with_a_message) {
    // A full device, a closed standard output, a pipe whose reader has gone.
    child_launch full, closed, broken;
    full.args = {"-d", "1000", "-o", "/dev/full"};
    closed.args = broken.args = {"-d", "1000"};
    closed.close_stdout = true;
    broken.broken_stdout = true;
    for (const child_launch* launch : {&full, &closed, &broken}) {
        child_result r = run_child(*launch);
        // Signal 0 matters for the broken pipe: the run must report the failed write itself and
        // exit, not be ended by SIGPIPE.
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.ends_with(sjis("ファイルへの書き込みに失敗しました。\n")));
    }
}

TEST(program, a_run_without_a_suspend_file_leaves_standard_input_unread) {
    // Standard input a FIFO that this test holds open too, so that what the run leaves
    // there can be read back afterwards.
    temp_folder dir;
    const std::string fifo = dir.path("keys");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening for both reading and writing keeps a reader and a writer on the FIFO, so neither
    // open waits for a partner and the bytes outlast the child. O_NONBLOCK makes the final read
    // fail at once, instead of hanging, if the run has taken everything.
    const int held = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(held, 0);
    ASSERT_EQ(write(held, "qqq", 3), 3);
    child_launch launch;
    launch.args = {"-d", "1000", "-f", "raw"};
    // The lambda puts the FIFO on descriptor 0. It captures fifo by reference, which holds because
    // run_child is called while the string is still in scope.
    launch.in_child = [&] {
        const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        dup2(fd, 0);
        close(fd);
    };
    child_result r = run_child(launch);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out == "2." + e_digits(1000) + "\n");
    char left[8];
    EXPECT_EQ(read(held, left, sizeof left), 3) << "bytes taken by the run";
    close(held);
}

// Every path under a folder, and every file's bytes.
std::set<std::pair<std::string, std::string>> contents(const std::string& root) {
    // A set makes two snapshots comparable whatever order the directory iterator returns entries
    // in. Folders are entered with an empty string for their bytes.
    std::set<std::pair<std::string, std::string>> all;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        all.emplace(entry.path().string(), entry.is_regular_file() ? read_file(entry.path().string()) : "");
    return all;
}

TEST(program, a_result_file_that_cannot_be_opened_fails_before_the_work) {
    struct row {
        const char* what;
        const char* name;  // in the test's folder
        bool unless_writable;  // holds only where the folder "locked" may not be written
    };
    const row rows[] = {
        {"in a missing folder", "missing/e.txt", false},
        {"naming a folder", "folder", false},
        {"in a folder without write permission", "locked/e.txt", true},
        {"under a file taken for a folder", "run.sav/e.txt", false},
    };
    const std::string old = suspend_image(straight_state(10, 3));
    for (const row& r : rows) {
        // Each row runs both ways because a fresh start and a resume must both try the result file
        // before working.
        for (bool resumed : {false, true}) {
            SCOPED_TRACE(std::string(r.what) + (resumed ? ", resumed" : ", fresh"));
            temp_folder dir;
            const std::string sav = dir.path("run.sav");
            // The suspend file exists in the fresh case too, so the later comparison also catches
            // a run that overwrites it before failing.
            write_file(sav, old);
            mkdir(dir.path("folder").c_str(), 0755);
            mkdir(dir.path("locked").c_str(), 0555);
            // A user such as root can write to the folder despite mode 0555; the open would then
            // succeed, so the row is skipped.
            if (r.unless_writable && access(dir.path("locked").c_str(), W_OK) == 0) continue;
            std::vector<std::string> args = {"-r", sav, "-o", dir.path(r.name)};
            // Without "-d" the run takes its state from the suspend file; putting a count in front
            // makes it a fresh one.
            if (!resumed) args.insert(args.begin(), {"-d", "1000"});
            // Taken after the setup and just before the run, so any difference afterwards comes
            // from the run.
            const auto before = contents(dir.root());
            child_result c = run_digit_churn(args);
            EXPECT_EQ(c.status, 1);
            EXPECT_EQ(c.out, "");
            // Comparing the whole of standard error also proves that no progress text was written
            // before the failure.
            EXPECT_EQ(c.err, sjis("ファイルオープンに失敗しました。\n"));
            EXPECT_TRUE(contents(dir.root()) == before) << "a file created or changed";
        }
    }
}

}  // namespace
