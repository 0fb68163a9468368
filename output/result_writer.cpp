// result_writer -- layouts of the digits, written in blocks.
//
// The digits are converted a limb at a time into a bounded buffer, which is written
// whole when it fills and before each progress mark, so the marks and the digits keep
// the order they would have if every digit were written by itself. When the digits
// go to the terminal that shows the bar, there is no bar: its marks would land in the
// middle of the digits' lines.
#include "output/result_writer.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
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

    // Room for the longest separator (" -4294967287\n\n  ").
    void make_room() {
        if (used_ > sizeof buf_ - 32) flush();
    }
    void put(char c) { buf_[used_++] = c; }
    void put(const char* s) {
        while (*s) buf_[used_++] = *s++;
    }
    // Any number of bytes, flushing as the buffer fills.
    void put_run(const char* s, std::size_t n) {
        while (n > 0) {
            if (used_ == sizeof buf_) flush();
            const std::size_t part = std::min(n, sizeof buf_ - used_);
            std::memcpy(buf_ + used_, s, part);
            used_ += part;
            s += part;
            n -= part;
        }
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

// "00" .. "99".
constexpr auto digit_pairs = [] {
    std::array<char, 200> t{};
    for (int i = 0; i < 100; ++i) {
        t[static_cast<std::size_t>(2 * i)] = static_cast<char>('0' + i / 10);
        t[static_cast<std::size_t>(2 * i + 1)] = static_cast<char>('0' + i % 10);
    }
    return t;
}();

void limb_to_chars(limb v, char* out) {
    out[0] = static_cast<char>('0' + v / 100000000);
    v %= 100000000;
    for (int j = 7; j > 0; j -= 2) {
        std::memcpy(out + j, &digit_pairs[2 * (v % 100)], 2);
        v /= 100;
    }
}

constexpr std::uint64_t no_break = std::numeric_limits<std::uint64_t>::max();

// What follows the digits, by layout: after(out, m) is called once the first m digits
// are out, for every m at which next_break(m - 1) is due.
struct raw_layout {
    static std::uint64_t next_break(std::uint64_t) { return no_break; }
    void after(result_sink&, std::uint64_t) {}
};

struct text_layout {
    bool marked;  // text2: " -m" every tenth line, an empty line every hundredth
    bool indent;

    // Groups of ten digits, ten groups a line.
    static std::uint64_t next_break(std::uint64_t written) { return (written / 10 + 1) * 10; }

    void after(result_sink& out, std::uint64_t m) {
        if (m % 10 != 0) return;
        out.make_room();
        if (m % 100 != 0) {
            out.put(' ');
            return;
        }
        const std::uint64_t lines = m / 100;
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
// With `bar`, the progress mark for digit b comes after that digit and what follows it.
// The digits go out in runs that end at the layout's breaks and at the marks.
template <bool packed, class layout>
void write_digits(result_sink& out, std::span<const limb> sum, std::uint64_t digits, bool bar,
                  layout lay) {
    constexpr std::size_t block_limbs = 4096;
    std::uint64_t next_mark = bar ? progress_next_value() : no_mark;
    unsigned pending = 0;
    std::array<char, block_limbs * digits_per_limb> chars;
    std::uint64_t b = 0;  // digits written
    for (std::size_t li = 0; b < digits;) {
        DC_ASSERT(li < sum.size());
        const std::size_t limbs = std::min(block_limbs, sum.size() - li);
        for (std::size_t i = 0; i < limbs; ++i) limb_to_chars(sum[li + i], &chars[i * digits_per_limb]);
        li += limbs;
        const char* c = chars.data();
        const std::uint64_t end = std::min<std::uint64_t>(digits, b + limbs * digits_per_limb);
        while (b < end) {
            std::uint64_t stop = std::min(end, lay.next_break(b));
            if (next_mark != no_mark) stop = std::min(stop, std::max(next_mark, b) + 1);
            const auto n = static_cast<std::size_t>(stop - b);
            if constexpr (packed) {
                for (std::size_t j = 0; j < n; ++j) {
                    pending = ((pending << 4) | static_cast<unsigned>(c[j] - '0')) & 0xFFu;
                    if (((b + j) & 1) == 1) {
                        out.make_room();
                        out.put(static_cast<char>(pending));
                    }
                }
            } else {
                out.put_run(c, n);
                lay.after(out, stop);
            }
            c += n;
            b = stop;
            if (b - 1 >= next_mark) {
                out.flush();
                progress_step(b - 1);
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
