// divide -- quotients of big integers over threads.
//
// A quotient from below, Karp and Markstein's way: with Q the quotient's bits, h = Q/2
// and y within E units of 2^(n + h + g) / d, the product of y and the top h + g + 2 bits
// of a 2^shift gives the quotient's top h bits q0 to within one; the remainder
// a 2^shift - d q0 2^c, exact, is below 2 d 2^c, and its top c + g + 1 bits times y
// give the c bits below to within E 2^-(h + g - c + 2) + 2^(1 - g) of the truth, so the
// sum is the floor of the quotient, one above or one below it, for g guard bits with
// 2^g far above E. The reciprocal has half the quotient's precision, and every product
// but d q0 is of halves.
#include "bigint/divide.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "bigint/big_int.h"
#include "bigint/bulk.h"
#include "bigint/multiply.h"
#include "bigint/ntt.h"
#include "bigint/partial_mul.h"
#include "bigint/reciprocal.h"
#include "bigint/tuning.h"

namespace {

// x 2^e, rounded down when e < 0.
void scale_floor(mpz_ptr r, mpz_srcptr x, std::int64_t e, unsigned threads) {
    if (e >= 0) {
        big_shift_up(r, x, static_cast<mp_bitcnt_t>(e), threads);
    } else {
        big_shift_down(r, x, static_cast<mp_bitcnt_t>(-e), threads);
    }
}

// Gives back the room of x beyond its digits (for a block of huge pages, the pages past
// them; see multiply.cpp's memory functions).
void shrink_to_fit(mpz_ptr x) { mpz_realloc2(x, std::max<mp_bitcnt_t>(1, mpz_sizeinbase(x, 2))); }

constexpr std::uint64_t guard = 32;
// A reciprocal cut from a longer one lies within one more unit of its target.
static_assert(reciprocal_near_error + 1 < (std::uint64_t{1} << (guard - 2)));

// The scale of the reciprocal that a quotient of `bits` bits by d of n bits takes.
std::uint64_t reciprocal_scale(std::uint64_t n, std::uint64_t bits) { return n + (bits + 1) / 2 + guard; }

// The parts d is cut into for the remainder d q0 where the caller gives its inputs up:
// the fewest, two to four, whose products by q0 take at most four fifths of the buffers
// of the remainder's one product (whose transform is as long as d, as one of two halves
// of d is), else 1. The transform's lengths go in steps of 4/3 and 3/2: at 10^9 and
// 2 10^9 places three parts' products (5/6 of the result's bits) fit the step below the
// whole product's; at the largest count only four parts' (3/4) do.
unsigned remainder_parts(std::size_t d_words, std::size_t q0_words, unsigned threads) {
    if (choose_mul(d_words, q0_words, threads) != mul_method::ntt) return 1;
    const std::size_t half = (d_words + 1) / 2;
    const std::size_t whole = ntt_mul_bytes(half, half);
    for (unsigned p = 2; p <= 4; ++p) {
        const std::size_t part = (d_words + p - 1) / p;
        if (5 * ntt_mul_bytes(std::max(part, q0_words), std::min(part, q0_words)) <= 4 * whole) return p;
    }
    return 1;
}

// The words of d's top part, the first of the remainder's products: the most, down to
// an eighth of the other parts' `part`, whose product by q0 takes at most four fifths
// of their buffers, else `part` (the parts all alike). That product alone meets a, d, y
// and q0 all at once, the division's peak where it gives its inputs up; the parts after
// it meet the remainder left and the copy of d's lower parts instead, about a result's
// size less. At 10^9 places the top part is some 0.1 of d, its transform a step shorter
// than the others'; one product more, of the shortest.
std::size_t top_part_words(std::size_t part, std::size_t q0_words) {
    auto bytes = [&](std::size_t w) { return ntt_mul_bytes(std::max(w, q0_words), std::min(w, q0_words)); };
    const std::size_t others = bytes(part);
    std::size_t lo = part / 8, hi = part;  // bytes(lo) fits (if any does), bytes(hi) may not
    if (others == 0 || lo == 0 || 5 * bytes(lo) > 4 * others) return part;
    while (hi - lo > 1) {
        const std::size_t mid = lo + (hi - lo) / 2;
        (5 * bytes(mid) <= 4 * others ? lo : hi) = mid;
    }
    return lo;
}

// q0 = floor(a_top y 2^e / 2^(scale + c)), the quotient's top h bits to within one,
// from the top h + guard + 2 bits of a 2^shift (cut at a whole word so that they are a's
// own words, read in place: more bits of a only bring q0 nearer).
void quotient_top(big_int& q0, mpz_srcptr a, std::uint64_t shift, std::uint64_t h, std::uint64_t scale,
                  std::uint64_t c, const big_int& y, bool release, unsigned threads) {
    const std::uint64_t a_bits = mpz_sizeinbase(a, 2);
    const std::uint64_t keep = h + guard + 2;
    const std::uint64_t a_cut = a_bits > keep ? (a_bits - keep) / GMP_NUMB_BITS * GMP_NUMB_BITS : 0;
    const std::int64_t e_q0 = static_cast<std::int64_t>(shift + a_cut) - static_cast<std::int64_t>(scale + c);
    mpz_t view, y_lo, y_hi;
    mpz_srcptr top = word_view(view, a, a_cut / GMP_NUMB_BITS, mpz_size(a));
    // Where the caller gives its inputs up, the product meets a, d and y at the
    // division's peak: it is made of y's halves, the low one's product first and
    // cut down by the bits that the shift drops anyway (floor((X 2^w + l) / 2^E)
    // is floor((X + floor(l / 2^w)) / 2^(E - w)) for E >= w), so that the largest
    // product is three quarters as long.
    const std::size_t y_words = mpz_size(y.get()), w = y_words / 2;
    const std::uint64_t w_bits = GMP_NUMB_BITS * std::uint64_t{w};
    if (release && w > 0 && e_q0 < 0 && static_cast<std::uint64_t>(-e_q0) >= w_bits &&
        choose_mul(mpz_size(top), y_words, threads) == mul_method::ntt) {
        big_int lo;
        big_mul(lo.get(), top, word_view(y_lo, y.get(), 0, w), threads);
        big_shift_down(lo.get(), lo.get(), w_bits, threads);
        shrink_to_fit(lo.get());
        big_mul(q0.get(), top, word_view(y_hi, y.get(), w, y_words), threads);
        big_add(q0.get(), q0.get(), lo.get(), threads);
        lo.release();
        scale_floor(q0.get(), q0.get(), e_q0 + static_cast<std::int64_t>(w_bits), threads);
    } else {
        big_mul(q0.get(), top, y.get(), threads);
        scale_floor(q0.get(), q0.get(), e_q0, threads);
    }
    // A shift in place keeps the product's room, twice what q0 now needs, and its pages.
    shrink_to_fit(q0.get());
}

// u = floor(u y / 2^shift) - 1 into `out` (which may be u), and q = q0 2^c + out.
void corrected(mpz_ptr q, mpz_ptr out, mpz_srcptr u, mpz_srcptr y, mpz_srcptr q0, std::uint64_t c,
               std::uint64_t shift, unsigned threads, const work_meter& meter) {
    big_mul(out, u, y, threads);
    meter.add(0.2);
    big_shift_down(out, out, shift, threads);
    shrink_to_fit(out);
    mpz_sub_ui(out, out, 1);
    big_shift_up(q, q0, c, threads);
    mpz_add(q, q, out);
}

// The quotient from q0 and the remainder's top u (the correction's operand): handed out
// first as the correction where the caller keeps its work, which then needs u as it is.
void quotient_from_top(mpz_ptr q, big_int&& u, std::shared_ptr<const big_int> q0, std::shared_ptr<const big_int> y,
                       std::uint64_t c, std::uint64_t shift, const quotient_inputs* inputs, unsigned threads,
                       const work_meter& meter) {
    if (inputs != nullptr && inputs->correcting) {
        const quotient_correction left{std::move(q0), std::make_shared<const big_int>(std::move(u)), std::move(y), c,
                                       shift};
        inputs->correcting(left);
        big_quotient_corrected(q, left, threads, meter);
        return;
    }
    corrected(q, u.get(), u.get(), y->get(), q0->get(), c, shift, threads, meter);
    if (mpz_sgn(q) < 0) mpz_set_ui(q, 0);
}

// out = from 2^e - p 2^at, kept at the lower of the two exponents (e becomes it).
void take_off(big_int& out, mpz_srcptr from, std::uint64_t& e, big_int& p, std::uint64_t at, unsigned threads) {
    if (at >= e) {
        big_shift_up(out.get(), p.get(), at - e, threads);
        p.release();
        big_sub(out.get(), from, out.get(), threads);
    } else {
        big_shift_up(out.get(), from, e - at, threads);
        e = at;
        big_sub(out.get(), out.get(), p.get(), threads);
    }
    shrink_to_fit(out.get());
}

// The remainder's parts still to take off, each adding `share` to the meter, then the
// quotient; with `inputs` (a caller that keeps its work) each step is handed out.
void remainder_on(mpz_ptr q, quotient_remainder st, unsigned threads, const work_meter& meter, double share,
                  const quotient_inputs* inputs) {
    while (!st.starts.empty()) {
        const std::uint64_t w0 = st.starts.front();
        const auto token = inputs != nullptr && inputs->hold ? inputs->hold() : std::shared_ptr<void>();
        // The part's words are read in place: d's low words stay as they came, for
        // the states handed out, until the last part.
        const std::uint64_t top = std::min<std::uint64_t>(mpz_size(st.low->get()), st.end);
        if (w0 < top) {
            big_int p, t;
            mpz_t view;
            big_mul(p.get(), word_view(view, st.low->get(), w0, top), st.q0->get(), threads);
            take_off(t, st.x->get(), st.e, p, st.c - st.m + GMP_NUMB_BITS * w0, threads);
            st.x = std::make_shared<const big_int>(std::move(t));
        }
        st.end = w0;
        st.starts.erase(st.starts.begin());
        meter.add(share);
        if (inputs != nullptr && inputs->remaining) inputs->remaining(st);
    }
    st.low.reset();
    // The correction floor(u y / 2^(scale - low)) is within 2^(1 - guard) of
    // x 2^(e + m) / d, so within one of its floor; one less is at or below it.
    const std::uint64_t low = st.n - guard;
    big_int u;
    scale_floor(u.get(), st.x->get(),
                static_cast<std::int64_t>(st.e + st.m) - static_cast<std::int64_t>(low), threads);
    st.x.reset();
    quotient_from_top(q, std::move(u), std::move(st.q0), std::move(st.y), st.c, st.scale - low, inputs, threads,
                      meter);
}

// The quotient from below, as big_quotient_below describes it, for na > n; with r, for
// shift 0, also the remainder a - q d, in [0, 3d): the remainder the top half leaves
// less d times the low half, where a - q d would take a product of the whole quotient.
void quotient_from_below(mpz_ptr q, mpz_ptr r, mpz_srcptr a, std::uint64_t shift, mpz_srcptr d,
                         unsigned threads, const work_meter& meter = {},
                         const quotient_reciprocal* ahead = nullptr, const quotient_inputs* inputs = nullptr) {
    const std::uint64_t n = mpz_sizeinbase(d, 2);
    const std::uint64_t a_bits = mpz_sizeinbase(a, 2), na = a_bits + shift;
    // The quotient has at most na - n + 1 bits: its top h from the reciprocal, the c
    // below them from the remainder that the top leaves, by the same reciprocal.
    const std::uint64_t bits = na - n + 1, h = (bits + 1) / 2, c = bits - h;
    const std::uint64_t scale = reciprocal_scale(n, bits);
    const bool release = inputs != nullptr && inputs->release && r == nullptr;
    // Where the caller keeps its work, each part is made under its token and handed out.
    const bool keeps = release && inputs->made;
    auto hold = [&] { return keeps && inputs->hold ? inputs->hold() : std::shared_ptr<void>(); };
    // What an earlier division made is taken where it is of this one's precision: y
    // within its bits of 2^scale / d, q0 within the top h bits.
    const quotient_made* was = release ? inputs->taken_up : nullptr;
    const bool y_taken = was != nullptr && was->y && was->scale == scale && mpz_sgn(was->y->get()) > 0 &&
                         mpz_sizeinbase(was->y->get(), 2) + n >= scale &&
                         mpz_sizeinbase(was->y->get(), 2) + n <= scale + 2;
    const bool q0_taken = y_taken && was->q0 && mpz_sizeinbase(was->q0->get(), 2) <= h + 1;
    std::shared_ptr<const big_int> y;
    // The reciprocal is about two fifths of the work, and each of the three products
    // of halves that follow a fifth.
    if (y_taken) {
        y = was->y;
        meter.add(0.4);
    } else {
        const auto token = hold();
        auto made = std::make_shared<big_int>();
        if (ahead != nullptr && ahead->scale >= scale) {
            big_shift_down(made->get(), ahead->y.get(), ahead->scale - scale, threads);
            meter.add(0.4);
        } else {
            big_reciprocal_near(made->get(), d, scale, threads, meter.share(0.4));
        }
        y = std::move(made);
        if (keeps) inputs->made({y, scale, nullptr});
    }
    // The quotient's top bits.
    std::shared_ptr<const big_int> q0;
    if (q0_taken) {
        q0 = was->q0;
        meter.add(0.2);
    } else {
        const auto token = hold();
        auto top_made = std::make_shared<big_int>();
        quotient_top(*top_made, a, shift, h, scale, c, *y, release, threads);
        meter.add(0.2);
        q0 = std::move(top_made);
        if (keeps) inputs->made({y, scale, q0});
    }
    // The remainder a 2^shift - d q0 2^c, exact, as rem 2^m.
    const std::uint64_t m = std::min(c, shift), j = c - m;
    big_int rem, u;
    const unsigned parts = !release ? 1
                           : inputs->pieces != 0 ? inputs->pieces
                                                 : remainder_parts(mpz_size(d), mpz_size(q0->get()), threads);
    if (parts < 2) {
        // Its top as u 2^(n - guard). With j = c - m and a 2^(shift - m) = a_hi 2^j + a_lo,
        // rem = a_lo - (d q0 - a_hi) 2^j, and as |rem| < 2 d 2^j, d q0 lies within
        // 2^(n + 2) of a_hi = floor(a 2^(shift - c)): of the product only that offset is
        // made.
        big_mul_offset(rem.get(), d, q0->get(), a, static_cast<std::int64_t>(shift) - static_cast<std::int64_t>(c),
                       n + 4, threads);
        meter.add(0.2);
        mpz_neg(rem.get(), rem.get());
        mpz_mul_2exp(rem.get(), rem.get(), j);
        if (shift < c) {
            // a_lo = a mod 2^j; above it, a 2^(shift - m) = a has no bits to spare.
            big_int a_lo;
            big_low_bits(a_lo.get(), a, j, threads);
            mpz_add(rem.get(), rem.get(), a_lo.get());
        }
        if (release) inputs->release();
    } else {
        // rem = x 2^e, from x = a, e = shift - m, less d q0 2^(c - m) a part of d at a
        // time from the top, each product the shorter by the parts below it. What is
        // left shrinks as it goes, to about d's low parts times q0. Once the top part's
        // product is taken off, a is read no more, and of d only the parts below it, kept
        // in a number of their own so that the inputs go.
        // The top part is the shortest (top_part_words), the rest cut in `parts` alike;
        // pieces set by the caller (tests) cut d the same way, the top part half the
        // others, in that many products.
        const std::size_t d_words = mpz_size(d);
        std::vector<std::size_t> starts;  // each part's first word, from the top down
        {
            const bool set = inputs->pieces != 0;
            const unsigned rest_parts = set ? parts - 1 : parts;
            const std::size_t part = (d_words + parts - 1) / parts;
            const std::size_t top = std::min(d_words, set ? (part + 1) / 2 : top_part_words(part, mpz_size(q0->get())));
            if (!set && top == part) {
                for (unsigned i = parts; i-- > 0;) starts.push_back(i * part);
            } else {
                const std::size_t below = d_words - top, rest_part = (below + rest_parts - 1) / rest_parts;
                starts.push_back(below);
                for (unsigned i = rest_parts; i-- > 0;) starts.push_back(std::min(below, i * rest_part));
            }
        }
        const double share = 0.2 / static_cast<double>(starts.size());
        big_int x;
        mpz_srcptr from = a;  // x, or a before the first part
        std::uint64_t e = shift - m;
        std::size_t end = d_words;  // the end of the part at `w0`: the start of the one above
        std::size_t next = 0;
        // The top part (the first of any words), after which a is read no more.
        while (next < starts.size() && from == a) {
            const std::size_t w0 = starts[next++];
            if (w0 < end) {
                big_int p;
                mpz_t view;
                big_mul(p.get(), word_view(view, d, w0, end), q0->get(), threads);
                take_off(x, a, e, p, c - m + GMP_NUMB_BITS * std::uint64_t{w0}, threads);
                from = x.get();
            }
            end = w0;
            meter.add(share);
        }
        if (from == a) mpz_set(x.get(), a);  // (d's words all zero: not for d > 0)
        auto low = std::make_shared<big_int>();
        big_low_bits(low->get(), d, GMP_NUMB_BITS * std::uint64_t{end}, threads);
        shrink_to_fit(low->get());
        inputs->release();
        quotient_remainder st{std::make_shared<const big_int>(std::move(x)), std::move(low), std::move(q0),
                              std::move(y), e, c, m, n, scale, end,
                              std::vector<std::uint64_t>(starts.begin() + static_cast<std::ptrdiff_t>(next), starts.end())};
        const quotient_inputs* keeping = keeps ? inputs : nullptr;
        if (keeping != nullptr && keeping->remaining) keeping->remaining(st);
        remainder_on(q, std::move(st), threads, meter, share, keeping);
        return;
    }
    // The correction floor(u y / 2^(scale - low)) is within 2^(1 - guard) of
    // rem 2^m / d, so within one of its floor; one less is at or below it.
    const std::uint64_t low = n - guard;
    scale_floor(u.get(), rem.get(), static_cast<std::int64_t>(m) - static_cast<std::int64_t>(low), threads);
    if (r == nullptr) {
        rem.release();
        quotient_from_top(q, std::move(u), std::move(q0), std::move(y), c, scale - low, keeps ? inputs : nullptr,
                          threads, meter);
        return;
    }
    corrected(q, u.get(), u.get(), y->get(), q0->get(), c, scale - low, threads, meter);
    y.reset();
    if (mpz_sgn(q) < 0) {
        // The quotient is 0.
        mpz_set_ui(q, 0);
        mpz_set(r, a);
        return;
    }
    // a - q d = rem - d (q - q0 2^c), a product of the low half only, of which, as the
    // remainder lies in [0, 3d), only its offset from rem is made.
    big_mul_offset(u.get(), u.get(), d, rem.get(), 0, n + 3, threads);
    mpz_neg(r, u.get());
}

}  // namespace

void big_divmod(mpz_ptr q, mpz_ptr r, mpz_srcptr a, mpz_srcptr d, unsigned threads) {
    const std::uint64_t n = mpz_sizeinbase(d, 2), na = mpz_sizeinbase(a, 2);
    if (threads < 2 || n < threaded_divmod_bits || na <= n) {
        mpz_tdiv_qr(q, r, a, d);
        return;
    }
    quotient_from_below(q, r, a, 0, d, threads);
    while (mpz_cmp(r, d) >= 0) {
        mpz_sub(r, r, d);
        mpz_add_ui(q, q, 1);
    }
}

void big_quotient_reciprocal(quotient_reciprocal& r, mpz_srcptr d, std::uint64_t quotient_bits,
                             unsigned threads) {
    const std::uint64_t scale = reciprocal_scale(mpz_sizeinbase(d, 2), quotient_bits);
    big_reciprocal_near(r.y.get(), d, scale, threads);
    r.scale = scale;
}

void big_quotient_below(mpz_ptr q, mpz_srcptr a, std::uint64_t shift, mpz_srcptr d,
                        unsigned threads, const work_meter& meter, const quotient_reciprocal* ahead,
                        const quotient_inputs* inputs) {
    const std::uint64_t n = mpz_sizeinbase(d, 2);
    const auto done = [&] {
        if (inputs != nullptr && inputs->release) inputs->release();
    };
    if (mpz_sgn(a) == 0) {
        mpz_set_ui(q, 0);
        meter.add(1);
        done();
        return;
    }
    const std::uint64_t na = mpz_sizeinbase(a, 2) + shift;
    // On one thread GMP's own division is the faster.
    if (threads < 2 || n < threaded_bits || na <= n) {
        big_int x;
        mpz_mul_2exp(x.get(), a, shift);
        mpz_tdiv_q(q, x.get(), d);
        meter.add(1);
        done();
        return;
    }
    quotient_from_below(q, nullptr, a, shift, d, threads, meter, ahead, inputs);
}

void big_quotient_remainder(mpz_ptr q, quotient_remainder r, unsigned threads, const work_meter& meter,
                            const quotient_inputs* inputs) {
    const double share = r.starts.empty() ? 0 : 0.1 / static_cast<double>(r.starts.size());
    remainder_on(q, std::move(r), threads, meter, share, inputs);
}

void big_quotient_corrected(mpz_ptr q, const quotient_correction& c, unsigned threads, const work_meter& meter) {
    big_int w;
    corrected(q, w.get(), c.u->get(), c.y->get(), c.q0->get(), c.c, c.shift, threads, meter);
    if (mpz_sgn(q) < 0) mpz_set_ui(q, 0);
}
