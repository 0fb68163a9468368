// ntt/plan -- the primes, their arithmetic in doubles, and the plan of a transform: its
// shape, its stages and the twiddles of each prime.
//
//  * Three primes p = c 2^30 + 1 < 2^48 with 3 | c, so lengths N = 2^k and 3 2^k are
//    both available and a length just above a power of two costs 1.5x, not 2x.
//  * The operands are cut into coefficients of `bits` bits (61..63), chosen so that
//    every coefficient of the product, < min(la,lb) * 2^(2 bits), stays below p0 p1 p2
//    (about 2^144): the cyclic convolution mod each prime then determines the integer
//    coefficient exactly (Garner CRT).
//  * Residues are doubles in a signed, lazily reduced range. a*b mod p is h = a*b,
//    l = fma(a,b,-h) (exact low part), q = round(h/p), r = fma(-q,p,h) + l. With
//    p < 2^48, |a| <= 8p and |a*b| <= 4p^2 it is exact and returns |r| < 0.88p (q is off
//    by at most 0.38 from a*b/p, and |l| <= 2^44 < p/16). Twiddles and constants are
//    kept in [-p/2, p/2]. The butterflies (kernels.h) spend the headroom.
//  * A transform of length N = R*C is four-step: length-R DFTs down the columns, the
//    twiddles w^(k1*c), then length-C DFTs along the rows. C = 2^ceil(k/2), at least
//    16, for 2^k the largest power of two dividing N; R holds the factor 3, if any.
//    The row stages are radix 4 (one radix 2 first where log2 C is odd); the column
//    stages are radix 3 first where 3 | N, then one radix 2 where what is left is an
//    odd power of two, then radix 4. Stages are listed top (largest n) first.
//  * Forward stages are decimation in frequency with no bit reversal: after the column
//    stages slot s of a column holds frequency sigma(s), and the four-step twiddle of
//    row s and column c is w^(sigma(s) c). The row twiddles are tabled per stage, the
//    column ones per stage and butterfly; the four-step ones are advanced a column
//    group (group_columns columns) at a time from gs and step.
//
// The inline arithmetic here and plan.cpp's setup are compiled for AVX2 and FMA, and
// run only where ntt_available() says so; transform_length and plan_coefficients keep
// the default target, since the sizes of a product are asked for on every CPU.
#pragma once

#include "bigint/ntt/avx2.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ntt {

using std::size_t;
using u64 = std::uint64_t;
using u128 = unsigned __int128;

constexpr int prime_count = 3;
constexpr u64 prime_values[prime_count] = {281467460517889ULL, 281451354390529ULL,
                                           281383708655617ULL};
constexpr u64 generators[prime_count] = {11, 23, 5};  // primitive roots
constexpr int root_log2 = 30;                         // 3 * 2^30 divides every p - 1

// Columns taken together by a column pass: 8 doubles, one cache line of each row.
constexpr std::size_t group_columns = 8;

// How a product is cut into coefficients: `bits` bits each, la of the first operand and
// lb of the second.
struct coefficient_plan {
    int bits;
    std::size_t la, lb;
};

// The largest coefficient size with min(la,lb) (2^bits - 1)^2 < p0 p1 p2 for operands of
// na and nb words: no product coefficient, cyclic or not, can then wrap around modulo
// the primes.
[[nodiscard]] coefficient_plan plan_coefficients(std::size_t na, std::size_t nb);

// Smallest length 2^k or 3*2^k, k >= 4, holding n coefficients.
[[nodiscard]] std::size_t transform_length(std::size_t n);

struct ntt_stage {
    int radix;
    std::size_t n;    // DFT size this stage splits
    std::size_t off;  // offset of its twiddles in the stage tables
};

}  // namespace ntt

NTT_AVX2_BEGIN

namespace ntt {

// One prime's arithmetic on single doubles, for the plan's tables and the running
// twiddles (the vector form is residue_vmod in kernels.h).
struct residue_mod {
    double p, pinv;
    // a*b mod p, |result| < 0.88p, for |a| <= 8p and |a*b| <= 4p^2.
    double mul(double a, double b) const {
        double h = a * b, l = std::fma(a, b, -h);
        return std::fma(-std::nearbyint(h * pinv), p, h) + l;
    }
    // Representative in [-p/2, p/2]: twiddles must satisfy |w| <= p/2.
    double norm(double x) const { return std::fma(-std::nearbyint(x * pinv), p, x); }
    double from(u64 x) const { return norm(static_cast<double>(x)); }
};

struct prime_data {
    residue_mod m;
    // Index 0: forward (root w), index 1: inverse (root 1/w).
    double i4[2];                      // w^(N/4)
    double c3[2], half;                // radix-3 constants, see dft3
    std::vector<double> row[2];        // row stage twiddles
    std::vector<double> col[2];        // column stage twiddles
    double w[2];                       // the root w, and 1/w
    std::vector<double> gs[2];         // w^(+-sigma(s)): four-step twiddle base of row s
    std::vector<double> step[2];       // gs^group_columns: advance by one column group
    // Garner constants (inverse-transform scale 1/N folded in), see crt.h.
    double k1, k2a, k2b, k3a, k3b, k3c;
};

struct ntt_plan {
    std::size_t N, R, C;
    std::vector<ntt_stage> row_stages, col_stages;  // top (largest n) first
    std::vector<std::uint32_t> slot_of;              // the row holding frequency f: sigma^-1
    prime_data pd[prime_count];
    // Requires N = 2^k or 3 2^k with 4 <= k <= root_log2: N divides every p - 1.
    explicit ntt_plan(std::size_t N);
};

}  // namespace ntt

NTT_AVX2_END
