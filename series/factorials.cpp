// factorials -- the log-gamma estimates and their searches; the exact comparison with GMP.
#include "series/factorials.h"

#include <gmp.h>

#include <cmath>

#include "bigint/big_int.h"

namespace {

// The smallest k1 in (lo, hi] with reached(k1), for a `reached` true at hi and from
// wherever it first holds on.
template <class Reached>
std::uint64_t first_reached(std::uint64_t lo, std::uint64_t hi, Reached reached) {
    while (lo + 1 < hi) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        if (reached(mid))
            hi = mid;
        else
            lo = mid;
    }
    return hi;
}

}  // namespace

double product_log2(std::uint64_t a, std::uint64_t b) {
    if (b < a) return 0;
    return static_cast<double>((std::lgammal(static_cast<long double>(b) + 1) -
                                std::lgammal(static_cast<long double>(a))) /
                               std::log(2.0L));
}

std::uint64_t first_product_over(std::uint64_t k, double bits) {
    std::uint64_t hi = k + 1;
    while (product_log2(k + 1, hi) <= bits) hi = k + 2 * (hi - k);
    return first_reached(k, hi, [&](std::uint64_t k1) { return product_log2(k + 1, k1) > bits; });
}

std::uint64_t step_end(std::uint64_t k, double bits, std::uint64_t last) {
    if (last <= k + 1 || product_log2(k + 1, last) <= bits) return last;
    return first_reached(k + 1, last, [&](std::uint64_t k1) { return product_log2(k + 1, k1) >= bits; });
}

std::uint64_t estimate_last_divisor(std::uint64_t n) {
    // k! = 1 2 ... k passes 10^n, n log2 10 bits.
    return first_product_over(0, static_cast<double>(n) * std::log2(10.0));
}

bool factorial_exceeds(std::uint64_t k, std::uint64_t n) {
    const long double margin = 1e-4L;
    const long double diff = std::lgammal(static_cast<long double>(k) + 1) -
                             static_cast<long double>(n) * std::log(10.0L);
    if (diff > margin) return true;
    if (diff < -margin) return false;
    // Too close for floating point: compare the integers.
    big_int f, ten;
    mpz_fac_ui(f.get(), k);
    mpz_ui_pow_ui(ten.get(), 10, n);
    return mpz_cmp(f.get(), ten.get()) > 0;
}
