// ntt/passes -- the column and row passes; see passes.h for how they share the row and
// the threads.
//
//  * A column pass takes group_columns adjacent columns at a time, one cache line of
//    each row, into the thread's buffer, runs the column stages there and writes them
//    back (or, the last inverse ones, to the CRT's digits). The rows are C doubles
//    apart, a stride no hardware prefetcher follows, so each row's next line is fetched
//    by hand.
//  * The four-step twiddles of a group are not tabled: init_twiddles makes those of a
//    thread's first group, and each group after multiplies them by step.
//  * Coefficients are cut from the words as they are read: bits * k to bits * (k + 1)
//    of an operand, zero past its ncoef.
#include "bigint/ntt/passes.h"

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "bigint/ntt/crt.h"
#include "bigint/ntt/kernels.h"
#include "bigint/ntt/plan.h"
#include "bigint/ntt/avx2.h"

NTT_AVX2_BEGIN

namespace ntt {
namespace {

// cur[s*group_columns + l] = gs[s]^(c0 + l) = w^(sigma(s) (c0 + l)): the four-step
// twiddles of the group starting at column c0. With u = w^c0, row s starts at
// u^sigma(s): the powers of u are taken in turn and put at the rows holding them, so
// that no row needs a power of its own.
void init_twiddles(double* cur, const ntt_plan& P, const prime_data& D, int d, size_t c0) {
    const residue_mod& m = D.m;
    double u = 1, b = D.w[d];
    for (size_t e = c0; e; e >>= 1, b = m.norm(m.mul(b, b)))
        if (e & 1)
            u = m.norm(m.mul(u, b));
    double x = 1;
    for (size_t f = 0; f < P.R; ++f) {
        cur[P.slot_of[f] * group_columns] = x;
        x = m.norm(m.mul(x, u));
    }
    const std::vector<double>& gs = D.gs[d];
    for (size_t s = 0; s < P.R; ++s) {
        double* row = cur + s * group_columns;
        for (size_t l = 1; l < group_columns; ++l)
            row[l] = m.norm(m.mul(row[l - 1], gs[s]));
    }
}

// Coefficients k .. k+group_columns-1 of `bits` bits each (zero at or beyond ncoef).
inline void coefficients(const u64* a, size_t na, size_t ncoef, int bits, size_t k, u64* c) {
    const u64 mask = (u64(1) << bits) - 1;
    size_t bit = k * bits;
    if (k + group_columns <= ncoef && ((bit + group_columns * bits) >> 6) < na) {
        // Fast path: every coefficient and the word after it are in range.
        for (size_t l = 0; l < group_columns; ++l, bit += bits) {
            const size_t w = bit >> 6;
            const unsigned sh = bit & 63;
            // (x << 1) << (63 - sh) is x << (64 - sh), and 0 for sh == 0.
            c[l] = ((a[w] >> sh) | ((a[w + 1] << 1) << (63 - sh))) & mask;
        }
        return;
    }
    for (size_t l = 0; l < group_columns; ++l, bit += bits) {
        c[l] = 0;
        if (k + l >= ncoef)
            continue;
        const size_t w = bit >> 6;
        const unsigned sh = bit & 63;
        u64 v = a[w] >> sh;
        if (sh + bits > 64 && w + 1 < na)
            v |= a[w + 1] << (64 - sh);
        c[l] = v & mask;
    }
}

// c mod p for 0 <= c < 2^63, as a double with |result| < p: c = hi 2^32 + lo,
// hi 2^32 - q p is exact because it is an integer smaller than 2^52.
inline V reduce_u63(__m256i c, const residue_vmod& M) {
    const __m256i magic = _mm256_set1_epi64x(0x4330000000000000LL);
    const V magicd = bc(4503599627370496.0);  // 2^52
    V hi = _mm256_castsi256_pd(_mm256_or_si256(_mm256_srli_epi64(c, 32), magic)) - magicd;
    V lo = _mm256_castsi256_pd(
               _mm256_or_si256(_mm256_and_si256(c, _mm256_set1_epi64x(0xffffffffLL)), magic)) -
           magicd;
    hi = hi * bc(4294967296.0);
    V q = residue_vmod::round((hi + lo) * M.pinv);
    return _mm256_fnmadd_pd(q, M.p, hi) + lo;
}

}  // namespace

void col_forward(double* X, const operand& a, int bits, const ntt_plan& P, const prime_data& D,
                 size_t g0, size_t g1, double* buf, double* cur) {
    const size_t R = P.R, C = P.C;
    const residue_vmod M(D.m);
    init_twiddles(cur, P, D, 0, g0 * group_columns);
    alignas(32) u64 c[group_columns];
    for (size_t g = g0; g < g1; ++g) {
        const size_t c0 = g * group_columns;
        for (size_t r = 0; r < R; ++r) {
            const size_t k = r * C + c0;
            // The rows are C coefficients apart: no hardware prefetcher follows
            // this stride, so fetch the next group's input and output lines now.
            _mm_prefetch(reinterpret_cast<const char*>(
                             a.words + std::min(a.n - 1, (k + group_columns) * bits / 64 + 1)),
                         _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(X + r * C + c0 + group_columns),
                         _MM_HINT_T0);
            coefficients(a.words, a.n, a.ncoef, bits, k, c);
            for (size_t v = 0; v < group_columns; v += 4)
                st(buf + r * group_columns + v,
                   reduce_u63(_mm256_load_si256(reinterpret_cast<const __m256i*>(c + v)), M));
        }
        for (const ntt_stage& s : P.col_stages)
            col_stage<false>(buf, R, s, D, M);
        for (size_t s = 0; s < R; ++s) {
            const V step = bc(D.step[0][s]);
            for (size_t v = 0; v < group_columns; v += 4) {
                V w = ld(cur + s * group_columns + v);
                st(X + s * C + c0 + v, M.mul(ld(buf + s * group_columns + v), w));
                st(cur + s * group_columns + v, M.mul(w, step));
            }
        }
    }
}

void col_inverse(double* X, const ntt_plan& P, const prime_data& D, size_t g0, size_t g1,
                 double* buf, double* cur, const digit_sink* sink) {
    const size_t R = P.R, C = P.C;
    const residue_vmod M(D.m);
    init_twiddles(cur, P, D, 1, g0 * group_columns);
    for (size_t g = g0; g < g1; ++g) {
        const size_t c0 = g * group_columns;
        for (size_t s = 0; s < R; ++s) {
            const V step = bc(D.step[1][s]);
            _mm_prefetch(reinterpret_cast<const char*>(X + s * C + c0 + group_columns),
                         _MM_HINT_T0);
            for (size_t v = 0; v < group_columns; v += 4) {
                V w = ld(cur + s * group_columns + v);
                st(buf + s * group_columns + v, M.mul(ld(X + s * C + c0 + v), w));
                st(cur + s * group_columns + v, M.mul(w, step));
            }
        }
        for (auto it = P.col_stages.rbegin(); it != P.col_stages.rend(); ++it)
            col_stage<true>(buf, R, *it, D, M);
        for (size_t r = 0; r < R; ++r)
            for (size_t v = 0; v < group_columns; v += 4) {
                const size_t k = r * C + c0 + v;
                if (sink == nullptr)
                    st(X + k, ld(buf + r * group_columns + v));
                else if (k < sink->ncoef)
                    crt_digit(P, *sink, k, ld(buf + r * group_columns + v));
            }
    }
}

void row_pass(double* X, double* Y, bool square, const ntt_plan& P, const prime_data& D, size_t r0,
              size_t r1) {
    const size_t C = P.C;
    const residue_vmod M(D.m);
    for (size_t r = r0; r < r1; ++r) {
        double* x = X + r * C;
        row_forward(x, P, D, M);
        if (square) {
            for (size_t i = 0; i < C; i += 4)
                st(x + i, M.mul(ld(x + i), ld(x + i)));
        } else {
            double* y = Y + r * C;
            row_forward(y, P, D, M);
            for (size_t i = 0; i < C; i += 4)
                st(x + i, M.mul(ld(x + i), ld(y + i)));
        }
        row_inverse(x, P, D, M);
    }
}

}  // namespace ntt

NTT_AVX2_END
