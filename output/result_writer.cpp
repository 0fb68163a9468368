// result_writer -- layouts of the digits, written in blocks.
//
// The digits are converted a limb at a time into a bounded buffer, which is written
// whole when it fills and before each progress mark, so the marks and the digits keep
// the order they would have if every digit were written by itself. When the digits
// go to the terminal that shows the bar, there is no bar: its marks would land in the
// middle of the digits' lines.
#include "output/result_writer.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "output/console.h"
#include "output/progress_bar.h"
#include "platform/std_descriptors.h"
#include "series/checks.h"

namespace {

class result_sink {
public:
    explicit result_sink(std::FILE* f) : file_(f) {}
    result_sink(const result_sink&) = delete;
    result_sink& operator=(const result_sink&) = delete;

    // Room for one digit and the longest separator after it (" -4294967287\n\n  ").
    void make_room() {
        if (used_ > sizeof buf_ - 32) flush();
    }
    void put(char c) { buf_[used_++] = c; }
    void put(const char* s) {
        while (*s) buf_[used_++] = *s++;
    }
    void put_number(std::uint64_t v) {
        char tmp[24];
        int n = 0;
        do {
            tmp[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        while (n > 0) buf_[used_++] = tmp[--n];
    }
    void flush() {
        if (used_ != 0 && std::fwrite(buf_, 1, used_, file_) != used_) failed_ = true;
        used_ = 0;
    }
    [[nodiscard]] bool failed() const { return failed_; }

private:
    std::FILE* file_;
    std::size_t used_ = 0;
    bool failed_ = false;
    char buf_[1 << 16];
};

void limb_to_chars(limb v, char out[digits_per_limb]) {
    for (int j = digits_per_limb - 1; j >= 0; --j) {
        out[j] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
}

// What follows each digit, by layout.
struct raw_layout {
    void after(result_sink&, std::uint64_t) {}
};

struct text_layout {
    bool marked;  // text2: " -m" every tenth line, an empty line every hundredth
    bool indent;
    unsigned to_group = 10, groups = 0;
    std::uint64_t lines = 0;

    void after(result_sink& out, std::uint64_t m) {
        if (--to_group != 0) return;
        to_group = 10;
        if (++groups < 10) {
            out.put(' ');
            return;
        }
        groups = 0;
        ++lines;
        if (marked && lines % 10 == 0) {
            out.put(" -");
            out.put_number(m);
        }
        out.put('\n');
        if (marked && lines % 100 == 0) out.put('\n');
        if (indent) out.put("  ");
    }
};

constexpr std::uint64_t no_mark = std::numeric_limits<std::uint64_t>::max();

// Writes digits 0 .. digits-1 through a layout; binary packs instead of writing chars.
// With `bar`, the progress marks come between them.
template <bool packed, class layout>
void write_digits(result_sink& out, std::span<const limb> sum, std::uint64_t digits, bool bar,
                  layout lay) {
    std::uint64_t next_mark = bar ? progress_next_value() : no_mark;
    unsigned pending = 0;
    char nine[digits_per_limb];
    std::uint64_t b = 0;
    for (std::size_t li = 0; b < digits; ++li) {
        DC_ASSERT(li < sum.size());
        limb_to_chars(sum[li], nine);
        auto n = static_cast<unsigned>(std::min<std::uint64_t>(digits_per_limb, digits - b));
        for (unsigned j = 0; j < n; ++j, ++b) {
            out.make_room();
            if constexpr (packed) {
                pending = ((pending << 4) | static_cast<unsigned>(nine[j] - '0')) & 0xFFu;
                if ((b & 1) == 1) out.put(static_cast<char>(pending));
            } else {
                out.put(nine[j]);
                lay.after(out, b + 1);
            }
            if (b >= next_mark) {
                out.flush();
                progress_step(b);
                next_mark = progress_next_value();
            }
        }
    }
    out.flush();
}

}  // namespace

run_status write_result(const result_layout& options, const std::string* output_path,
                        series_state& state) {
    const auto format = static_cast<result_format>(options.format);
    std::FILE* file = nullptr;
    if (output_path) file = std::fopen(output_path->c_str(), format == result_format::binary ? "wb" : "w");
    const bool bar = file != nullptr || !output_shares_error_terminal();
    write_console(text::writing_result);
    if (bar) progress_start(options.digits);
    bool ok = true;
    {
        result_sink out(file ? file : stdout);
        if (options.lead != 0 && format != result_format::binary) out.put("2.");
        std::span<const limb> sum = state.sum_limbs();
        const bool indent = options.lead != 0;
        switch (format) {
            case result_format::text:
                write_digits<false>(out, sum, options.digits, bar, text_layout{false, indent});
                break;
            case result_format::text2:
                write_digits<false>(out, sum, options.digits, bar, text_layout{true, indent});
                break;
            case result_format::raw:
                write_digits<false>(out, sum, options.digits, bar, raw_layout{});
                break;
            case result_format::binary:
                write_digits<true>(out, sum, options.digits, bar, raw_layout{});
                break;
        }
        if (bar) progress_step(options.digits);
        if (!file) out.put('\n');
        out.flush();
        ok = !out.failed();
    }
    if (file) {
        ok = std::fputc('\n', stdout) != EOF && ok;
        ok = std::fclose(file) == 0 && ok;
    }
    ok = std::fflush(stdout) == 0 && ok;
    release_limbs(state);
    if (!ok) {
        write_console(text::write_failed);
        return run_status::write_failed;
    }
    return run_status::ok;
}
