// result_writer -- layouts of the digits, written in blocks.
//
// The digits are laid out in chunks on threads, and the chunks written in order through
// a bounded buffer, which is written whole when it fills and before each progress mark,
// so the marks and the digits keep the order they would have if every digit were
// written by itself. When the digits
// go to the terminal that shows the bar, there is no bar: its marks would land in the
// middle of the digits' lines.
#include "output/result_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "output/console.h"
#include "output/progress_bar.h"
#include "platform/std_descriptors.h"
#include "base/checks.h"

namespace {

class result_sink {
public:
    explicit result_sink(std::FILE* f) : file_(f) {}
    result_sink(const result_sink&) = delete;
    result_sink& operator=(const result_sink&) = delete;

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

// A chunk's bytes, laid out in memory made big enough for them beforehand.
class chunk_sink {
public:
    explicit chunk_sink(char* at) : at_(at) {}
    void put(char c) { *at_++ = c; }
    void put(const char* s) {
        while (*s) *at_++ = *s++;
    }
    void put_run(const char* s, std::size_t n) {
        std::memcpy(at_, s, n);
        at_ += n;
    }
    void put_number(std::uint64_t v) {
        char tmp[24];
        int n = 0;
        do {
            tmp[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        while (n > 0) *at_++ = tmp[--n];
    }

private:
    char* at_;
};

// What follows the digits, by layout: after(out, m) is called once the first m digits
// are out, for every m at which next_break(m - 1) is due; bytes(m) is what the first m
// digits and what follows them take.
struct raw_layout {
    static std::uint64_t next_break(std::uint64_t) { return no_break; }
    void after(chunk_sink&, std::uint64_t) {}
    static std::uint64_t bytes(std::uint64_t m) { return m; }
};

struct text_layout {
    bool marked;  // text2: " -m" every tenth line, an empty line every hundredth
    bool indent;

    // Groups of ten digits, ten groups a line.
    static std::uint64_t next_break(std::uint64_t written) { return (written / 10 + 1) * 10; }

    void after(chunk_sink& out, std::uint64_t m) {
        if (m % 10 != 0) return;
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

    std::uint64_t bytes(std::uint64_t m) const {
        std::uint64_t n = m + (m / 10 - m / 100) + (m / 100) * (indent ? 3 : 1);
        if (!marked) return n;
        // " -" and the count after every thousandth digit, by the counts' lengths.
        std::uint64_t low = 1000;
        for (std::uint64_t len = 4; low <= m; ++len, low *= 10) {
            const std::uint64_t high = std::min(m, low * 10 - 1);
            n += (2 + len) * (high / 1000 - (low - 1) / 1000);
            if (low > std::numeric_limits<std::uint64_t>::max() / 10) break;
        }
        return n + m / 10000;
    }
};

constexpr std::uint64_t no_mark = std::numeric_limits<std::uint64_t>::max();

// The chunk of digits laid out where no memory can be had for more, and room for its
// bytes in any layout (at most 1.16 a digit).
constexpr std::uint64_t small_chunk = 10000;
constexpr std::size_t small_chunk_bytes = 12000;

// Digit b, 0-based.
unsigned digit_at(std::span<const limb> sum, std::uint64_t b) {
    limb v = sum[b / digits_per_limb];
    for (std::uint64_t i = b % digits_per_limb; i + 1 < digits_per_limb; ++i) v /= 10;
    return v % 10;
}

// The bytes of the digits b0 .. b1-1 and of what follows them, into `to`, which has room
// for them; binary packs the pairs whose second digit is among them.
template <bool packed, class layout>
void lay_out_chunk(std::span<const limb> sum, std::uint64_t b0, std::uint64_t b1, layout lay, char* to) {
    constexpr std::size_t block_limbs = 4096;
    std::array<char, block_limbs * digits_per_limb> chars;
    chunk_sink out(to);
    unsigned pending = b0 % 2 == 1 ? digit_at(sum, b0 - 1) : 0;
    for (std::uint64_t b = b0; b < b1;) {
        const std::uint64_t li = b / digits_per_limb;
        const std::uint64_t l_end = std::min<std::uint64_t>((b1 + digits_per_limb - 1) / digits_per_limb,
                                                            li + block_limbs);
        DC_ASSERT(l_end <= sum.size());
        for (std::uint64_t i = li; i < l_end; ++i) limb_to_chars(sum[i], &chars[(i - li) * digits_per_limb]);
        const std::uint64_t end = std::min(b1, l_end * digits_per_limb);
        const char* c = chars.data() + (b - li * digits_per_limb);
        while (b < end) {
            const std::uint64_t stop = std::min(end, lay.next_break(b));
            const auto n = static_cast<std::size_t>(stop - b);
            if constexpr (packed) {
                for (std::size_t j = 0; j < n; ++j) {
                    pending = ((pending << 4) | static_cast<unsigned>(c[j] - '0')) & 0xFFu;
                    if (((b + j) & 1) == 1) out.put(static_cast<char>(pending));
                }
            } else {
                out.put_run(c, n);
                lay.after(out, stop);
            }
            c += n;
            b = stop;
        }
    }
}

// Digits in a chunk: a quarter of a thread's share, at most about 2 MB of text.
std::uint64_t chunk_digits(std::uint64_t digits, unsigned threads) {
    const std::uint64_t share = (digits + 4 * threads - 1) / (4 * threads);
    return std::clamp<std::uint64_t>((share + 9999) / 10000 * 10000, small_chunk, 2000000);
}

// Writes digits 0 .. digits-1 through a layout; binary packs instead of writing chars.
// With `bar`, the progress mark for digit b comes after that digit and what follows it.
// The digits are laid out in chunks, a wave of them at once on `threads` threads, and
// written in order, cut where the marks fall. Without memory for a wave, they go
// through one small chunk at a time.
template <bool packed, class layout>
void write_digits(result_sink& out, std::span<const limb> sum, std::uint64_t digits, bool bar, layout lay,
                  unsigned threads) {
    threads = std::max(1u, threads);
    auto bytes = [&](std::uint64_t m) { return packed ? m / 2 : lay.bytes(m); };
    std::uint64_t next_mark = bar ? progress_next_value() : no_mark;
    // Writes the laid-out digits b0 .. b1-1, cut where marks fall.
    auto write_chunk = [&](std::uint64_t b0, std::uint64_t b1, const char* chunk) {
        const std::uint64_t base = bytes(b0);
        std::size_t pos = 0;
        while (next_mark != no_mark && next_mark < b1) {
            const auto at = static_cast<std::size_t>(bytes(next_mark + 1) - base);
            out.put_run(chunk + pos, at - pos);
            pos = at;
            out.flush();
            progress_step(next_mark);
            next_mark = progress_next_value();
        }
        out.put_run(chunk + pos, static_cast<std::size_t>(bytes(b1) - base) - pos);
    };

    std::uint64_t chunk = chunk_digits(digits, threads);
    std::vector<std::unique_ptr<char[]>> wave;
    for (std::uint64_t b = 0; b < digits;) {
        const std::uint64_t left = (digits - b + chunk - 1) / chunk;
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(threads, left));
        wave.clear();
        try {
            wave.reserve(n);
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint64_t b0 = b + i * chunk, b1 = std::min(digits, b0 + chunk);
                // Left uninitialised: the threads that lay the chunks out touch their pages.
                wave.emplace_back(new char[static_cast<std::size_t>(bytes(b1) - bytes(b0))]);
            }
        } catch (const std::bad_alloc&) {
            wave.clear();
        }
        if (wave.empty()) {
            std::array<char, small_chunk_bytes> small;
            const std::uint64_t b1 = std::min(digits, b + small_chunk);
            lay_out_chunk<packed>(sum, b, b1, lay, small.data());
            write_chunk(b, b1, small.data());
            b = b1;
            continue;
        }
        auto lay_out = [&](std::size_t i) {
            const std::uint64_t b0 = b + i * chunk;
            lay_out_chunk<packed>(sum, b0, std::min(digits, b0 + chunk), lay, wave[i].get());
        };
        {
            std::vector<std::jthread> pool;
            std::size_t started = 1;
            try {
                for (; started < n; ++started) pool.emplace_back(lay_out, started);
            } catch (const std::exception&) {
            }
            lay_out(0);
            for (std::size_t i = started; i < n; ++i) lay_out(i);
        }
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t b0 = b + i * chunk;
            write_chunk(b0, std::min(digits, b0 + chunk), wave[i].get());
        }
        b = std::min(digits, b + n * chunk);
    }
    out.flush();
}

}  // namespace

run_status write_result(const result_settings& options, unsigned threads, const std::string* output_path,
                        std::span<const limb> sum) {
    const auto format = static_cast<result_format>(options.format);
    std::FILE* file = nullptr;
    if (output_path) file = std::fopen(output_path->c_str(), format == result_format::binary ? "wb" : "w");
    const bool bar = file != nullptr || !output_shares_error_terminal();
    write_console(text::writing_result);
    if (bar) progress_start(options.digits);
    bool ok = true;
    {
        result_sink out(file ? file : stdout);
        if (options.lead != 0 && format != result_format::binary) out.put_run("2.", 2);
        const bool indent = options.lead != 0;
        switch (format) {
            case result_format::text:
                write_digits<false>(out, sum, options.digits, bar, text_layout{false, indent},
                                         threads);
                break;
            case result_format::text2:
                write_digits<false>(out, sum, options.digits, bar, text_layout{true, indent},
                                         threads);
                break;
            case result_format::raw:
                write_digits<false>(out, sum, options.digits, bar, raw_layout{}, threads);
                break;
            case result_format::binary:
                write_digits<true>(out, sum, options.digits, bar, raw_layout{}, threads);
                break;
        }
        if (bar) progress_step(options.digits);
        if (!file) out.put_run("\n", 1);
        out.flush();
        ok = !out.failed();
    }
    if (file) {
        ok = std::fputc('\n', stdout) != EOF && ok;
        ok = std::fclose(file) == 0 && ok;
    }
    ok = std::fflush(stdout) == 0 && ok;
    // After the digits, so that they are not lost behind the message.
    const bool open_failed = output_path != nullptr && file == nullptr;
    if (open_failed) write_console(text::open_failed);
    if (!ok) {
        write_console(text::write_failed);
        return run_status::write_failed;
    }
    return open_failed ? run_status::open_failed : run_status::ok;
}

bool result_file_usable(const std::string& path) {
    // Writable as the process is, not as its real user: AT_EACCESS.
    auto may = [](const char* p, int mode) { return faccessat(AT_FDCWD, p, mode, AT_EACCESS) == 0; };
    struct stat st{};
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISREG(st.st_mode)) return may(path.c_str(), W_OK);
        return S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode);
    }
    // A name ending in '/' would have to be a folder, which fopen refuses to create.
    if (errno != ENOENT || path.empty() || path.back() == '/') return false;
    const std::size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && may(folder.c_str(), W_OK | X_OK);
}
