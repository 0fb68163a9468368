// reciprocal -- Newton's iteration.
//
// For d of n bits and p = k - n, y = 2^k / d has p + 1 bits. Take y at half the
// precision, h = p/2 + 1 bits, from the top h + 64 bits of d (the cut moves it by less
// than 2^-(h + 63) of itself), scale it up, and make one Newton step:
//   e = 2^k - d y,   y' = y + floor(y e / 2^k),
// where only the top p - h + 64 bits of y and of e matter to the correction. The error
// of y' is a few units. A divisor of many more than p bits is cut to p + 128 first: the
// bits cut move 2^k / d by less than 2^-120 of a unit.
#include "bigint/reciprocal.h"

#include "bigint/big_int.h"
#include "bigint/bulk.h"
#include "bigint/multiply.h"
#include "bigint/partial_mul.h"
#include "bigint/tuning.h"

namespace {

constexpr std::uint64_t guard_bits = 64;
// d y lies within 2^n (reciprocal_near_error + 1) of its target (see approximate).
static_assert(reciprocal_near_error < (std::uint64_t{1} << 11));

void exact(mpz_ptr r, mpz_srcptr d, std::uint64_t k) {
    big_int top;
    mpz_setbit(top.get(), k);
    mpz_tdiv_q(r, top.get(), d);
}

// r within a few units of 2^k / d; a round of precision p adds p / (2 top) of the
// meter's units, for the top round's precision `top`, and the exact start the rest.
void approximate(mpz_ptr r, mpz_srcptr d, std::uint64_t k, unsigned threads, const work_meter& meter,
                 double top_bits) {
    const std::uint64_t n = mpz_sizeinbase(d, 2);
    if (k < n || k - n <= reciprocal_exact_bits) {
        exact(r, d, k);
        meter.add(k > n ? static_cast<double>(k - n) / top_bits : 1.0);
        return;
    }
    const std::uint64_t p = k - n, h = p / 2 + 1;
    if (n > p + 2 * guard_bits) {
        // Bits of d this far below y's precision move 2^k / d by less than a unit:
        // the product d y below need not be longer than y calls for.
        const std::uint64_t drop = n - (p + 2 * guard_bits);
        big_int top;
        big_shift_down(top.get(), d, drop, threads);
        approximate(r, top.get(), k - drop, threads, meter, top_bits);
        return;
    }
    const std::uint64_t cut = n > h + guard_bits ? n - (h + guard_bits) : 0;
    big_int top, y, e;
    big_shift_down(top.get(), d, cut, threads);
    // 2^(m + h) / top, m the bits of top, is y / 2^(p - h): y here is unshifted, so
    // the product below is d times the h bits that y really has.
    approximate(y.get(), top.get(), (n - cut) + h, threads, meter, top_bits);
    top.release();
    const std::uint64_t up = p - h;
    // e = 2^k - d y 2^up = (2^(k - up) - d y) 2^up. With y within a few units of its
    // target, d y lies within 2^n (error + 1) of 2^(k - up): of the product only that
    // offset is made.
    {
        big_int one;
        mpz_set_ui(one.get(), 1);
        big_mul_offset(e.get(), d, y.get(), one.get(), static_cast<std::int64_t>(k - up), n + 12, threads);
        mpz_neg(e.get(), e.get());
    }
    // floor(y e 2^(2 up) / 2^k) from the top bits of both.
    const std::uint64_t keep = p - h + guard_bits;
    const std::uint64_t e_bits = mpz_sizeinbase(e.get(), 2), y_bits = mpz_sizeinbase(y.get(), 2);
    const std::uint64_t cut_e = e_bits > keep ? e_bits - keep : 0;
    const std::uint64_t cut_y = y_bits > keep ? y_bits - keep : 0;
    big_int ey, yt;
    big_shift_down(e.get(), e.get(), cut_e, threads);
    big_shift_down(yt.get(), y.get(), cut_y, threads);
    big_mul(ey.get(), e.get(), yt.get(), threads);
    e.release();
    yt.release();
    const std::uint64_t scale = cut_e + cut_y + 2 * up;
    if (scale < k) {
        big_shift_down(ey.get(), ey.get(), k - scale, threads);
    } else {
        mpz_mul_2exp(ey.get(), ey.get(), scale - k);
    }
    big_shift_up(r, y.get(), up, threads);
    mpz_add(r, r, ey.get());
    meter.add(static_cast<double>(p) / (2 * top_bits));
}

}  // namespace

void big_reciprocal_near(mpz_ptr r, mpz_srcptr d, std::uint64_t k, unsigned threads,
                         const work_meter& meter) {
    const std::uint64_t n = mpz_sizeinbase(d, 2);
    approximate(r, d, k, threads, meter, k > n ? static_cast<double>(k - n) : 1.0);
}
