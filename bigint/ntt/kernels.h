// ntt/kernels -- the transform's AVX2 kernels: the vector arithmetic of residue_vmod, the
// radix-2, -3 and -4 butterflies, and the stages that run them along a row and down a
// group of columns. All inline, so that each pass compiles them into its own loops.
//
//  * Four lanes of doubles, one prime at a time. Products are reduced as plan.h says
//    (|a| <= 8p, |a*b| <= 4p^2 in, |r| < 0.88p out); sums are not, and the butterflies
//    spend that headroom: forward stages take |x| <= p and return |x| <= p, inverse
//    stages take |x| <= 4p and return |x| <= 4p. Only the one sum path per butterfly
//    that sees no multiplication is reduced, with x - p*round(x/p).
//  * Forward stages are decimation in frequency with no bit reversal; the inverse undoes
//    each stage in reverse order with the inverse roots, so the order of the
//    frequencies never matters (the pointwise product is elementwise). The inverse is
//    left scaled by N; the CRT constants absorb it.
//  * A row (length C, contiguous) ends with a radix-4 stage on blocks of four adjacent
//    values, done on four blocks transposed so that lanes are blocks; the forward row
//    leaves them transposed and the inverse row expects them so.
//  * A column stage works on a group of group_columns columns copied to a private buffer
//    of R rows of group_columns doubles; the last forward stage (first inverse), n ==
//    radix, has all its twiddles 1 and leaves its outputs unreduced (|y| <= 4p), since
//    the four-step twiddle multiplies them next.
//
// Compiled for AVX2 and FMA, and called only where ntt_available() says so.
#pragma once

#include <immintrin.h>

#include <cstddef>

#include "bigint/ntt/plan.h"
#include "bigint/ntt/avx2.h"

NTT_AVX2_BEGIN

namespace ntt {

using V = __m256d;

// ---------------------------------------------------------------- vector arithmetic
// One prime's arithmetic on four lanes, as residue_mod's.
struct residue_vmod {
    V p, pinv;
    explicit residue_vmod(const residue_mod& m)
        : p(_mm256_set1_pd(m.p)), pinv(_mm256_set1_pd(m.pinv)) {}
    static V round(V x) {
        return _mm256_round_pd(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    }
    V mul(V a, V b) const {
        V h = _mm256_mul_pd(a, b);
        V l = _mm256_fmsub_pd(a, b, h);
        V q = round(_mm256_mul_pd(h, pinv));
        return _mm256_add_pd(_mm256_fnmadd_pd(q, p, h), l);
    }
    V red(V x) const { return _mm256_fnmadd_pd(round(_mm256_mul_pd(x, pinv)), p, x); }
    // Representative in [0, p) of an integer |x| < 2^50.
    V canon(V x) const {
        x = red(x);
        return _mm256_add_pd(x,
                             _mm256_and_pd(_mm256_cmp_pd(x, _mm256_setzero_pd(), _CMP_LT_OQ), p));
    }
};

inline V ld(const double* x) {
    return _mm256_load_pd(x);
}
inline V ldu(const double* x) {
    return _mm256_loadu_pd(x);
}
inline void st(double* x, V v) {
    _mm256_store_pd(x, v);
}
inline V bc(double x) {
    return _mm256_set1_pd(x);
}

inline void transpose4(V& a, V& b, V& c, V& d) {
    V t0 = _mm256_unpacklo_pd(a, b), t1 = _mm256_unpackhi_pd(a, b);
    V t2 = _mm256_unpacklo_pd(c, d), t3 = _mm256_unpackhi_pd(c, d);
    a = _mm256_permute2f128_pd(t0, t2, 0x20);
    b = _mm256_permute2f128_pd(t1, t3, 0x20);
    c = _mm256_permute2f128_pd(t0, t2, 0x31);
    d = _mm256_permute2f128_pd(t1, t3, 0x31);
}

// ---------------------------------------------------------------- butterflies
// Forward radix-r DIF: y_k = (sum_s a_s u^(k s)) * w_k, u a primitive r-th root,
// y_k stored in sub-block k.  TW = false is the last stage of a DFT, where all
// w_k = 1: outputs are then left unreduced (|y| <= 4p) when a multiplication
// follows (column pass), or reduced when RED (row pass, before the pointwise
// product).
template <bool TW, bool RED = false>
inline void fwd4(const residue_vmod& M, V& a0, V& a1, V& a2, V& a3, V i4, V w1 = V(), V w2 = V(),
                 V w3 = V()) {
    V t0 = a0 + a2, t1 = a0 - a2, t2 = a1 + a3, t3 = M.mul(a1 - a3, i4);
    if constexpr (TW) {
        a0 = M.red(t0 + t2);
        a1 = M.mul(t1 + t3, w1);
        a2 = M.mul(t0 - t2, w2);
        a3 = M.mul(t1 - t3, w3);
    } else if constexpr (RED) {
        a0 = M.red(t0 + t2), a1 = M.red(t1 + t3), a2 = M.red(t0 - t2), a3 = M.red(t1 - t3);
    } else {
        a0 = t0 + t2, a1 = t1 + t3, a2 = t0 - t2, a3 = t1 - t3;
    }
}

// Inverse of fwd4 with the inverse roots (times 4).  TW = false: first inverse
// stage, inputs |a| <= p come straight from a multiplication.
template <bool TW>
inline void inv4(const residue_vmod& M, V& a0, V& a1, V& a2, V& a3, V i4, V w1 = V(), V w2 = V(),
                 V w3 = V()) {
    if constexpr (TW) {
        a0 = M.red(a0), a1 = M.mul(a1, w1), a2 = M.mul(a2, w2), a3 = M.mul(a3, w3);
    }
    V s0 = a0 + a2, s1 = a0 - a2, s2 = a1 + a3, s3 = M.mul(a1 - a3, i4);
    a0 = s0 + s2, a1 = s1 + s3, a2 = s0 - s2, a3 = s1 - s3;
}

template <bool TW>
inline void fwd2(const residue_vmod& M, V& a0, V& a1, V w = V()) {
    V s = a0 + a1, d = a0 - a1;
    if constexpr (TW)
        a0 = M.red(s), a1 = M.mul(d, w);
    else
        a0 = s, a1 = d;
}

template <bool TW>
inline void inv2(const residue_vmod& M, V& a0, V& a1, V w = V()) {
    if constexpr (TW)
        a0 = M.red(a0), a1 = M.mul(a1, w);
    V s = a0 + a1, d = a0 - a1;
    a0 = s, a1 = d;
}

// Radix 3 with u a cube root of unity: u a1 + u^2 a2 = -(a1+a2)/2 + (u-u^2)/2 (a1-a2).
// half = -1/2 mod p, c = (u - u^2)/2 mod p.
inline void dft3(const residue_vmod& M, V& a0, V& a1, V& a2, V half, V c) {
    V t = a1 + a2, m1 = M.mul(t, half), m2 = M.mul(a1 - a2, c);
    V u = a0 + m1;
    a0 = a0 + t, a1 = u + m2, a2 = u - m2;
}

template <bool TW>
inline void fwd3(const residue_vmod& M, V& a0, V& a1, V& a2, V half, V c, V w1 = V(), V w2 = V()) {
    dft3(M, a0, a1, a2, half, c);
    if constexpr (TW)
        a0 = M.red(a0), a1 = M.mul(a1, w1), a2 = M.mul(a2, w2);
}

template <bool TW>
inline void inv3(const residue_vmod& M, V& a0, V& a1, V& a2, V half, V c, V w1 = V(), V w2 = V()) {
    if constexpr (TW)
        a0 = M.red(a0), a1 = M.mul(a1, w1), a2 = M.mul(a2, w2);
    dft3(M, a0, a1, a2, half, c);
}

}  // namespace ntt

// The stages have internal linkage: each file that runs them (passes.cpp) has copies of
// its own, and the compiler inlines each into its one caller there, the stage loops into
// the pass. Shared between files (weak symbols) it keeps them out of line.
namespace ntt {
namespace {

// ---------------------------------------------------------------- row DFTs (length C, contiguous)
// One row stage, forward or inverse: a radix-2 stage spans the row, a radix-4 stage
// each of its blocks of s.n values.
template <bool INV>
void row_stage(double* x, size_t C, const ntt_stage& s, const double* t, const residue_vmod& M,
               V i4) {
    if (s.radix == 2) {
        const size_t q = C / 2;
        for (size_t j = 0; j < q; j += 4) {
            V a0 = ld(x + j), a1 = ld(x + j + q);
            if constexpr (INV)
                inv2<true>(M, a0, a1, ldu(t + j));
            else
                fwd2<true>(M, a0, a1, ldu(t + j));
            st(x + j, a0), st(x + j + q, a1);
        }
        return;
    }
    const size_t q = s.n / 4;
    for (size_t b = 0; b < C; b += s.n)
        for (size_t j = 0; j < q; j += 4) {
            double* y = x + b + j;
            V a0 = ld(y), a1 = ld(y + q), a2 = ld(y + 2 * q), a3 = ld(y + 3 * q);
            if constexpr (INV)
                inv4<true>(M, a0, a1, a2, a3, i4, ldu(t + j), ldu(t + q + j), ldu(t + 2 * q + j));
            else
                fwd4<true>(M, a0, a1, a2, a3, i4, ldu(t + j), ldu(t + q + j), ldu(t + 2 * q + j));
            st(y, a0), st(y + q, a1), st(y + 2 * q, a2), st(y + 3 * q, a3);
        }
}

inline void row_forward(double* x, const ntt_plan& P, const prime_data& D, const residue_vmod& M) {
    const V i4 = bc(D.i4[0]);
    for (const ntt_stage& s : P.row_stages)
        row_stage<false>(x, P.C, s, D.row[0].data() + s.off, M, i4);
    // Last radix-4 stage on blocks of 4 adjacent values: transpose 4 blocks so
    // that lanes are blocks, and leave them transposed (row_inverse expects it).
    for (size_t g = 0; g < P.C; g += 16) {
        V a0 = ld(x + g), a1 = ld(x + g + 4), a2 = ld(x + g + 8), a3 = ld(x + g + 12);
        transpose4(a0, a1, a2, a3);
        fwd4<false, true>(M, a0, a1, a2, a3, i4);
        st(x + g, a0), st(x + g + 4, a1), st(x + g + 8, a2), st(x + g + 12, a3);
    }
}

inline void row_inverse(double* x, const ntt_plan& P, const prime_data& D, const residue_vmod& M) {
    const V i4 = bc(D.i4[1]);
    for (size_t g = 0; g < P.C; g += 16) {
        V a0 = ld(x + g), a1 = ld(x + g + 4), a2 = ld(x + g + 8), a3 = ld(x + g + 12);
        inv4<false>(M, a0, a1, a2, a3, i4);
        transpose4(a0, a1, a2, a3);
        st(x + g, a0), st(x + g + 4, a1), st(x + g + 8, a2), st(x + g + 12, a3);
    }
    for (auto it = P.row_stages.rbegin(); it != P.row_stages.rend(); ++it)
        row_stage<true>(x, P.C, *it, D.row[1].data() + it->off, M, i4);
}

// ---------------------------------------------------------------- column DFTs
// Length R, group_columns lanes per row: buf holds R rows of group_columns doubles, and
// the stage loops run over the group_columns / 4 vectors of a row.
template <bool INV, int RADIX, bool TW>
void col_stage_impl(double* buf, size_t R, const ntt_stage& s, const prime_data& D,
                    const residue_vmod& M) {
    constexpr int d = INV ? 1 : 0;
    const size_t q = s.n / RADIX, rs = q * group_columns;
    const double* t = D.col[d].data() + s.off;
    const V i4 = bc(D.i4[d]), half = bc(D.half), c3 = bc(D.c3[d]);
    for (size_t b = 0; b < R; b += s.n)
        for (size_t j = 0; j < q; ++j) {
            double* y = buf + (b + j) * group_columns;
            const double* w = t + j * (RADIX - 1);
            for (size_t v = 0; v < group_columns; v += 4) {
                double* z = y + v;
                if constexpr (RADIX == 4) {
                    V a0 = ld(z), a1 = ld(z + rs), a2 = ld(z + 2 * rs), a3 = ld(z + 3 * rs);
                    if constexpr (INV && TW)
                        inv4<true>(M, a0, a1, a2, a3, i4, bc(w[0]), bc(w[1]), bc(w[2]));
                    else if constexpr (INV)
                        inv4<false>(M, a0, a1, a2, a3, i4);
                    else if constexpr (TW)
                        fwd4<true>(M, a0, a1, a2, a3, i4, bc(w[0]), bc(w[1]), bc(w[2]));
                    else
                        fwd4<false>(M, a0, a1, a2, a3, i4);
                    st(z, a0), st(z + rs, a1), st(z + 2 * rs, a2), st(z + 3 * rs, a3);
                } else if constexpr (RADIX == 2) {
                    V a0 = ld(z), a1 = ld(z + rs);
                    if constexpr (INV)
                        inv2<TW>(M, a0, a1, bc(w[0]));
                    else
                        fwd2<TW>(M, a0, a1, bc(w[0]));
                    st(z, a0), st(z + rs, a1);
                } else {
                    V a0 = ld(z), a1 = ld(z + rs), a2 = ld(z + 2 * rs);
                    if constexpr (INV)
                        inv3<TW>(M, a0, a1, a2, half, c3, bc(w[0]), bc(w[1]));
                    else
                        fwd3<TW>(M, a0, a1, a2, half, c3, bc(w[0]), bc(w[1]));
                    st(z, a0), st(z + rs, a1), st(z + 2 * rs, a2);
                }
            }
        }
}

// One column stage on buf (R rows of group_columns doubles).  The last forward (first
// inverse) stage, n == radix, has all twiddles equal to 1.
template <bool INV>
void col_stage(double* buf, size_t R, const ntt_stage& s, const prime_data& D,
               const residue_vmod& M) {
    const bool tw = s.n > size_t(s.radix);
    switch (s.radix * 2 + tw) {
        case 9:
            return col_stage_impl<INV, 4, true>(buf, R, s, D, M);
        case 8:
            return col_stage_impl<INV, 4, false>(buf, R, s, D, M);
        case 5:
            return col_stage_impl<INV, 2, true>(buf, R, s, D, M);
        case 4:
            return col_stage_impl<INV, 2, false>(buf, R, s, D, M);
        case 7:
            return col_stage_impl<INV, 3, true>(buf, R, s, D, M);
        default:
            return col_stage_impl<INV, 3, false>(buf, R, s, D, M);
    }
}

}  // namespace
}  // namespace ntt

NTT_AVX2_END
