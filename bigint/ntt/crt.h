// ntt/crt -- from three primes' residues to the product's words (Garner CRT), with the
// first two primes' digits kept packed between the passes.
//
//  * Coefficient x of the product, < p0 p1 p2, is x = y1 + p0 x2 + p0 p1 x3 with
//    y1 = s0, x2 = (s1 - y1)/p0 mod p1, x3 = (s2 - y1 - p0 x2)/(p0 p1) mod p2, s_j the
//    transform's output for prime j divided by N. The constants k1 .. k3c of prime_data
//    fold the 1/N in.
//  * The three primes' passes share one row of residues: y1 = r0 k1 mod p0 is taken as
//    prime 0's inverse column pass ends, x2 = r1 k2a + y1 k2b mod p1 as prime 1's does
//    (crt_digit, inline in that pass), each in [0, p) of 48 bits and packed four to
//    three words. Prime 2's residues stay in the row, and crt_chunk takes x3 from them
//    and the two digits.
//  * crt_chunk adds the coefficients at bit positions k * bits straight into the words
//    of the product; each thread takes a chunk of coefficients from a multiple of 64
//    on (so that its first word is a whole one), and the overflow of a chunk past its
//    last whole word is carried into the next by the caller.
//
// Compiled for AVX2 and FMA, and called only where ntt_available() says so.
#pragma once

#include <immintrin.h>

#include <cstddef>

#include "bigint/ntt/kernels.h"
#include "bigint/ntt/plan.h"
#include "bigint/ntt/avx2.h"

namespace ntt {

// Words of packed digits for n coefficients, whole groups of four.
constexpr size_t packed_words(size_t n) { return (n + 3) / 4 * 3; }

}  // namespace ntt

NTT_AVX2_BEGIN

namespace ntt {

// The CRT digit of prime 0 or 1, taken as its inverse column pass ends: digits[0] holds
// y1 and digits[1] x2, packed, for coefficients below ncoef.
struct digit_sink {
    int prime;
    u64* const* digits;
    size_t ncoef;
};

// Four digits of 48 bits to three words and back.
inline void pack48(u64* w, const u64* v) {
    w[0] = v[0] | v[1] << 48;
    w[1] = v[1] >> 16 | v[2] << 32;
    w[2] = v[2] >> 32 | v[3] << 16;
}
inline void unpack48(const u64* w, u64* v) {
    const u64 m = (u64(1) << 48) - 1;
    v[0] = w[0] & m;
    v[1] = (w[0] >> 48 | w[1] << 16) & m;
    v[2] = (w[1] >> 32 | w[2] << 32) & m;
    v[3] = w[2] >> 16;
}

// Integers in [0, 2^52) from doubles and back, exactly.
inline __m256i to_u64(V x) {
    return _mm256_xor_si256(_mm256_castpd_si256(x + bc(4503599627370496.0)),
                            _mm256_set1_epi64x(0x4330000000000000LL));
}
inline V to_double(__m256i v) {
    return _mm256_castsi256_pd(_mm256_or_si256(v, _mm256_set1_epi64x(0x4330000000000000LL))) -
           bc(4503599627370496.0);
}
inline V load_packed(const u64* w) {
    alignas(32) u64 v[4];
    unpack48(w, v);
    return to_double(_mm256_load_si256(reinterpret_cast<const __m256i*>(v)));
}
inline void store_packed(u64* w, V x) {
    alignas(32) u64 v[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(v), to_u64(x));
    pack48(w, v);
}

// The digit of prime 0 or 1 for coefficients k .. k+3, k a multiple of 4, from that
// prime's residues r (and, for prime 1, the digits of prime 0).
inline void crt_digit(const ntt_plan& P, const digit_sink& sink, size_t k, V r) {
    u64* const* digits = sink.digits;
    if (sink.prime == 0) {
        const residue_vmod M0(P.pd[0].m);
        store_packed(digits[0] + k / 4 * 3, M0.canon(M0.mul(r, bc(P.pd[0].k1))));
        return;
    }
    const residue_vmod M1(P.pd[1].m);
    const V y1 = load_packed(digits[0] + k / 4 * 3);
    store_packed(digits[1] + k / 4 * 3, M1.canon(M1.mul(r, bc(P.pd[1].k2a)) + M1.mul(y1, bc(P.pd[1].k2b))));
}

// CRT of coefficients [k0, k1) and their accumulation into words, starting at word
// k0*bits/64 (k0 is a multiple of 64), from prime 2's residues X and the digits of the
// others. Writes whole words up to k1*bits/64; the bits above are returned in carry[]
// unless `last`, in which case they are flushed up to out_end.
void crt_chunk(const ntt_plan& P, const double* X, u64* const digits[2], size_t k0, size_t k1, int bits,
               u64* out, u64* out_end, bool last, u64 carry[3]);

}  // namespace ntt

NTT_AVX2_END
