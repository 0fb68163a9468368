// radix -- binary fractions and integers to base-10^9 limbs, and limbs to integers.
//
// Cutting a fraction to fewer bits moves it by less than 2^-guard of the unit of the
// places it still has to give, and the cuts above a place add up to less than
// 2^-(guard - 8) of it (fewer than 64 levels).
//
// Checked cuts truncate. The places taken from the cut fractions are those of the root
// fraction wherever the fraction left over after a piece's places, at every split and
// after every peeled piece, lies in [2^-margin, 1 - 2^-margin], margin = guard - 8.
//
// Cuts from above round up, so every fraction is at or above the true value of its
// piece. The rest of a split is taken from the whole precision of its parent and comes
// out exact; its top is exact too unless the true fraction left over after the top's
// places lies within 2^-margin of 1 (the rest then opens with some sixteen nines). The
// computed left-over is at or above the true one, so a computed left-over below
// 1 - 2^-margin rules that out; above it, the integer is converted again the slow way,
// by exact division.
#include "bigint/radix.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "bigint/bulk.h"
#include "bigint/divide.h"
#include "bigint/multiply.h"
#include "bigint/partial_mul.h"
#include "platform/threads.h"
#include "bigint/reciprocal.h"
#include "bigint/tuning.h"

namespace {

constexpr double limb_bits = 29.897352853986263;  // log2(10^9)

// Bits of the reciprocal's scale beyond those of the integers converted.
constexpr std::uint64_t reciprocal_guard_bits = 20;
static_assert(reciprocal_near_error < (std::uint64_t{1} << (reciprocal_guard_bits - 9)));

constexpr std::uint64_t margin_bits = radix_guard_bits - 8;

// The words of f that hold its bits below `bits`, read in place (word_view); it may
// have bits of f's above `bits` too.
mpz_srcptr low_words(mpz_ptr view, const big_int& f, std::uint64_t bits) {
    return word_view(view, f.get(), 0,
                     std::min<std::size_t>(mpz_size(f.get()), (bits + GMP_NUMB_BITS - 1) / GMP_NUMB_BITS));
}

struct converter {
    const fraction_job& job;
    int depth_limit;

    void account(double units) const { job.meter.add(units); }

    void flag() const {
        if (job.unsettled) job.unsettled->store(true, std::memory_order_relaxed);
    }

    // The fraction left over, f / 2^p, must not lie within 2^-margin of 1 (nor, for
    // checked cuts, of 0).
    void check_left_over(const big_int& f, std::uint64_t p) const {
        big_int top;
        mpz_tdiv_q_2exp(top.get(), f.get(), p - margin_bits);
        if (mpz_cmp_ui(top.get(), (1ul << margin_bits) - 1) >= 0) flag();
        if (job.cut == fraction_cut::checked && mpz_sgn(top.get()) == 0) flag();
    }

    void peel(big_int& f, std::uint64_t p, std::uint32_t* out, std::size_t len, bool last) const {
        big_int digit;
        for (std::size_t i = 0; i < len; ++i) {
            mpz_mul_ui(f.get(), f.get(), radix_base);
            mpz_tdiv_q_2exp(digit.get(), f.get(), p);
            out[i] = static_cast<std::uint32_t>(mpz_get_ui(digit.get()));
            mpz_tdiv_r_2exp(f.get(), f.get(), p);
        }
        // After the very last place of an integer nothing is left over.
        if (job.cut == fraction_cut::checked || !last) check_left_over(f, p);
    }

    // The fractions of a piece's two parts, from the piece's f of fraction_bits(len)
    // bits, len > peel_limbs: the top 2^split_level(len) limbs and the rest.
    void split(const big_int& f, std::size_t len, big_int& top_f, big_int& rest_f, unsigned cpus) const {
        const std::uint64_t p = fraction_bits(len);
        const int level = split_level(len);
        const std::size_t top = std::size_t{1} << level, rest = len - top;
        const std::uint64_t p_top = fraction_bits(top), p_rest = fraction_bits(rest);
        // The rest: the fraction part of f * 10^(9 top), cut to its precision. With
        // 10^(9 top) = 5^K 2^K, that is the fraction part of f 5^K over 2^(p - K),
        // and K = 9 top is below the p - p_rest bits the cut drops. Only f's low p - K
        // bits reach that fraction part: the product takes no more of f.
        // Of that product, the bits the cut keeps are all it takes, its whole part left
        // out.
        // f's bits from p - K up add multiples of 2^(p - K) 5^K, above the window: the
        // product reads f's low words in place, to the word past p - K, and no copy of
        // them (four fifths of f) is held beside f, the power and the product's buffers.
        const std::uint64_t K = radix_power_shift(level);
        mpz_t low;
        big_mul_window(rest_f.get(), low_words(low, f, p - K), (*job.pow)[static_cast<std::size_t>(level)].get(),
                       p - p_rest - K, p - K, cpus);
        check_left_over(rest_f, p_rest);
        if (job.cut == fraction_cut::from_above) mpz_add_ui(rest_f.get(), rest_f.get(), 1);
        // The top: f cut to its precision, into an integer of its own: GMP keeps an
        // integer's room when it shrinks in place, and the halves of a conversion would
        // hold their whole's room while they convert.
        big_shift_down(top_f.get(), f.get(), p - p_top, cpus);
        if (job.cut == fraction_cut::from_above) mpz_add_ui(top_f.get(), top_f.get(), 1);
        account(mul_work(static_cast<double>(p)));
    }

    // `last`: the piece ends where the whole number ends.
    void convert(big_int& f, std::uint32_t* out, std::size_t len, int depth, bool last) const {
        if (len <= peel_limbs) {
            peel(f, fraction_bits(len), out, len, last);
            return;
        }
        const std::size_t top = std::size_t{1} << split_level(len);
        big_int top_f, rest_f;
        split(f, len, top_f, rest_f, depth_share(job.threads, depth, depth_limit));
        f.release();
        run_both(
            depth < depth_limit, [&] { convert(top_f, out, top, depth + 1, false); },
            [&] { convert(rest_f, out + top, len - top, depth + 1, last); });
    }

    // The same, each piece of at least tracked_piece_limbs listed in `progress` until
    // its parts are, or until its limbs are written.
    void convert_tracked(std::shared_ptr<const big_int> f, conversion_progress& progress, std::uint32_t* out,
                         std::size_t offset, std::size_t len, int depth, bool last) const {
        if (len < tracked_piece_limbs) {
            const std::shared_ptr<void> token = progress.holding();
            big_int own;
            mpz_set(own.get(), f->get());
            convert(own, out + offset, len, depth, last);
            progress.change(offset, {});
            return;
        }
        const std::size_t top = std::size_t{1} << split_level(len);
        auto top_f = std::make_shared<big_int>(), rest_f = std::make_shared<big_int>();
        {
            const std::shared_ptr<void> token = progress.holding();
            split(*f, len, *top_f, *rest_f, depth_share(job.threads, depth, depth_limit));
            progress.change(offset, {{offset, top, false, top_f}, {offset + top, len - top, last, rest_f}});
        }
        f.reset();
        run_both(
            depth < depth_limit,
            [&] { convert_tracked(std::move(top_f), progress, out, offset, top, depth + 1, false); },
            [&] { convert_tracked(std::move(rest_f), progress, out, offset + top, len - top, depth + 1, last); });
    }
};

// x < 10^(9 len) to its len limbs by exact division: x = hi 10^(9 rest) + lo.
void divide_to_limbs(big_int& x, std::uint32_t* out, std::size_t len,
                     const std::vector<big_int>& pow, int depth, int depth_limit) {
    if (len <= peel_limbs) {
        for (std::size_t i = len; i-- > 0;)
            out[i] = static_cast<std::uint32_t>(mpz_tdiv_q_ui(x.get(), x.get(), radix_base));
        return;
    }
    const int level = split_level(len);
    const std::size_t rest = std::size_t{1} << level, top = len - rest;
    // x = x1 2^K + x0, x1 = hi 5^K + lo1, lo = lo1 2^K + x0, for 10^(9 rest) = 5^K 2^K.
    const std::uint64_t K = radix_power_shift(level);
    big_int hi, lo, x0;
    mpz_tdiv_r_2exp(x0.get(), x.get(), K);
    mpz_tdiv_q_2exp(x.get(), x.get(), K);
    mpz_tdiv_qr(hi.get(), lo.get(), x.get(), pow[static_cast<std::size_t>(level)].get());
    x.release();
    mpz_mul_2exp(lo.get(), lo.get(), K);
    mpz_add(lo.get(), lo.get(), x0.get());
    x0.release();
    run_both(
        depth < depth_limit, [&] { divide_to_limbs(hi, out, top, pow, depth + 1, depth_limit); },
        [&] { divide_to_limbs(lo, out + top, rest, pow, depth + 1, depth_limit); });
}

// The integer of `in`: value(top) 10^(9 rest) + value(rest), the rest 2^level limbs.
void gather(big_int& x, const std::uint32_t* in, std::size_t len, const std::vector<big_int>& pow,
            unsigned threads, int depth, int depth_limit) {
    if (len <= gather_limbs) {
        mpz_set_ui(x.get(), 0);
        for (std::size_t i = 0; i < len; ++i) {
            mpz_mul_ui(x.get(), x.get(), radix_base);
            mpz_add_ui(x.get(), x.get(), in[i]);
        }
        return;
    }
    const int level = split_level(len);
    const std::size_t rest = std::size_t{1} << level, top = len - rest;
    big_int low;
    run_both(
        depth < depth_limit, [&] { gather(x, in, top, pow, threads, depth + 1, depth_limit); },
        [&] { gather(low, in + top, rest, pow, threads, depth + 1, depth_limit); });
    big_mul(x.get(), x.get(), pow[static_cast<std::size_t>(level)].get(),
            depth_share(threads, depth, depth_limit));
    mpz_mul_2exp(x.get(), x.get(), radix_power_shift(level));
    mpz_add(x.get(), x.get(), low.get());
}

// 5^(9 len), the product of the powers 5^(9 2^i) of len's bits, smallest first (the top
// bit of a power of two lies one level past a table made for len). GMP's own power
// takes one thread, and three times as long on all of them.
void odd_power(big_int& r, std::size_t len, const std::vector<big_int>& pow, unsigned threads) {
    mpz_set_ui(r.get(), 1);
    for (std::size_t i = 0; (len >> i) != 0; ++i) {
        if (((len >> i) & 1) == 0) continue;
        if (i < pow.size()) {
            big_mul(r.get(), r.get(), pow[i].get(), threads);
        } else {
            big_int top;
            big_mul(top.get(), pow[i - 1].get(), pow[i - 1].get(), threads);
            big_mul(r.get(), r.get(), top.get(), threads);
        }
    }
}

}  // namespace

std::uint64_t fraction_bits(std::size_t len) {
    return static_cast<std::uint64_t>(std::ceil(static_cast<double>(len) * limb_bits)) +
           radix_guard_bits;
}

int split_level(std::size_t len) {
    int level = 0;
    while ((std::size_t{2} << level) < len) ++level;
    return level;
}

std::vector<big_int> radix_powers(std::size_t count, unsigned threads) {
    std::vector<big_int> pow;
    extend_radix_powers(pow, count, threads);
    return pow;
}

void extend_radix_powers(std::vector<big_int>& pow, std::size_t count, unsigned threads) {
    const std::size_t levels = static_cast<std::size_t>(split_level(count < 2 ? 2 : count)) + 1;
    if (pow.size() < levels) pow.reserve(levels);
    if (pow.empty()) mpz_set_ui(pow.emplace_back().get(), 1953125);  // 5^9
    while (pow.size() < levels) {
        big_int next;
        big_mul(next.get(), pow.back().get(), pow.back().get(), threads);
        pow.push_back(std::move(next));
    }
}

void fraction_to_limbs(big_int& f, std::span<std::uint32_t> out, const fraction_job& job) {
    converter c{job, parallel_depth(job.threads)};
    c.convert(f, out.data(), out.size(), 0, true);
}

namespace {

// One piece, on `threads` CPUs.
void convert_piece(fraction_piece& p, conversion_progress& progress, std::span<std::uint32_t> out,
                   const fraction_job& job, unsigned threads) {
    const fraction_job own{job.pow, threads, job.cut, job.unsettled, job.meter};
    const converter c{own, parallel_depth(threads)};
    c.convert_tracked(std::move(p.f), progress, out.data(), p.offset, p.len, 0, p.last);
}

// The pieces side by side. Many of them, none more than a CPU's share of their work
// (a conversion taken up late: some hundred small pieces), are taken by the CPUs one at
// a time, the largest first, until none is left: the smallest come last, and the end
// waits for little. Fewer, or larger, each go at once on a thread of their own with
// CPUs by their share of the work, rounded up as the levels of a conversion are, and
// the system shares the CPUs among them as among a conversion's branches. Cut in
// halves by the work instead, with CPUs by each side's, they left CPUs idle wherever a
// side's CPUs did not divide among its pieces, and a conversion taken up early in its
// course took longer than the rest of it in the run that saved it
// (bench/results/work_kept.txt, the conversion's pieces).
void convert_pieces(std::vector<fraction_piece>& pieces, conversion_progress& progress, std::span<std::uint32_t> out,
                    const fraction_job& job, unsigned threads) {
    if (pieces.size() == 1) return convert_piece(pieces[0], progress, out, job, threads);
    double total = 0, largest = 0;
    for (const auto& p : pieces) {
        const double w = fraction_work(p.len) + 1;
        total += w;
        largest = std::max(largest, w);
    }
    if (threads > 1 && pieces.size() >= 4 * std::size_t{threads} && threads * largest <= total) {
        std::vector<std::size_t> order(pieces.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t x, std::size_t y) { return pieces[x].len > pieces[y].len; });
        std::atomic<std::size_t> next{0};
        std::atomic<bool> failed{false};
        auto worker = [&] {
            try {
                for (std::size_t i; !failed.load() && (i = next.fetch_add(1)) < order.size();)
                    convert_piece(pieces[order[i]], progress, out, job, 1);
            } catch (...) {
                failed.store(true);
                throw;
            }
        };
        auto all_from = [&](auto& self, unsigned a, unsigned b) -> void {
            if (b - a == 1) return worker();
            const unsigned mid = a + (b - a) / 2;
            run_both(true, [&] { self(self, a, mid); }, [&] { self(self, mid, b); });
        };
        all_from(all_from, 0, threads);
        return;
    }
    auto each_from = [&](auto& self, std::size_t a, std::size_t b) -> void {
        if (b - a == 1) {
            const double share = threads * (fraction_work(pieces[a].len) + 1) / total;
            const unsigned cpus = std::clamp(static_cast<unsigned>(std::ceil(share)), 1u, threads);
            return convert_piece(pieces[a], progress, out, job, cpus);
        }
        const std::size_t mid = a + (b - a) / 2;
        run_both(threads > 1, [&] { self(self, a, mid); }, [&] { self(self, mid, b); });
    };
    each_from(each_from, 0, pieces.size());
}

}  // namespace

void fraction_to_limbs_tracked(conversion_progress& progress, std::span<std::uint32_t> out,
                               const fraction_job& job) {
    std::vector<fraction_piece> pieces = progress.freeze();
    progress.thaw();
    if (!pieces.empty()) convert_pieces(pieces, progress, out, job, job.threads);
}

double fraction_work(std::size_t len) {
    if (len <= peel_limbs) return 0;
    const std::size_t top = std::size_t{1} << split_level(len);
    return mul_work(static_cast<double>(fraction_bits(len))) + fraction_work(top) +
           fraction_work(len - top);
}

decimal_radix::decimal_radix(std::size_t count, unsigned threads) : count_(count) {
    pow_ = radix_powers(count, threads);
    // 10^(9 count) is 5^(9 count) and a shift.
    odd_power(modulus_, count, pow_, threads);
    {
        big_int shifted;
        big_shift_up(shifted.get(), modulus_.get(), 9 * count, threads);
        modulus_.swap(shifted);
    }
    // x < 10^(9 count) has at most the modulus's bits; 20 more keep the reciprocal's
    // error far below a unit of the fraction.
    shift_ = mpz_sizeinbase(modulus_.get(), 2) + reciprocal_guard_bits;
}

void decimal_radix::prepare_to_limbs(unsigned threads) {
    if (mpz_sgn(reciprocal_.get()) != 0) return;
    // 2^k / 10^(9 count) is 2^(k - 9 count) / 5^(9 count): the odd part's reciprocal,
    // whose products are a third shorter.
    const std::uint64_t zeros = 9 * count_;
    big_int r, odd;
    big_shift_down(odd.get(), modulus_.get(), zeros, threads);
    big_reciprocal_near(r.get(), odd.get(), fraction_bits(count_) + shift_ - zeros, threads);
    reciprocal_.swap(r);
}

void decimal_radix::prepare_quotients(unsigned threads) {
    if (ahead_.scale != 0) return;
    // x 2^(p - 9 count) / 5^(9 count) for x < 10^(9 count) has at most p + 1 bits.
    big_int odd;
    big_shift_down(odd.get(), modulus_.get(), 9 * count_, threads);
    quotient_reciprocal r;
    big_quotient_reciprocal(r, odd.get(), fraction_bits(count_) + 1, threads);
    ahead_.y.swap(r.y);
    ahead_.scale = r.scale;
}

void decimal_radix::to_limbs(const big_int& x, std::span<std::uint32_t> out, unsigned threads,
                             const work_meter& meter) const {
    big_int f;
    std::size_t len = count_;  // the limbs converted, the last of out
    if (mpz_sgn(reciprocal_.get()) != 0) {
        // x / 10^(9 count) as a fraction of p = fraction_bits(count) bits, from above:
        // the reciprocal is within reciprocal_near_error units of 2^(p + shift) /
        // 10^(9 count) and x below 2^(shift - 20), so the product over 2^shift is
        // within 2^-9 of x 2^p / 10^(9 count), its floor less than 1 + 2^-9 below, and
        // two more put it above by less than three units.
        big_int product;
        big_mul(product.get(), x.get(), reciprocal_.get(), threads);
        big_shift_down(f.get(), product.get(), shift_, threads);
        product.release();
        mpz_add_ui(f.get(), f.get(), 2);
        // What comes before the fraction's conversion, done.
        meter.add(to_limbs_work() - fraction_work(len));
    } else {
        // Only the last len limbs that x can fill, x < 2^bits <= 10^(9 len) (a limb to
        // spare against the rounding of the logarithm), where they are far fewer than
        // count: the quotient and the fraction's conversion shrink with them, for the
        // price of 5^(9 len), about one product.
        const std::size_t fit =
            static_cast<std::size_t>(static_cast<double>(mpz_sizeinbase(x.get(), 2)) / limb_bits) + 2;
        if (fit <= count_ - count_ / 8) len = fit;
        // x 2^p / 10^(9 len) = x 2^(p - 9 len) / 5^(9 len), from below by at most two
        // units and its floor less than one: three more put it above by less than three
        // units.
        const std::uint64_t zeros = 9 * len;
        big_int odd;
        if (len == count_) {
            big_shift_down(odd.get(), modulus_.get(), zeros, threads);
        } else {
            odd_power(odd, len, pow_, threads);
        }
        // What a conversion on fewer limbs leaves out counts as the quotient's.
        big_quotient_below(f.get(), x.get(), fraction_bits(len) - zeros, odd.get(), threads,
                           meter.share(to_limbs_work() - fraction_work(len)),
                           len == count_ && ahead_.scale != 0 ? &ahead_ : nullptr);
        mpz_add_ui(f.get(), f.get(), 3);
    }
    std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(count_ - len), 0);
    std::atomic<bool> unsettled{false};
    fraction_job job{&pow_, threads, fraction_cut::from_above, &unsettled, meter};
    fraction_to_limbs(f, out.subspan(count_ - len, len), job);
    if (!unsettled.load()) return;
    big_int copy;
    mpz_set(copy.get(), x.get());
    divide_to_limbs(copy, out.data(), count_, pow_, 0, parallel_depth(threads));
}

void decimal_radix::from_limbs(big_int& x, std::span<const std::uint32_t> in, unsigned threads) const {
    limbs_to_integer(x, in, pow_, threads);
}

void limbs_to_integer(big_int& x, std::span<const std::uint32_t> in, const std::vector<big_int>& pow,
                      unsigned threads) {
    // Leading zeros add nothing: a term that has shrunk converts in less time.
    const auto lead = std::find_if(in.begin(), in.end(), [](std::uint32_t l) { return l != 0; });
    in = in.subspan(static_cast<std::size_t>(lead - in.begin()));
    gather(x, in.data(), in.size(), pow, threads, 0, parallel_depth(threads));
}

namespace {

// gather over the limbs at in[offset, offset + len), its pieces listed.
std::shared_ptr<const big_int> gather_tracked(const std::uint32_t* in, std::size_t offset, std::size_t len,
                                              const std::vector<big_int>& pow, unsigned threads, int depth,
                                              int depth_limit, gather_progress& progress) {
    if (auto done = progress.find(offset, len)) return done->x;
    auto x = std::make_shared<big_int>();
    if (len < tracked_piece_limbs) {
        gather(*x, in + offset, len, pow, threads, depth, depth_limit);
        return x;
    }
    const int level = split_level(len);
    const std::size_t rest = std::size_t{1} << level, top = len - rest;
    std::shared_ptr<const big_int> hi, lo;
    run_both(
        depth < depth_limit,
        [&] { hi = gather_tracked(in, offset, top, pow, threads, depth + 1, depth_limit, progress); },
        [&] { lo = gather_tracked(in, offset + top, rest, pow, threads, depth + 1, depth_limit, progress); });
    const std::shared_ptr<void> token = progress.holding();
    big_mul(x->get(), hi->get(), pow[static_cast<std::size_t>(level)].get(), depth_share(threads, depth, depth_limit));
    mpz_mul_2exp(x->get(), x->get(), radix_power_shift(level));
    mpz_add(x->get(), x->get(), lo->get());
    progress.change(offset + top, {{offset, len, x}});
    return x;
}

}  // namespace

std::shared_ptr<const big_int> limbs_to_integer_tracked(std::span<const std::uint32_t> in,
                                                       const std::vector<big_int>& pow, unsigned threads,
                                                       gather_progress& progress) {
    const auto lead = static_cast<std::size_t>(
        std::find_if(in.begin(), in.end(), [](std::uint32_t l) { return l != 0; }) - in.begin());
    if (lead == in.size()) return std::make_shared<const big_int>();
    return gather_tracked(in.data(), lead, in.size() - lead, pow, threads, 0, parallel_depth(threads), progress);
}

void radix_odd_power(big_int& r, std::size_t len, const std::vector<big_int>& pow, unsigned threads) {
    odd_power(r, len, pow, threads);
}
