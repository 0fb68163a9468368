// ntt/convolution -- the three-prime product: ntt_mul, ntt_mul_wrapped, and the sizes
// and rooms callers plan with (bigint/ntt.h).
//
//  * A product of na >= nb words is cut into coefficients (plan_coefficients), and
//    convolved cyclically with a length N >= ncoef from transform_length: for the whole
//    product ncoef = la + lb - 1; for the product modulo 2^L - 1, L = bits N and
//    ncoef = N, so that the cyclic wrap is the modulus's.
//  * convolve holds one row X of N residues for the three primes in turn, a row Y for
//    the second operand (none for a square; r itself where its room is enough and
//    huge-page aligned, since Y is done with before the CRT writes r), and the two
//    packed CRT digits. It asks the gate for room for them first (buffers.h).
//  * Its threads run each prime's passes (passes.h) between barriers, then one CRT
//    chunk each (crt.h); the chunks' carries are added last, in turn. Threads are
//    started before they are counted, so that one that cannot be started leaves its
//    share to the others: the product is whole on any number of threads, one included.
//  * Below gmp_below_words in the smaller operand, ntt_mul leaves the product to
//    mpn_mul (and ntt_mul_room and ntt_mul_bytes say so).
//
// ntt_mul, ntt_mul_wrapped and convolve are compiled for AVX2 and FMA and called only
// where ntt_available() says so; the sizes and rooms keep the default target.
#include "bigint/ntt.h"

#include <gmp.h>

#include <algorithm>
#include <barrier>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "bigint/ntt/buffers.h"
#include "bigint/ntt/crt.h"
#include "bigint/ntt/passes.h"
#include "bigint/ntt/plan.h"
#include "bigint/tuning.h"
#include "bigint/ntt/avx2.h"
#include "platform/start_thread.h"

namespace ntt {
namespace {

// The work buffers of a transform of length N for ncoef coefficients: a row of residues,
// one for the second operand's (none where `one_row`), and the CRT's packed digits, each
// from a huge page on rounded up to whole ones.
size_t transform_bytes(size_t N, size_t ncoef, bool one_row) {
    const size_t row = buffer_bytes(N * sizeof(double));
    return row * (one_row ? 1 : 2) + buffer_bytes(2 * packed_words(ncoef) * sizeof(u64));
}

}  // namespace
}  // namespace ntt

using namespace ntt;

bool ntt_available() {
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

size_t ntt_mul_room(size_t na, size_t nb) {
    if (nb < gmp_below_words)
        return na + nb;
    const coefficient_plan cp = plan_coefficients(na, nb);
    return std::max(na + nb, transform_length(cp.la + cp.lb - 1));
}

size_t ntt_mul_bytes(size_t na, size_t nb, bool square) {
    if (nb < gmp_below_words)
        return 0;
    const coefficient_plan cp = plan_coefficients(na, nb);
    const size_t ncoef = cp.la + cp.lb - 1;
    return transform_bytes(transform_length(ncoef), ncoef, square);
}

size_t ntt_wrapped_bits(size_t na, size_t nb, uint64_t min_bits) {
    const coefficient_plan cp = plan_coefficients(na, nb);
    const size_t want = static_cast<size_t>((min_bits + cp.bits - 1) / cp.bits);
    const size_t N = transform_length(std::max({want, cp.la, cp.lb}));
    if (N >= transform_length(cp.la + cp.lb - 1))
        return 0;
    return size_t(cp.bits) * N;
}

size_t ntt_wrapped_room(size_t na, size_t nb, uint64_t min_bits) {
    const size_t L = ntt_wrapped_bits(na, nb, min_bits);
    return std::max((L + 63) / 64 + 3, L / size_t(plan_coefficients(na, nb).bits));
}

NTT_AVX2_BEGIN

namespace ntt {
namespace {

// The start of part i of [0, n) cut in `parts`.
inline size_t part_start(size_t n, unsigned parts, unsigned i) {
    return n * i / parts;
}

// r[0 .. out_words) = sum over k < ncoef of c_k 2^(bits k), where c is the cyclic
// convolution of length N of the coefficients of a and b (ncoef <= N): the product for
// N >= la + lb - 1, else the product modulo 2^(bits N) - 1, unreduced.
// r_room words at r may serve as the second operand's buffer where they are room enough
// and huge-page aligned: that buffer is done with before the CRT writes r.
void convolve(mp_limb_t* r, size_t out_words, size_t r_room, const mp_limb_t* a, size_t na, const mp_limb_t* b,
              size_t nb, const coefficient_plan& cp, size_t ncoef, size_t N, unsigned threads) {
    const bool square = a == b && na == nb;
    const int bits = cp.bits;
    const size_t la = cp.la, lb = cp.lb;
    // Beyond the primes' roots of unity: N must divide 3 2^root_log2, which 2^(root_log2
    // + 1) does not, though it is smaller.
    if ((size_t(3) << root_log2) % N != 0)
        throw std::bad_alloc();

    const ntt_plan P(N);
    const bool y_in_r = !square && r_room >= N && reinterpret_cast<std::uintptr_t>(r) % buffer_align == 0;
    const gate_pass pass(transform_bytes(N, ncoef, square || y_in_r), std::max(1u, threads));
    const unsigned wanted = unsigned(std::clamp<size_t>(N / points_per_thread, 1, pass.threads()));
    // One row of residues for the three primes' passes in turn, and the CRT's digits of
    // the first two, packed.
    work_buffer X = alloc_doubles(N);
    work_buffer Y_own = square || y_in_r ? work_buffer() : alloc_doubles(N);
    double* const Y = y_in_r ? reinterpret_cast<double*>(r) : Y_own.get();
    const size_t digit_words = packed_words(ncoef);
    work_buffer packed = alloc_doubles(2 * digit_words);
    u64* const digits[2] = {reinterpret_cast<u64*>(packed.get()), reinterpret_cast<u64*>(packed.get()) + digit_words};

    const operand A{a, na, la}, B{b, nb, lb};
    const size_t groups = P.C / group_columns;
    // The CRT's chunks, one a thread: set once the threads are counted.
    size_t chunk = 0, nchunks = 0;
    std::vector<u64> carries(3 * wanted);
    // Per-thread column buffer and running four-step twiddles.
    std::vector<work_buffer> work(wanted);
    for (auto& w : work)
        w = alloc_doubles(2 * P.R * group_columns);

    // The threads are started first and told their number after, so that one that
    // cannot be started leaves the work to the others instead of a barrier waiting
    // for it forever.
    unsigned T = 1;
    std::optional<std::barrier<>> sync;
    std::mutex gate_m;
    std::condition_variable gate;
    bool go = false;
    auto worker = [&](unsigned t) {
        if (t > 0) {
            std::unique_lock lock(gate_m);
            gate.wait(lock, [&] { return go; });
            if (t >= T)
                return;
        }
        double* buf = work[t].get();
        double* cur = buf + P.R * group_columns;
        const size_t g0 = part_start(groups, T, t), g1 = part_start(groups, T, t + 1);
        const size_t r0 = part_start(P.R, T, t), r1 = part_start(P.R, T, t + 1);
        const size_t k0 = std::min(ncoef, t * chunk), k1 = std::min(ncoef, k0 + chunk);
        for (int j = 0; j < prime_count; ++j) {
            const prime_data& D = P.pd[j];
            col_forward(X.get(), A, bits, P, D, g0, g1, buf, cur);
            if (!square)
                col_forward(Y, B, bits, P, D, g0, g1, buf, cur);
            if (T > 1)
                sync->arrive_and_wait();
            row_pass(X.get(), Y, square, P, D, r0, r1);
            if (T > 1)
                sync->arrive_and_wait();
            // The row is the next prime's once this one's digit is taken from it.
            const digit_sink sink{j, digits, ncoef};
            col_inverse(X.get(), P, D, g0, g1, buf, cur, j + 1 < prime_count ? &sink : nullptr);
            if (T > 1)
                sync->arrive_and_wait();
        }
        if (t < nchunks)
            crt_chunk(P, X.get(), digits, k0, k1, bits, r, r + out_words, t + 1 == nchunks, &carries[3 * t]);
    };
    {
        std::vector<std::jthread> pool;
        pool.reserve(wanted - 1);
        for (unsigned t = 1; t < wanted; ++t) {
            // Short of a thread, the ones started are told the count.
            std::jthread th;
            if (!try_start_thread(th, worker, t))
                break;
            pool.push_back(std::move(th));  // within the room reserved
        }
        {
            std::lock_guard lock(gate_m);
            T = static_cast<unsigned>(pool.size()) + 1;
            // The barrier allocates its state. Without it the threads started are
            // sent home and this one does all the work: had the failure left here,
            // they would wait for the gate, and the pool's destructor for them.
            if (T > 1) {
                try {
                    sync.emplace(static_cast<std::ptrdiff_t>(T));
                } catch (const std::bad_alloc&) {
                    T = 1;
                }
            }
            chunk = ((ncoef + T - 1) / T + 63) / 64 * 64;
            nchunks = (ncoef + chunk - 1) / chunk;
            go = true;
        }
        gate.notify_all();
        worker(0);
    }

    // Add each chunk's overflow at the start of the next chunk.
    for (size_t t = 0; t + 1 < nchunks; ++t) {
        const size_t pos = (t + 1) * chunk * bits / 64;
        mp_limb_t c[3] = {carries[3 * t], carries[3 * t + 1], carries[3 * t + 2]};
        mpn_add(r + pos, r + pos, out_words - pos, c, std::min<size_t>(3, out_words - pos));
    }
}

}  // namespace
}  // namespace ntt

void ntt_mul(mp_limb_t* r, const mp_limb_t* a, size_t na, const mp_limb_t* b, size_t nb,
             unsigned threads, size_t r_room) {
    if (nb < gmp_below_words) {
        mpn_mul(r, a, na, b, nb);
        return;
    }
    const coefficient_plan cp = plan_coefficients(na, nb);
    const size_t ncoef = cp.la + cp.lb - 1;
    convolve(r, na + nb, r_room, a, na, b, nb, cp, ncoef, transform_length(ncoef), threads);
}

void ntt_mul_wrapped(mp_limb_t* r, const mp_limb_t* a, size_t na, const mp_limb_t* b, size_t nb,
                     uint64_t min_bits, unsigned threads, size_t r_room) {
    const coefficient_plan cp = plan_coefficients(na, nb);
    const size_t L = ntt_wrapped_bits(na, nb, min_bits);
    const size_t N = L / size_t(cp.bits);
    // The coefficients' sum reaches past 2^L by less than 2^(bits + 82): three words.
    const size_t n = (L + 63) / 64, out_words = n + 3;
    convolve(r, out_words, r_room, a, na, b, nb, cp, N, N, threads);
    // r = hi 2^L + lo, and hi + lo is the same modulo 2^L - 1.
    const unsigned sh = L % 64;
    mp_limb_t hi[4] = {0, 0, 0, 0};
    const size_t top = L / 64;  // hi starts in word `top`, at bit sh
    for (size_t i = 0; i < 4 && top + i < out_words; ++i) {
        hi[i] = r[top + i] >> sh;
        if (sh != 0 && top + i + 1 < out_words)
            hi[i] |= r[top + i + 1] << (64 - sh);
    }
    const mp_limb_t top_mask = sh != 0 ? (mp_limb_t(1) << sh) - 1 : ~mp_limb_t(0);
    r[n - 1] &= top_mask;
    mp_limb_t carry = mpn_add(r, r, n, hi, std::min<size_t>(4, n));
    // A carry out of 2^L (past word n, or into bit sh of the top word) comes back as 1.
    auto fold_top = [&] {
        mp_limb_t over = carry;
        if (sh != 0) {
            over += r[n - 1] >> sh;
            r[n - 1] &= top_mask;
        }
        carry = 0;
        if (over != 0)
            carry = mpn_add_1(r, r, n, over);
        return over != 0;
    };
    while (fold_top()) {
    }
    // 2^L - 1 is 0.
    bool ones = r[n - 1] == top_mask;
    for (size_t i = 0; ones && i + 1 < n; ++i)
        ones = r[i] == ~mp_limb_t(0);
    if (ones)
        std::fill(r, r + n, mp_limb_t(0));
}

NTT_AVX2_END
