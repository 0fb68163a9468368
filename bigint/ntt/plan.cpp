// ntt/plan -- the plan's shape, its tables of twiddles and the CRT constants, from exact
// integer arithmetic modulo the primes; the coefficient size and the transform length
// of a product. See plan.h for the invariants the tables keep.
#include "bigint/ntt/plan.h"
#include "bigint/ntt/avx2.h"

#include <gmp.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ntt {
namespace {

// lmin (2^bits - 1)^2 < p0 p1 p2, evaluated exactly.
bool coefficient_bound_ok(std::size_t lmin, int bits) {
    const u128 sq = u128((u64(1) << bits) - 1) * ((u64(1) << bits) - 1);
    mp_limb_t bound[3], prod[3] = {prime_values[0], 0, 0}, s[2] = {u64(sq), u64(sq >> 64)};
    // The square is below 2^126, so with a 64-bit lmin the bound fits three limbs. Each mpn_mul_1
    // returns the carry limb, which becomes the next limb up; forgetting to store it would
    // truncate the number.
    bound[2] = mpn_mul_1(bound, s, 2, lmin);
    prod[1] = mpn_mul_1(prod, prod, 1, prime_values[1]);
    prod[2] = mpn_mul_1(prod, prod, 2, prime_values[2]);
    return mpn_cmp(bound, prod, 3) < 0;
}

}  // namespace

coefficient_plan plan_coefficients(std::size_t na, std::size_t nb) {
    // Starts at 63 since the shift by bits must stay below 64, and takes the first size that fits.
    // The lengths are rounded up and recomputed for each size: na = nb = 1 gives (64 + 62) / 63 =
    // 2 coefficients each.
    for (int bits = 63;; --bits) {
        const std::size_t la = (na * 64 + bits - 1) / bits, lb = (nb * 64 + bits - 1) / bits;
        if (coefficient_bound_ok(std::min(la, lb), bits))
            return {bits, la, lb};
    }
}

std::size_t transform_length(std::size_t n) {
    std::size_t p2 = 16;
    while (p2 < n)
        p2 <<= 1;
    // Three quarters of p2 is tried only from 64 up, which keeps the result a multiple of 16: n =
    // 40 gives 48 and n = 50 gives 64, but n = 20 gives 32, not 24.
    std::size_t t = 3 * (p2 / 4);
    return (p2 >= 64 && t >= n) ? t : p2;
}

}  // namespace ntt

NTT_AVX2_BEGIN

namespace ntt {
namespace {

// ---------------------------------------------------------------- exact setup arithmetic
u64 mulmod_exact(u64 a, u64 b, u64 p) {
    return static_cast<u64>(static_cast<u128>(a) * b % p);
}

u64 powmod_exact(u64 a, u64 e, u64 p) {
    u64 r = 1;
    for (; e; e >>= 1, a = mulmod_exact(a, a, p))
        if (e & 1)
            r = mulmod_exact(r, a, p);
    return r;
}

u64 invmod_exact(u64 a, u64 p) {
    // Fermat's little theorem: p must be prime and a nonzero modulo p.
    return powmod_exact(a % p, p - 2, p);
}

// w^0 .. w^(n-1) in [-p/2, p/2].
std::vector<double> powers(double w, size_t n, const residue_mod& m) {
    std::vector<double> v(n);
    v[0] = 1;
    for (size_t i = 1; i < n; ++i)
        v[i] = m.norm(m.mul(v[i - 1], w));
    return v;
}

}  // namespace

ntt_plan::ntt_plan(size_t N_) : N(N_) {
    const bool three = N % 3 == 0;
    const int k = std::countr_zero(N);
    const int log_c = std::max(4, (k + 1) / 2);
    C = size_t(1) << log_c;
    R = N / C;

    size_t n = C, off = 0;
    if (log_c & 1)
        row_stages.push_back({2, n, off}), off += n / 2, n /= 2;
    // Stops at n = 4, so no size-4 stage is listed or given a table. C = 32 gives radix 2 at
    // offset 0, radix 4 at offset 16, and a table of 28.
    for (; n >= 16; n /= 4)
        row_stages.push_back({4, n, off}), off += 3 * (n / 4);
    const size_t row_table = off;

    n = R, off = 0;
    auto add_col = [&](int r) {
        col_stages.push_back({r, n, off});
        // A stage with n == r has only unit twiddles and reserves no room. R = 12 gives radix 3 at
        // offset 0, then radix 4 at offset 8, where the table ends.
        if (n > size_t(r))
            off += (r - 1) * (n / r);
        n /= r;
    };
    if (three)
        add_col(3);
    if (std::countr_zero(n) & 1)
        add_col(2);
    while (n > 1)
        add_col(4);
    const size_t col_table = off;

    // sigma(s): frequency held by slot s after the forward column stages.
    std::vector<size_t> sigma(R);
    // Reads the digits of s from the top stage down and weights them from the bottom up. For R =
    // 12 (radix 3, then 4), s = 5 has digits 1 and 1, so its frequency is 1 + 3 = 4.
    for (size_t s = 0; s < R; ++s) {
        size_t rest = s, f = 0, mult = 1;
        for (const ntt_stage& stg : col_stages) {
            size_t q = stg.n / stg.radix;
            f += (rest / q) * mult;
            rest %= q;
            mult *= stg.radix;
        }
        sigma[s] = f;
    }
    slot_of.resize(R);
    for (size_t s = 0; s < R; ++s)
        slot_of[sigma[s]] = static_cast<std::uint32_t>(s);

    for (int j = 0; j < prime_count; ++j) {
        const u64 p = prime_values[j];
        prime_data& D = pd[j];
        D.m = {double(p), 1.0 / double(p)};
        const residue_mod& m = D.m;
        const u64 w_n = powmod_exact(generators[j], (p - 1) / N, p);
        const u64 root[2] = {w_n, invmod_exact(w_n, p)};
        // This is -1/2 mod p, as twice it is p - 1.
        D.half = m.from((p - 1) / 2);
        for (int d = 0; d < 2; ++d) {
            const u64 w = root[d];
            D.i4[d] = m.from(powmod_exact(w, N / 4, p));  // 16 divides N
            if (three) {
                u64 u = powmod_exact(w, N / 3, p), u2 = mulmod_exact(u, u, p);
                // (u - u^2) / 2 for the cube root of unity u: p is added so the unsigned
                // difference cannot go below zero, and (p + 1) / 2 is the inverse of 2.
                D.c3[d] = m.from(mulmod_exact((u + p - u2) % p, (p + 1) / 2, p));
            } else {
                D.c3[d] = 0;
            }

            std::vector<double> pw = powers(m.from(powmod_exact(w, R, p)), C, m);
            std::vector<double>& rt = D.row[d];
            rt.assign(row_table, 0);
            for (const ntt_stage& stg : row_stages) {
                size_t stride = C / stg.n, q = stg.n / stg.radix;
                // Each r has its own run of q consecutive twiddles. The exponent stays below C, so
                // pw is never overrun.
                for (int r = 1; r < stg.radix; ++r)
                    for (size_t i = 0; i < q; ++i)
                        rt[stg.off + (r - 1) * q + i] = pw[stride * r * i];
            }

            pw = powers(m.from(powmod_exact(w, C, p)), R, m);
            std::vector<double>& ct = D.col[d];
            ct.assign(col_table, 0);
            for (const ntt_stage& stg : col_stages) {
                size_t stride = R / stg.n, q = stg.n / stg.radix;
                // Needed for bounds too: such a stage has no room in ct.
                if (q == 1)
                    continue;
                // Here the radix - 1 twiddles of one butterfly lie together, unlike in the row
                // table.
                for (size_t i = 0; i < q; ++i)
                    for (int r = 1; r < stg.radix; ++r)
                        ct[stg.off + i * (stg.radix - 1) + (r - 1)] = pw[stride * r * i];
            }

            D.w[d] = m.from(w);
            pw = powers(D.w[d], R, m);
            D.gs[d].resize(R);
            D.step[d].resize(R);
            for (size_t s = 0; s < R; ++s) {
                double g = pw[sigma[s]], x = g;
                // Three squarings give g^8, which relies on group_columns being a power of two.
                for (size_t e = 1; e < group_columns; e <<= 1)
                    x = m.norm(m.mul(x, x));
                D.gs[d][s] = g;
                D.step[d][s] = x;
            }
        }
    }

    // Garner: x = y1 + p0 x2 + p0 p1 x3 with y1 = s0, x2 = (s1 - y1)/p0 mod p1,
    // x3 = (s2 - y1 - p0 x2)/(p0 p1) mod p2, s_j = (transform output)/N mod p_j.
    const u64 p0 = prime_values[0], p1 = prime_values[1], p2 = prime_values[2];
    const u64 in0 = invmod_exact(N, p0), in1 = invmod_exact(N, p1), in2 = invmod_exact(N, p2);
    const u64 i01 = invmod_exact(p0, p1);
    const u64 i012 = invmod_exact(mulmod_exact(p0 % p2, p1 % p2, p2), p2);
    const u64 i12 = invmod_exact(p1, p2);
    // Each constant is a residue modulo one prime: k1 for p0, k2a and k2b for p1, the k3 ones for
    // p2. Only that prime's entry holds it properly reduced. The b and c constants are negated, so
    // Garner's subtractions become additions.
    for (int j = 0; j < prime_count; ++j) {
        prime_data& D = pd[j];
        D.k1 = D.m.from(in0);
        D.k2a = D.m.from(mulmod_exact(in1, i01, p1));
        D.k2b = D.m.from(p1 - i01);
        D.k3a = D.m.from(mulmod_exact(in2, i012, p2));
        D.k3b = D.m.from(p2 - i012);
        D.k3c = D.m.from(p2 - i12);
    }
}

}  // namespace ntt

NTT_AVX2_END
