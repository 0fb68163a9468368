// The program at a terminal: the q key under job control, a hang-up or SIGTERM that
// saves like q, keys read away, the bar drawn again after fg, and a result shown on
// the terminal that shows the bar.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

#include "tests/support/child_process.h"
#include "tests/support/fixtures.h"
#include "tests/support/suspend_image.h"
#include "tests/support/terminal_session.h"

namespace {

const std::string scale_line = "--------20--------40--------60--------80-------100 [%]\n";

enum class ending {
    saved,      // status 0; the file holds the straight loop's state, which resumes
    completed,  // status 0, the result written, the old file as it was
    by_signal,  // ended by SIGTERM, the old file as it was
};

// A file size limit that fails the save.
void failing_saves() {
    signal(SIGXFSZ, SIG_IGN);
    rlimit lim{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &lim);
}

// As nohup starts a program at a terminal: hang-ups ignored, standard output a file.
void as_nohup_does() {
    signal(SIGHUP, SIG_IGN);
    int file = open("/dev/null", O_WRONLY);
    dup2(file, 1);
    close(file);
}

struct terminal_case {
    const char* what;
    bool suspendable;  // -r
    bool controlling, foreground;
    void (*in_child)();  // before exec, or nullptr
    // Acts on a program that watches the key and waits to write its first text.
    std::function<void(terminal_session&)> act;
    ending end;
};

// Each case holds the terminal's output from the start, so that it acts before the
// program computes, however fast the computation. A q typed while the terminal is in
// line mode waits there and is read once the program takes the key mode.
TEST(terminal, job_control_hang_ups_and_requests_to_stop) {
    const terminal_case cases[] = {
        {"started in the background, then brought to the foreground", true, true, false, nullptr,
         [](terminal_session& s) {
             EXPECT_FALSE(s.key_mode()) << "the mode taken in the background";
             s.give_terminal(true);
             s.type("q");
             s.release_output();
         },
         ending::saved},
        {"Ctrl-Z, then SIGCONT in the foreground", true, true, true, nullptr,
         [](terminal_session& s) {
             EXPECT_TRUE(s.key_mode());
             s.type("\032");
             ASSERT_TRUE(s.wait_until([&] { return s.stopped(); }));
             EXPECT_TRUE(s.own_mode()) << "stopped with the key mode on";
             s.signal(SIGCONT);
             ASSERT_TRUE(s.wait_until([&] { return !s.stopped(); }));
             s.type("q");
             s.release_output();
         },
         ending::saved},
        {"a terminal that is not the controlling one", true, false, false, nullptr,
         [](terminal_session& s) {
             EXPECT_TRUE(s.key_mode());
             s.type("q");
             s.release_output();
         },
         ending::saved},
        {"in the background all along", true, true, false, nullptr,
         [](terminal_session& s) {
             // A whole line, which a read would take even in line mode.
             s.type("q\n");
             s.release_output();
         },
         ending::completed},
        {"SIGTERM", true, true, true, nullptr,
         [](terminal_session& s) {
             s.signal(SIGTERM);
             s.release_output();
         },
         ending::saved},
        {"a hang-up", true, true, true, nullptr, [](terminal_session& s) { s.hang_up(); }, ending::saved},
        {"a hang-up under nohup", true, true, true, as_nohup_does,
         [](terminal_session& s) { s.hang_up(); }, ending::completed},
        {"SIGTERM, and the save fails", true, true, true, failing_saves,
         [](terminal_session& s) {
             s.signal(SIGTERM);
             s.release_output();
         },
         ending::by_signal},
        {"SIGTERM without -r", false, true, true, nullptr, [](terminal_session& s) { s.signal(SIGTERM); },
         ending::by_signal},
    };
    const std::uint32_t digits = 100000;
    const std::string old = suspend_image(straight_state(10, 3));
    for (const terminal_case& c : cases) {
        SCOPED_TRACE(c.what);
        temp_folder dir;
        const std::string sav = dir.path("run.sav"), result = dir.path("e.txt");
        write_file(sav, old);
        terminal_launch launch;
        launch.args = {"-d", std::to_string(digits), "-o", result, "-f", "raw"};
        if (c.suspendable) launch.args.insert(launch.args.end(), {"-r", sav});
        launch.controlling = c.controlling;
        launch.foreground = c.foreground;
        launch.hold_output = true;
        if (c.in_child) launch.in_child = c.in_child;
        terminal_session session(launch);
        ASSERT_TRUE(session.wait_until_held());
        c.act(session);
        if (HasFatalFailure()) continue;
        const terminal_end end = session.finish();
        const bool hung_up = session.hung_up();
        if (!hung_up) {
            EXPECT_TRUE(session.own_mode()) << "the terminal's mode at the end";
        }

        switch (c.end) {
            case ending::saved: {
                EXPECT_EQ(end.status, 0);
                if (!hung_up) {
                    EXPECT_NE(session.screen().find(sjis("現在の状態を書き出しました。\n")), std::string::npos);
                }
                expect_sound_suspension(digits, sav);
                child_result resumed = run_digit_churn({"-r", sav});
                EXPECT_EQ(resumed.status, 0);
                EXPECT_TRUE(resumed.out == "2." + e_digits(digits) + "\n") << "resumed places";
                break;
            }
            case ending::completed:
                EXPECT_EQ(end.status, 0);
                if (!c.foreground) {
                    EXPECT_FALSE(session.key_mode_seen());
                    EXPECT_EQ(session.stops(), 0);
                }
                EXPECT_EQ(read_file(sav), old);
                EXPECT_TRUE(read_file(result) == "2." + e_digits(digits));
                break;
            case ending::by_signal:
                EXPECT_EQ(end.signal, SIGTERM);
                if (c.suspendable) {
                    EXPECT_NE(session.screen().find(sjis("ファイルへの書き込みに失敗しました。\n")),
                              std::string::npos);
                }
                EXPECT_EQ(read_file(sav), old);
                break;
        }
    }
}

// The computing time of the summary on the screen, in milliseconds; -1 if there is none.
long long summary_ms(const std::string& screen) {
    const std::string label = sjis("所要時間 : "), sec = sjis("秒");
    const std::size_t at = screen.find(label);
    if (at == std::string::npos) return -1;
    const std::size_t s = at + label.size(), e = screen.find(sec, s);
    if (e == std::string::npos || e + sec.size() + 3 > screen.size()) return -1;
    return std::stoll(screen.substr(s, e - s)) * 1000 + std::stoll(screen.substr(e + sec.size(), 3));
}

TEST(terminal, time_stopped_by_job_control_is_not_computing_time) {
    // Ctrl-Z while the places are computed, with the key watched (-r) and without; the
    // program stays stopped for a while before SIGCONT. The summary's time must leave
    // that while out: it is at most the time from the launch to the end, less half the
    // stop. The other half covers how late a busy machine shows the bar and runs the
    // program again; a stop counted as computing time would still fail by a second.
    const auto stop = std::chrono::milliseconds(2000);
    for (bool suspendable : {true, false}) {
        SCOPED_TRACE(suspendable ? "with -r" : "without -r");
        temp_folder dir;
        terminal_launch launch;
        launch.args = {"-d", "10000000", "-o", dir.path("e.txt")};
        if (suspendable) launch.args.insert(launch.args.end(), {"-r", dir.path("run.sav")});
        const auto started = std::chrono::steady_clock::now();
        terminal_session session(launch);
        ASSERT_TRUE(session.wait_for_screen(scale_line));
        session.type("\032");
        ASSERT_TRUE(session.wait_until([&] { return session.stopped(); }));
        session.watch_for(stop);
        session.signal(SIGCONT);
        ASSERT_TRUE(session.wait_until([&] { return !session.stopped(); }));
        ASSERT_TRUE(session.wait_for_screen(sjis("計算結果を出力中...\n")));
        const auto whole = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                 started);
        const terminal_end end = session.finish();
        EXPECT_EQ(end.status, 0);
        const long long ms = summary_ms(session.screen());
        ASSERT_GE(ms, 0) << session.screen();
        EXPECT_LE(ms, whole.count() - stop.count() / 2) << "of " << whole.count() << " ms";
    }
}

// The text layout of `digits` places, built here: "2.", groups of ten, ten a line, each
// further line indented by two spaces.
std::string text_layout(const std::string& digits) {
    std::string s = "2.";
    for (std::size_t i = 0; i < digits.size(); ++i) {
        s += digits[i];
        if ((i + 1) % 100 == 0) {
            s += "\n  ";
        } else if ((i + 1) % 10 == 0) {
            s += ' ';
        }
    }
    return s;
}

TEST(terminal, a_result_on_the_terminal_that_shows_the_bar_has_no_bar) {
    const std::string text = text_layout(e_digits(1000));
    const std::string writing = sjis("計算結果を出力中...\n");
    const std::string bar = scale_line + std::string(50, '#');
    struct row {
        const char* what;
        bool stdout_to_pipe, to_file;
        std::string screen_tail, piped, file;
    };
    const row rows[] = {
        {"standard output and error on the terminal", false, false, writing + text + "\n", "", ""},
        {"standard output a pipe", true, false, writing + bar, text + "\n", ""},
        {"the result in a file", false, true, writing + bar + "\n", "", text},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        temp_folder dir;
        terminal_launch launch;
        launch.args = {"-d", "1000"};
        if (r.to_file) launch.args.insert(launch.args.end(), {"-o", dir.path("e.txt")});
        launch.stdout_to_pipe = r.stdout_to_pipe;
        terminal_session session(launch);
        terminal_end end = session.finish();
        EXPECT_EQ(end.status, 0);
        const std::string& screen = session.screen();
        EXPECT_TRUE(screen.starts_with(sjis("計算中...\n") + bar + sjis("\n計算終了\n")));
        EXPECT_TRUE(screen.ends_with(r.screen_tail)) << screen;
        EXPECT_EQ(screen.find(writing), screen.size() - r.screen_tail.size());
        EXPECT_EQ(session.piped_out(), r.piped);
        if (r.to_file) {
            EXPECT_EQ(read_file(dir.path("e.txt")), r.file);
        }
    }
}

TEST(terminal, keys_typed_during_a_run_are_read_away_unseen) {
    // Typed while the program holds its first text, in the key mode already: with echo
    // on they would show ahead of it, and the reader after the run would get them.
    struct row {
        const char* what;
        bool suspendable;
        std::string keys;
    };
    const row rows[] = {
        {"without -r, q included", false, "kq!z\033[A"},
        {"with -r, keys other than q", true, "k!z\033[A"},
    };
    const std::string bar = scale_line + std::string(50, '#');
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        temp_folder dir;
        terminal_launch launch;
        launch.args = {"-d", "1000", "-o", dir.path("e.txt")};
        if (r.suspendable) launch.args.insert(launch.args.end(), {"-r", dir.path("run.sav")});
        launch.hold_output = true;
        terminal_session session(launch);
        ASSERT_TRUE(session.wait_until_held());
        EXPECT_TRUE(session.key_mode());
        session.type(r.keys);
        const terminal_end end = session.finish();
        EXPECT_EQ(end.status, 0);
        EXPECT_TRUE(session.own_mode());
        const std::string& screen = session.screen();
        EXPECT_TRUE(screen.starts_with(sjis("計算中...\n") + bar + sjis("\n計算終了\n"))) << screen;
        EXPECT_TRUE(screen.ends_with(sjis("計算結果を出力中...\n") + bar + "\n")) << screen;
        EXPECT_EQ(session.next_read(), "\n") << "keys left for the next reader";
        EXPECT_EQ(read_file(dir.path("e.txt")), text_layout(e_digits(1000)));
        EXPECT_FALSE(file_exists(dir.path("run.sav")));
    }
}

// The computing bar drawn once, or again below after `before` marks.
std::string bar_drawn_again(std::size_t before) {
    return scale_line + std::string(before, '#') + (before > 0 ? "\n" : "") + scale_line + std::string(50, '#');
}

TEST(terminal, the_bar_is_drawn_again_when_the_job_comes_back_to_the_foreground) {
    // A run long enough that the bar is under way when the job comes back. The shell's
    // stand-in writes nothing of its own, so the screen is the program's alone.
    struct row {
        const char* what;
        bool foreground;  // at the start
        bool stop;        // Ctrl-Z, then the terminal back to the shell
        bool back;        // then to the program: fg, else bg
    };
    // A shell sends SIGCONT to a stopped job that it resumes, none to a running one.
    const row rows[] = {
        {"Ctrl-Z, then fg", true, true, true},
        {"started with &, then fg", false, false, true},
        {"Ctrl-Z, then bg", true, true, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        temp_folder dir;
        terminal_launch launch;
        launch.args = {"-d", "20000000", "-o", dir.path("e.txt"), "-f", "raw"};
        launch.foreground = r.foreground;
        terminal_session session(launch);
        ASSERT_TRUE(session.wait_for_screen(scale_line));
        if (r.foreground) session.type("kq!");
        if (r.stop) {
            session.type("\032");
            ASSERT_TRUE(session.wait_until([&] { return session.stopped(); }));
            EXPECT_TRUE(session.own_mode()) << "stopped with the key mode on";
            session.give_terminal(false);
        }
        if (r.back) session.give_terminal(true);
        if (r.stop) {
            session.signal(SIGCONT);
            ASSERT_TRUE(session.wait_until([&] { return !session.stopped(); }));
        }
        const terminal_end end = session.finish();
        EXPECT_EQ(end.status, 0);
        EXPECT_TRUE(session.own_mode());
        const std::string& screen = session.screen();
        const std::string computing = sjis("計算中...\n"), computed = sjis("\n計算終了\n");
        const std::size_t from = screen.find(computing), to = screen.find(computed);
        ASSERT_TRUE(from != std::string::npos && to != std::string::npos) << screen;
        const std::string bar = screen.substr(from + computing.size(), to - from - computing.size());
        const std::size_t before = std::min(bar.find_first_not_of('#', scale_line.size()), bar.size()) -
                                   scale_line.size();
        EXPECT_EQ(bar, r.back ? bar_drawn_again(before) : bar_drawn_again(0).substr(scale_line.size())) << screen;
        EXPECT_TRUE(screen.ends_with(sjis("計算結果を出力中...\n") + scale_line + std::string(50, '#') + "\n"));
        EXPECT_EQ(session.next_read(), "\n") << "keys left for the next reader";
    }
}

TEST(terminal, a_result_folder_removed_during_the_run_leaves_the_digits_on_standard_output) {
    // The folder is there when the program looks before computing, and gone when it
    // opens the file.
    temp_folder dir;
    const std::string folder = dir.path("out");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    terminal_launch launch;
    launch.args = {"-d", "1000", "-o", folder + "/e.txt"};
    launch.stdout_to_pipe = true;
    launch.hold_output = true;
    terminal_session session(launch);
    ASSERT_TRUE(session.wait_until_held());
    ASSERT_EQ(rmdir(folder.c_str()), 0);
    const terminal_end end = session.finish();
    EXPECT_EQ(end.status, 1);
    EXPECT_TRUE(session.piped_out() == text_layout(e_digits(1000)) + "\n") << session.piped_out();
    EXPECT_TRUE(session.screen().starts_with(sjis("計算中...\n")));
    EXPECT_TRUE(session.screen().ends_with(sjis("ファイルオープンに失敗しました。\n"))) << session.screen();
    EXPECT_FALSE(file_exists(folder));
}

}  // namespace
