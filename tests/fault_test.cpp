// Faults from outside: exhausted memory on resumption, suspend paths that are not
// files. (Signals at a terminal: terminal_test.)
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "base/limb.h"
#include "tests/support/child_process.h"
#include "tests/support/fixtures.h"
#include "tests/support/suspend_image.h"

namespace {

const std::string scale_line = "--------20--------40--------60--------80-------100 [%]\n";

TEST(fault, resuming_without_memory_for_the_limbs) {
#if defined(DIGIT_CHURN_SANITIZED)
    GTEST_SKIP() << "the sanitizers need more address space than the limit leaves";
#endif
    // A sound file of 10^8 places: 89 MB, all limbs zero, left sparse on disk.
    temp_folder dir;
    const std::string sav = dir.path("big.sav");
    image_fields f;
    f.digits = 100000000;
    f.k = 3;
    write_file(sav, suspend_image(f));
    ASSERT_EQ(truncate(sav.c_str(), 24 + 8 * static_cast<off_t>(limb_count(f.digits))), 0);
    child_launch launch;
    launch.args = {"-r", sav};
    launch.in_child = [] {
        rlimit lim{64u << 20, 64u << 20};
        setrlimit(RLIMIT_AS, &lim);
    };
    child_result r = run_child(launch);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, sjis("メモリの確保に失敗しました。\n"));
}

TEST(fault, a_suspendable_run_out_of_memory_says_so) {
#if defined(DIGIT_CHURN_SANITIZED)
    GTEST_SKIP() << "the sanitizers need more address space than the limit leaves";
#endif
    // Room for the limb arrays but not for the big numbers, and not for a thread's
    // stack either: fresh and resumed.
    temp_folder dir;
    const std::string sav = dir.path("run.sav");
    image_fields f = straight_state(1000, 5);
    f.digits = 30000000;
    f.sum.assign(static_cast<std::size_t>(limb_count(f.digits)), 123456789);
    f.term = f.sum;
    write_file(sav, suspend_image(f));
    const std::vector<std::string> fresh = {"-d", "30000000", "-r", dir.path("other.sav")};
    for (const auto& args : {fresh, std::vector<std::string>{"-r", sav}}) {
        child_launch launch;
        launch.args = args;
        launch.in_child = [] {
            rlimit lim{96u << 20, 96u << 20};
            setrlimit(RLIMIT_AS, &lim);
        };
        child_result r = run_child(launch);
        EXPECT_EQ(r.signal, 0) << args[1];
        EXPECT_EQ(r.status, 1) << args[1];
        // Said last, or before the word of a save of the work done before it ran out.
        const std::string no_memory = sjis("メモリの確保に失敗しました。\n");
        EXPECT_TRUE(r.err.ends_with(no_memory) || r.err.ends_with(no_memory + sjis("現在の状態を書き出しました。\n")))
            << args[1];
    }
    // Saved only with work done, and then the state the run was given.
    if (file_exists(dir.path("other.sav"))) expect_sound_suspension(30000000, dir.path("other.sav"));
}

TEST(fault, a_resumed_run_short_of_memory_anywhere_keeps_a_state_that_resumes) {
#if defined(DIGIT_CHURN_SANITIZED)
    GTEST_SKIP() << "the sanitizers need more address space than the limits leave";
#endif
    // Limits that run out while the limbs are read, beside the first step, in a later
    // step or in the conversion back: the run completes, or says it ran out and leaves
    // a file that resumes to the right places. From the run's first state, which
    // follows from nothing, and from one part-way, whose numbers come from the limbs:
    // both hand their numbers over to the steps.
    temp_folder dir;
    const std::uint32_t digits = 1000000;
    const std::string first_state = dir.path("first.sav");
    child_result first = run_with_keys({"-d", std::to_string(digits), "-r", first_state, "-f", "raw", "-e", "no"}, "q");
    ASSERT_EQ(first.status, 0);
    image_fields f = straight_state(digits, 10);
    f.format = 2;  // raw
    f.lead = 0;
    const std::string part_way = dir.path("part_way.sav");
    write_file(part_way, suspend_image(f));
    const std::string want = e_digits(digits) + "\n";
    for (unsigned mb = 48; mb <= 400; mb += 8) {
        const std::string& start = mb % 16 == 0 ? first_state : part_way;
        const std::string sav = dir.path("run" + std::to_string(mb) + ".sav");
        write_file(sav, read_file(start));
        child_launch launch;
        launch.args = {"-r", sav};
        launch.in_child = [mb] {
            rlimit lim{rlim_t{mb} << 20, rlim_t{mb} << 20};
            setrlimit(RLIMIT_AS, &lim);
        };
        child_result r = run_child(launch);
        ASSERT_EQ(r.signal, 0) << mb << " MB";
        if (r.status == 0) {
            EXPECT_EQ(r.out, want) << mb << " MB";
            continue;
        }
        ASSERT_EQ(r.status, 1) << mb << " MB";
        // Said last, or before the word that the save itself found no memory either;
        // the file then still holds the state this run resumed.
        EXPECT_NE(r.err.find(sjis("メモリの確保に失敗しました。\n")), std::string::npos) << mb << " MB";
        child_result again = run_digit_churn({"-r", sav});
        EXPECT_EQ(again.status, 0) << mb << " MB";
        EXPECT_EQ(again.out, want) << mb << " MB";
    }
}

TEST(fault, suspend_paths_that_are_not_files_keep_the_run_going) {
    temp_folder dir;
    const std::string folder = dir.path("a-folder"), fifo = dir.path("a-fifo");
    std::filesystem::create_directory(folder);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {folder, fifo}) {
        child_result r = run_with_keys({"-d", "1000", "-r", path, "-f", "raw"}, "q");
        EXPECT_EQ(r.status, 0) << path;
        EXPECT_EQ(r.out, "2." + e_digits(1000) + "\n") << path;
        EXPECT_NE(r.err.find(sjis("ファイルオープンに失敗しました。\n") + scale_line), std::string::npos)
            << path;
    }
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
}

TEST(fault, resuming_from_a_folder_or_a_fifo_nobody_writes) {
    temp_folder dir;
    const std::string folder = dir.path("a-folder"), fifo = dir.path("a-fifo");
    std::filesystem::create_directory(folder);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {folder, fifo}) {
        child_result r = run_digit_churn({"-r", path});
        EXPECT_EQ(r.status, 1) << path;
        EXPECT_EQ(r.err, sjis("中断ファイルが壊れています。\n")) << path;
    }
}

TEST(fault, an_unreadable_suspend_file_cannot_be_resumed) {
    if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
    temp_folder dir;
    const std::string sav = dir.path("run.sav");
    write_file(sav, suspend_image(straight_state(1000, 5)));
    chmod(sav.c_str(), 0);
    child_result r = run_digit_churn({"-r", sav});
    EXPECT_EQ(r.status, 1);
}

}  // namespace
