// console -- the table of fixed texts and the writer to standard error.
#include "output/console.h"

#include <iconv.h>
#include <langinfo.h>
#include <unistd.h>

#include <array>
#include <clocale>
#include <cstdio>
#include <cstring>

namespace {

// Shift_JIS bytes, in the order of enum text. The comment above each is its reading.
constexpr std::array<std::string_view, 23> texts = {
    // Usage: digit_churn [options]
    "Usage: digit_churn [options]\n",
    // オプション一覧
    "\203I\203v\203V\203\207\203\223\210\352\227\227\n",
    // -d 桁数 : 計算する桁数を指定
    "-d \214\205\220\224 : \214v\216Z\202\267\202\351\214\205\220\224\202\360\216w\222\350\n",
    // -r ファイル : 中断セーブ用のファイルを指定
    "-r \203t\203@\203C\203\213 : \222\206\222f\203Z\201[\203u\227p\202\314\203t\203@\203C\203\213"
    "\202\360\216w\222\350\n",
    // -o ファイル : 結果を出力するファイルを指定(省略すると標準出力)
    "-o \203t\203@\203C\203\213 : \214\213\211\312\202\360\217o\227\315\202\267\202\351\203t\203@"
    "\203C\203\213\202\360\216w\222\350(\217\310\227\252\202\267\202\351\202\306\225W\217\200\217o"
    "\227\315)\n",
    //   存在するファイルを指定すると読み込んで再開する
    "  \221\266\215\335\202\267\202\351\203t\203@\203C\203\213\202\360\216w\222\350\202\267\202\351"
    "\202\306\223\307\202\335\215\236\202\361\202\305\215\304\212J\202\267\202\351\n",
    // -f <text|text2|raw|binary> : 出力フォーマットを指定
    "-f <text|text2|raw|binary> : \217o\227\315\203t\203H\201[\203}\203b\203g\202\360\216w\222\350\n",
    // -e <yes|no> : 最初の"2."を出力するかを指定
    "-e <yes|no> : \215\305\217\211\202\314\"2.\"\202\360\217o\227\315\202\267\202\351\202\251\202\360"
    "\216w\222\350\n",
    // メモリの確保に失敗しました。
    "\203\201\203\202\203\212\202\314\212m\225\333\202\311\216\270\224s\202\265\202\334\202\265\202"
    "\275\201B\n",
    // 計算中...
    "\214v\216Z\222\206...\n",
    // 計算終了
    "\214v\216Z\217I\227\271\n",
    // 計算した階乗の最大 : %u
    "\214v\216Z\202\265\202\275\212K\217\346\202\314\215\305\221\345 : %u\n",
    // 所要時間 :
    "\217\212\227v\216\236\212\324 : ",
    // %u日
    "%u\223\372",
    // %u時間
    "%u\216\236\212\324",
    // %u分
    "%u\225\252",
    // %u秒%03u
    "%u\225b%03u\n",
    // ファイルオープンに失敗しました。
    "\203t\203@\203C\203\213\203I\201[\203v\203\223\202\311\216\270\224s\202\265\202\334\202\265\202"
    "\275\201B\n",
    // ファイルへの書き込みに失敗しました。
    "\203t\203@\203C\203\213\202\326\202\314\217\221\202\253\215\236\202\335\202\311\216\270\224s\202"
    "\265\202\334\202\265\202\275\201B\n",
    // 状態は消滅します。ごめんなさい。
    "\217\363\221\324\202\315\217\301\226\305\202\265\202\334\202\267\201B\202\262\202\337\202\361\202"
    "\310\202\263\202\242\201B\n",
    // 現在の状態を書き出しました。
    "\214\273\215\335\202\314\217\363\221\324\202\360\217\221\202\253\217o\202\265\202\334\202\265\202"
    "\275\201B\n",
    // 中断ファイルが壊れています。
    "\222\206\222f\203t\203@\203C\203\213\202\252\211\363\202\352\202\304\202\242\202\334\202\267\201B"
    "\n",
    // 計算結果を出力中...
    "\214v\216Z\214\213\211\312\202\360\217o\227\315\222\206...\n",
};

// Decided once: whether standard error is a terminal that reads UTF-8.
iconv_t utf8_converter() {
    static iconv_t converter = [] {
        if (isatty(STDERR_FILENO) != 1) return reinterpret_cast<iconv_t>(-1);
        const char* old = std::setlocale(LC_CTYPE, nullptr);
        std::string saved = old ? old : "C";
        bool utf8 = false;
        if (std::setlocale(LC_CTYPE, "") != nullptr) {
            const char* codeset = nl_langinfo(CODESET);
            utf8 = codeset && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
        }
        std::setlocale(LC_CTYPE, saved.c_str());
        return utf8 ? iconv_open("UTF-8", "CP932") : reinterpret_cast<iconv_t>(-1);
    }();
    return converter;
}

}  // namespace

std::string_view text_bytes(text t) { return texts[static_cast<std::size_t>(t)]; }

std::string format_text(text t, std::uint32_t a, std::uint32_t b) {
    // The format is one of the program's own texts, with at most two %u conversions.
    std::string format(text_bytes(t));
    char buf[256];
    int n = std::snprintf(buf, sizeof buf, format.c_str(), a, b);
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

void write_console(std::string_view sjis) {
    iconv_t cd = utf8_converter();
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        std::fwrite(sjis.data(), 1, sjis.size(), stderr);
        return;
    }
    std::string in(sjis);
    std::string out(in.size() * 2 + 16, '\0');
    char* inp = in.data();
    std::size_t inleft = in.size();
    char* outp = out.data();
    std::size_t outleft = out.size();
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd, &inp, &inleft, &outp, &outleft) == static_cast<std::size_t>(-1)) {
        std::fwrite(sjis.data(), 1, sjis.size(), stderr);
        return;
    }
    std::fwrite(out.data(), 1, out.size() - outleft, stderr);
}
