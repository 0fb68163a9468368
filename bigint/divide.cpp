// divide -- long division in digits of the divisor's size, by Barrett's reduction.
//
// With d of n bits and v = floor(2^(2n) / d), a two-digit X = r 2^n + x (r < d, x < 2^n)
// has the quotient digit floor(X / d) < 2^n, and q0 = floor(floor(X / 2^(n-1)) v / 2^(n+1))
// falls short of it by at most two; the remainder X - q0 d then takes at most two more
// subtractions of d.
//
// A quotient from below: with Q the quotient's bits and y within E units of
// 2^(n + Q + g) / d, and a cut to its top Q + g + 2 bits, floor(a_top y / 2^...) is
// within E 2^-g + 2^-g of a 2^shift / d, so it is the floor of that quotient, one above
// or one below it, for g guard bits with 2^g far above E.
#include "bigint/divide.h"

#include <cstdint>

#include "bigint/big_int.h"
#include "bigint/multiply.h"
#include "bigint/reciprocal.h"

namespace {

// Divisors below this many bits are left to GMP: its own division is as fast there.
constexpr std::size_t threaded_bits = std::size_t{1} << 20;
// Nor is a quotient of less than a digit worth a reciprocal.

}  // namespace

void big_divmod(mpz_ptr q, mpz_ptr r, mpz_srcptr a, mpz_srcptr d, unsigned threads) {
    const std::uint64_t n = mpz_sizeinbase(d, 2), na = mpz_sizeinbase(a, 2);
    if (threads < 2 || n < threaded_bits || na <= n) {
        mpz_tdiv_qr(q, r, a, d);
        return;
    }
    big_int v;
    big_reciprocal(v.get(), d, 2 * n, threads);
    const std::uint64_t digits = (na + n - 1) / n;
    big_int x, est, qd;
    mpz_set_ui(r, 0);
    mpz_set_ui(q, 0);
    for (std::uint64_t j = digits; j-- > 0;) {
        // X = r 2^n + the j-th n-bit digit of a.
        mpz_tdiv_q_2exp(x.get(), a, j * n);
        mpz_tdiv_r_2exp(x.get(), x.get(), n);
        mpz_mul_2exp(r, r, n);
        mpz_add(x.get(), x.get(), r);
        mpz_tdiv_q_2exp(est.get(), x.get(), n - 1);
        big_mul(est.get(), est.get(), v.get(), threads);
        mpz_tdiv_q_2exp(est.get(), est.get(), n + 1);
        big_mul(qd.get(), est.get(), d, threads);
        mpz_sub(r, x.get(), qd.get());
        while (mpz_cmp(r, d) >= 0) {
            mpz_sub(r, r, d);
            mpz_add_ui(est.get(), est.get(), 1);
        }
        mpz_mul_2exp(q, q, n);
        mpz_add(q, q, est.get());
    }
}

void big_quotient_below(mpz_ptr q, mpz_srcptr a, std::uint64_t shift, mpz_srcptr d,
                        unsigned threads) {
    constexpr std::uint64_t guard = 32;
    static_assert(reciprocal_near_error < (std::uint64_t{1} << (guard - 2)));
    const std::uint64_t n = mpz_sizeinbase(d, 2);
    if (mpz_sgn(a) == 0) {
        mpz_set_ui(q, 0);
        return;
    }
    const std::uint64_t na = mpz_sizeinbase(a, 2) + shift;
    // On one thread GMP's own division is the faster.
    if (threads < 2 || n < threaded_bits || na <= n) {
        big_int x;
        mpz_mul_2exp(x.get(), a, shift);
        mpz_tdiv_q(q, x.get(), d);
        return;
    }
    // The quotient has at most na - n + 1 bits.
    const std::uint64_t bits = na - n + 1;
    const std::uint64_t scale = n + bits + guard;
    big_int y, top;
    big_reciprocal_near(y.get(), d, scale, threads);
    // a 2^shift = top 2^cut + (less than 2^cut), top of bits + guard + 2 bits or fewer.
    const std::uint64_t a_bits = mpz_sizeinbase(a, 2);
    const std::uint64_t keep = bits + guard + 2;
    const std::uint64_t cut = a_bits > keep ? a_bits - keep : 0;
    mpz_tdiv_q_2exp(top.get(), a, cut);
    big_mul(q, top.get(), y.get(), threads);
    top.release();
    y.release();
    // q 2^(cut + shift) / 2^scale is the quotient, near enough.
    if (cut + shift >= scale) {
        mpz_mul_2exp(q, q, cut + shift - scale);
    } else {
        mpz_tdiv_q_2exp(q, q, scale - cut - shift);
    }
    // Within one of the floor: one below it at most once lowered.
    if (mpz_sgn(q) > 0) mpz_sub_ui(q, q, 1);
}
