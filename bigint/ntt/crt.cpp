// ntt/crt -- the CRT's last step and the accumulation of the coefficients into the
// product's words; see crt.h for the digits it reads and what the chunks promise.
#include "bigint/ntt/crt.h"

#include <immintrin.h>

#include <algorithm>
#include <cstddef>

#include "bigint/ntt/kernels.h"
#include "bigint/ntt/plan.h"
#include "bigint/tuning.h"
#include "bigint/ntt/avx2.h"

NTT_AVX2_BEGIN

namespace ntt {
void crt_chunk(const ntt_plan& P, const double* X, u64* const digits[2], size_t k0, size_t k1, int bits,
               u64* out, u64* out_end, bool last, u64 carry[3]) {
    const prime_data &D2 = P.pd[2];
    const residue_vmod M2(D2.m);
    const V k3a = bc(D2.k3a), k3b = bc(D2.k3b), k3c = bc(D2.k3c);

    const u128 p0 = prime_values[0], p01 = p0 * prime_values[1];
    const u64 p01lo = u64(p01), p01hi = u64(p01 >> 64);
    const u64 mask = (u64(1) << bits) - 1;
    u64 a0 = 0, a1 = 0, a2 = 0;  // pending value at bit position k*bits
    u128 bb = 0;                 // bits not yet written as a whole word
    int nb = 0;
    u64* dst = out + k0 * bits / 64;
    auto emit = [&]() {
        bb |= u128(a0 & mask) << nb;
        nb += bits;
        a0 = (a0 >> bits) | (a1 << (64 - bits));
        a1 = (a1 >> bits) | (a2 << (64 - bits));
        a2 >>= bits;
        if (nb >= 64) {
            if (dst < out_end)
                *dst++ = u64(bb);
            bb >>= 64;
            nb -= 64;
        }
    };

    alignas(32) u64 y[3][crt_block];
    for (size_t k = k0; k < k1; k += crt_block) {
        const size_t n = std::min(crt_block, k1 - k);
        // X is padded to a multiple of 16, and the digits to groups of four, so whole
        // vectors may be read.
        for (size_t i = 0; i < n; i += 4) {
            unpack48(digits[0] + (k + i) / 4 * 3, y[0] + i);
            unpack48(digits[1] + (k + i) / 4 * 3, y[1] + i);
            const V y1 = to_double(_mm256_load_si256(reinterpret_cast<const __m256i*>(y[0] + i)));
            const V x2 = to_double(_mm256_load_si256(reinterpret_cast<const __m256i*>(y[1] + i)));
            const V x3 = M2.canon(M2.mul(ld(X + k + i), k3a) + M2.mul(y1, k3b) + M2.mul(x2, k3c));
            _mm256_store_si256(reinterpret_cast<__m256i*>(y[2] + i), to_u64(x3));
        }
        for (size_t i = 0; i < n; ++i) {
            // v = y1 + p0 x2 + p0 p1 x3 < 2^144, three words.
            u128 lo = u128(y[1][i]) * u64(p0) + y[0][i] + u128(y[2][i]) * p01lo;
            u128 hi = (lo >> 64) + u128(y[2][i]) * p01hi;
            u128 s = u128(a0) + u64(lo);
            a0 = u64(s);
            s = (s >> 64) + a1 + u64(hi);
            a1 = u64(s);
            a2 += u64(s >> 64) + u64(hi >> 64);
            emit();
        }
    }
    if (last) {
        while (dst < out_end)
            emit();
    } else {
        carry[0] = a0, carry[1] = a1, carry[2] = a2;
    }
}

}  // namespace ntt

NTT_AVX2_END
