// The fixed texts, checked against the C library's own Shift_JIS encoder.
#include <gtest/gtest.h>

#include "output/console.h"
#include "tests/support/child_process.h"
#include "tests/support/fixtures.h"

namespace {

// Compares the stored bytes of each listed text with what sjis makes of its UTF-8 spelling.
// Placeholders such as %u stay unexpanded on both sides, so a changed format string shows up here
// too. A text without a row is not compared, so a new one needs its row.
TEST(console_text, every_text_is_its_shift_jis_encoding) {
    struct row {
        text t;
        const char* utf8;
    };
    const row rows[] = {
        {text::usage_1, "Usage: digit_churn [options]\n"},
        {text::usage_2, "オプション一覧\n"},
        {text::usage_3, "-d 桁数 : 計算する桁数を指定\n"},
        {text::usage_4, "-r ファイル : 中断セーブ用のファイルを指定\n"},
        {text::usage_5, "-o ファイル : 結果を出力するファイルを指定(省略すると標準出力)\n"},
        {text::usage_6, "  存在するファイルを指定すると読み込んで再開する\n"},
        {text::usage_7, "-f <text|text2|raw|binary> : 出力フォーマットを指定\n"},
        {text::usage_8, "-e <yes|no> : 最初の\"2.\"を出力するかを指定\n"},
        {text::no_memory, "メモリの確保に失敗しました。\n"},
        {text::computing, "計算中...\n"},
        {text::computed, "計算終了\n"},
        {text::largest_factorial, "計算した階乗の最大 : %u\n"},
        {text::time_taken, "所要時間 : "},
        {text::days, "%u日"},
        {text::hours, "%u時間"},
        {text::minutes, "%u分"},
        {text::seconds, "%u秒%03u\n"},
        {text::open_failed, "ファイルオープンに失敗しました。\n"},
        {text::write_failed, "ファイルへの書き込みに失敗しました。\n"},
        {text::state_lost, "状態は消滅します。ごめんなさい。\n"},
        {text::state_saved, "現在の状態を書き出しました。\n"},
        {text::file_damaged, "中断ファイルが壊れています。\n"},
        {text::writing_result, "計算結果を出力中...\n"},
    };
    // EXPECT lets the loop go on after a mismatch, so one run reports every differing row, each
    // named by its UTF-8 spelling.
    for (const row& r : rows) EXPECT_EQ(text_bytes(r.t), sjis(r.utf8)) << r.utf8;
}

TEST(console_text, formatting_fills_the_placeholders) {
    EXPECT_EQ(format_text(text::largest_factorial, 470), sjis("計算した階乗の最大 : 470\n"));
    // The second number is padded to three digits by %03u: 5 and 7 give 5秒007, where a plain %u
    // would give 5秒7.
    EXPECT_EQ(format_text(text::seconds, 5, 7), sjis("5秒007\n"));
}

TEST(console_text, a_utf8_terminal_reads_the_texts_in_utf8) {
    terminal_result utf8 = run_in_terminal({"-d", "10", "-o", "/dev/null"}, "", "", 0, "C.UTF-8");
    EXPECT_EQ(utf8.run.status, 0);
    // Searched for, not compared whole, since the output also holds other messages.
    EXPECT_NE(utf8.run.out.find("計算中..."), std::string::npos);
    EXPECT_NE(utf8.run.out.find("計算した階乗の最大 : 50"), std::string::npos);
    // The Shift_JIS bytes must be absent as well, or a run that wrote both encodings would pass.
    EXPECT_EQ(utf8.run.out.find(sjis("計算中")), std::string::npos);
    // Any other character set gets the Shift_JIS bytes as they are.
    terminal_result plain = run_in_terminal({"-d", "10", "-o", "/dev/null"}, "", "", 0, "C");
    EXPECT_NE(plain.run.out.find(sjis("計算中...")), std::string::npos);
}

}  // namespace
