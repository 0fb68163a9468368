// ntt -- three-prime NTT products in double-precision arithmetic (AVX2 + FMA).
//
//  * The operands are cut into coefficients of `bits` bits (61..63), chosen so
//    that every coefficient of the product, < min(la,lb) * 2^(2 bits), stays
//    below p0 p1 p2 (about 2^144): the cyclic convolution mod each prime then
//    determines the integer coefficient exactly (Garner CRT).
//  * Primes p = c 2^30 + 1 < 2^48 with 3 | c, so lengths N = 2^k and 3 2^k are
//    both available and a length just above a power of two costs 1.5x, not 2x.
//  * Residues are doubles in a signed, lazily reduced range.  a*b mod p is
//    h = a*b, l = fma(a,b,-h) (exact low part), q = round(h/p),
//    r = fma(-q,p,h) + l.  With p < 2^48, |a| <= 8p and |a*b| <= 4p^2 it is
//    exact and returns |r| < 0.88p (q is off by at most 0.38 from a*b/p, and
//    |l| <= 2^44 < p/16).  This headroom lets butterflies skip corrections:
//    forward stages take |x| <= p and return |x| <= p, inverse stages take
//    |x| <= 4p and return |x| <= 4p; only the one sum path per butterfly that
//    sees no multiplication is reduced with x - p*round(x/p).
//  * Transform of length N = R*C (four-step): length-R DFTs down the columns
//    (8 adjacent columns = one cache line per row, processed in a private
//    buffer), twiddles w^(k1*c), then length-C DFTs along the rows, which fit
//    in L1/L2.  Forward stages are decimation in frequency with no bit
//    reversal; the inverse undoes each stage in reverse order with inverse
//    roots, so the output order never matters (the pointwise product is
//    elementwise).  The inverse is left scaled by N; the CRT constants absorb it.
//  * The column pass reads its coefficients straight from the limbs and the CRT
//    pass writes limbs straight from the residues, so each prime costs four
//    sweeps over memory (columns of a, columns of b, rows, inverse columns).
#include "bigint/ntt.h"

#include <immintrin.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <bit>
#include <cstddef>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "platform/start_thread.h"

bool ntt_available() {
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

namespace {

constexpr std::size_t buffer_align = std::size_t(1) << 21;

// Buffers of products that have ended, kept for the next product of the same length: a
// fresh one is zeroed by the kernel as it is first touched, which took a sixth of a big
// run's CPU time. What is kept is given back as soon as memory is asked for elsewhere
// (release_kept_buffers) or a product needs buffers of another length, so that it is
// seldom held beside memory in use.
class kept_buffers {
public:
    // A kept buffer of at least `bytes` and at most a quarter more, the smallest such,
    // or null; `bytes` becomes its size. A product's buffers are of two sizes, its row
    // and its packed digits, which follow its coefficients and so change a little from
    // one product to the next.
    double* take(std::size_t& bytes) {
        std::lock_guard lock(m_);
        std::size_t best = kept_.size();
        for (std::size_t i = 0; i < kept_.size(); ++i)
            if (kept_[i].bytes >= bytes && kept_[i].bytes - bytes <= bytes / 4 &&
                (best == kept_.size() || kept_[i].bytes < kept_[best].bytes))
                best = i;
        if (best == kept_.size())
            return nullptr;
        double* p = kept_[best].p;
        bytes = kept_[best].bytes;
        total_.fetch_sub(bytes, std::memory_order_relaxed);
        kept_[best] = kept_.back();
        kept_.pop_back();
        return p;
    }
    void keep(double* p, std::size_t bytes) {
        std::lock_guard lock(m_);
        try {
            kept_.push_back({p, bytes});
        } catch (const std::bad_alloc&) {
            ::operator delete[](p, std::align_val_t(buffer_align));
            return;
        }
        total_.fetch_add(bytes, std::memory_order_relaxed);
    }
    // Frees kept buffers until at least `bytes` are given back, or none is left.
    void release(std::size_t bytes) {
        if (total_.load(std::memory_order_relaxed) == 0)
            return;
        std::lock_guard lock(m_);
        std::size_t freed = 0, n = 0;
        for (; n < kept_.size() && freed < bytes; ++n) {
            freed += kept_[n].bytes;
            ::operator delete[](kept_[n].p, std::align_val_t(buffer_align));
        }
        kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(n));
        total_.fetch_sub(freed, std::memory_order_relaxed);
    }

private:
    struct entry {
        double* p;
        std::size_t bytes;
    };
    std::mutex m_;
    std::vector<entry> kept_;
    std::atomic<std::size_t> total_{0};
};

// Never destroyed: a job left to end by itself may still multiply while the program exits.
kept_buffers& kept() {
    static kept_buffers& k = *new kept_buffers;
    return k;
}

// Buffers below a huge page are plain heap blocks, neither rounded up nor kept: the
// tree runs many small products at once, and pages of their own for each held a tenth
// of a 10^7-place run's memory.
constexpr std::size_t small_align = 64;

struct buffer_return {
    std::size_t bytes = 0;
    void operator()(double* p) const {
        if (bytes < buffer_align)
            ::operator delete[](p, std::align_val_t(small_align));
        else
            kept().keep(p, bytes);
    }
};
using work_buffer = std::unique_ptr<double[], buffer_return>;

// Huge-page aligned so that the strided column accesses do not thrash the TLB.
work_buffer alloc_doubles(std::size_t n) {
    if (n * sizeof(double) < buffer_align) {
        const std::size_t bytes = (n * sizeof(double) + small_align - 1) & ~(small_align - 1);
        return work_buffer(static_cast<double*>(::operator new[](bytes, std::align_val_t(small_align))),
                           buffer_return{bytes});
    }
    std::size_t bytes = (n * sizeof(double) + buffer_align - 1) & ~(buffer_align - 1);
    if (double* p = kept().take(bytes))
        return work_buffer(p, buffer_return{bytes});
    kept().release(bytes);
    void* p;
    try {
        p = ::operator new[](bytes, std::align_val_t(buffer_align));
    } catch (const std::bad_alloc&) {
        kept().release(SIZE_MAX);
        p = ::operator new[](bytes, std::align_val_t(buffer_align));
    }
    madvise(p, bytes, MADV_HUGEPAGE);
    return work_buffer(static_cast<double*>(p), buffer_return{bytes});
}


// Transforms in flight hold at most `limit` bytes of work buffers between them: one that
// would pass it waits until enough of the others have ended, and one larger than the
// limit runs alone. A product let in takes the CPUs the others in flight leave idle, at
// least the threads its caller gave it, so that those that wait cost no CPU time.
class transform_gate {
public:
    void set(std::size_t limit, unsigned cpus) {
        std::lock_guard lock(m_);
        limit_ = limit;
        cpus_ = cpus;
    }
    // Waits for room for `bytes`; the threads the product may use.
    unsigned enter(std::size_t bytes, unsigned threads) {
        std::unique_lock lock(m_);
        if (limit_ == SIZE_MAX) return threads;
        changed_.wait(lock, [&] { return in_flight_ == 0 || in_flight_ + bytes <= limit_; });
        in_flight_ += bytes;
        const unsigned take = std::max(threads, cpus_ > busy_ ? cpus_ - busy_ : 1u);
        busy_ += take;
        return take;
    }
    void leave(std::size_t bytes, unsigned threads) {
        {
            std::lock_guard lock(m_);
            if (limit_ == SIZE_MAX && in_flight_ == 0) return;
            in_flight_ -= std::min(in_flight_, bytes);
            busy_ -= std::min(busy_, threads);
        }
        changed_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable changed_;
    std::size_t limit_ = SIZE_MAX, in_flight_ = 0;
    unsigned cpus_ = 1, busy_ = 0;
};

transform_gate& gate() {
    static transform_gate& g = *new transform_gate;
    return g;
}

// A product's place in the gate, for as long as it is in scope.
class gate_pass {
public:
    gate_pass(std::size_t bytes, unsigned threads) : bytes_(bytes), threads_(gate().enter(bytes, threads)) {}
    ~gate_pass() { gate().leave(bytes_, threads_); }
    gate_pass(const gate_pass&) = delete;
    gate_pass& operator=(const gate_pass&) = delete;
    unsigned threads() const { return threads_; }

private:
    std::size_t bytes_;
    unsigned threads_;
};

}  // namespace

void release_kept_buffers(std::size_t bytes) {
    kept().release(bytes);
}

void limit_transforms(std::size_t bytes, unsigned cpus) { gate().set(bytes, std::max(1u, cpus)); }

// Everything below is compiled for AVX2 and FMA, and called only where ntt_available()
// says so; the standard library's code above keeps the default target.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif

namespace {

using u64 = std::uint64_t;
using u128 = unsigned __int128;
using V = __m256d;

constexpr int prime_count = 3;
constexpr u64 prime_values[prime_count] = {281467460517889ULL, 281451354390529ULL,
                                           281383708655617ULL};
constexpr u64 generators[prime_count] = {11, 23, 5};  // primitive roots
constexpr int root_log2 = 30;                         // 3 * 2^30 divides every p - 1
constexpr size_t group_columns = 8;                   // columns per column-pass group
constexpr size_t crt_block = 256;                     // coefficients per CRT batch
constexpr size_t gmp_below_limbs = 1500;              // below this nb, mpn_mul is faster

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
    return powmod_exact(a % p, p - 2, p);
}

// ---------------------------------------------------------------- double arithmetic
struct residue_mod {
    double p, pinv;
    double mul(double a, double b) const {
        double h = a * b, l = std::fma(a, b, -h);
        return std::fma(-std::nearbyint(h * pinv), p, h) + l;
    }
    // Representative in [-p/2, p/2]: twiddles must satisfy |w| <= p/2.
    double norm(double x) const { return std::fma(-std::nearbyint(x * pinv), p, x); }
    double from(u64 x) const { return norm(static_cast<double>(x)); }
};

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

// ---------------------------------------------------------------- plan
struct ntt_stage {
    int radix;
    size_t n;    // DFT size this stage splits
    size_t off;  // offset of its twiddles in the stage tables
};

struct prime_data {
    residue_mod m;
    // Index 0: forward (root w), index 1: inverse (root 1/w).
    double i4[2];                 // w^(N/4)
    double c3[2], half;           // radix-3 constants, see dft3
    std::vector<double> row[2];   // row stage twiddles
    std::vector<double> col[2];   // column stage twiddles
    double w[2];                  // the root w, and 1/w
    std::vector<double> gs[2];    // w^(+-sigma(s)): four-step twiddle base of row s
    std::vector<double> step[2];  // gs^group_columns: advance by one column group
    // Garner constants (inverse-transform scale 1/N folded in), see crt_chunk.
    double k1, k2a, k2b, k3a, k3b, k3c;
};

struct ntt_plan {
    size_t N, R, C;
    std::vector<ntt_stage> row_stages, col_stages;  // top (largest n) first
    std::vector<std::uint32_t> slot_of;              // the row holding frequency f: sigma^-1
    prime_data pd[prime_count];
    explicit ntt_plan(size_t N);
};

// w^0 .. w^(n-1) in [-p/2, p/2].
std::vector<double> powers(double w, size_t n, const residue_mod& m) {
    std::vector<double> v(n);
    v[0] = 1;
    for (size_t i = 1; i < n; ++i)
        v[i] = m.norm(m.mul(v[i - 1], w));
    return v;
}

ntt_plan::ntt_plan(size_t N_) : N(N_) {
    const bool three = N % 3 == 0;
    const int k = std::countr_zero(N);
    const int log_c = std::max(4, (k + 1) / 2);
    C = size_t(1) << log_c;
    R = N / C;

    size_t n = C, off = 0;
    if (log_c & 1)
        row_stages.push_back({2, n, off}), off += n / 2, n /= 2;
    for (; n >= 16; n /= 4)
        row_stages.push_back({4, n, off}), off += 3 * (n / 4);
    const size_t row_table = off;

    n = R, off = 0;
    auto add_col = [&](int r) {
        col_stages.push_back({r, n, off});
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
        D.half = m.from((p - 1) / 2);
        for (int d = 0; d < 2; ++d) {
            const u64 w = root[d];
            D.i4[d] = (N % 4 == 0) ? m.from(powmod_exact(w, N / 4, p)) : 0;
            if (three) {
                u64 u = powmod_exact(w, N / 3, p), u2 = mulmod_exact(u, u, p);
                D.c3[d] = m.from(mulmod_exact((u + p - u2) % p, (p + 1) / 2, p));
            } else {
                D.c3[d] = 0;
            }

            std::vector<double> pw = powers(m.from(powmod_exact(w, R, p)), C, m);
            std::vector<double>& rt = D.row[d];
            rt.assign(row_table, 0);
            for (const ntt_stage& stg : row_stages) {
                size_t stride = C / stg.n, q = stg.n / stg.radix;
                for (int r = 1; r < stg.radix; ++r)
                    for (size_t i = 0; i < q; ++i)
                        rt[stg.off + (r - 1) * q + i] = pw[stride * r * i];
            }

            pw = powers(m.from(powmod_exact(w, C, p)), R, m);
            std::vector<double>& ct = D.col[d];
            ct.assign(col_table, 0);
            for (const ntt_stage& stg : col_stages) {
                size_t stride = R / stg.n, q = stg.n / stg.radix;
                if (q == 1)
                    continue;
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

// Smallest length 2^k or 3*2^k, k >= 4, holding n coefficients.
size_t transform_length(size_t n) {
    size_t p2 = 16;
    while (p2 < n)
        p2 <<= 1;
    size_t t = 3 * (p2 / 4);
    return (p2 >= 64 && t >= n) ? t : p2;
}

// Words of packed digits for n coefficients, whole groups of four.
constexpr size_t packed_words(size_t n) { return (n + 3) / 4 * 3; }

// The work buffers of a transform of length N for ncoef coefficients: a row of residues,
// one for the second operand's (none for a square), and the CRT's packed digits, each
// from a huge page on rounded up to whole ones.
size_t transform_bytes(size_t N, size_t ncoef, bool square) {
    auto rounded = [](size_t bytes) {
        return bytes < buffer_align ? bytes : (bytes + buffer_align - 1) & ~(buffer_align - 1);
    };
    const size_t row = rounded(N * sizeof(double));
    return row * (square ? 1 : 2) + rounded(2 * packed_words(ncoef) * sizeof(u64));
}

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

void row_forward(double* x, const ntt_plan& P, const prime_data& D, const residue_vmod& M) {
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

void row_inverse(double* x, const ntt_plan& P, const prime_data& D, const residue_vmod& M) {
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
        // Fast path: every coefficient and the limb after it are in range.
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

struct operand {
    const u64* limbs;
    size_t n, ncoef;
};

// Forward column pass for column groups [g0, g1): coefficients -> residues mod p,
// length-R DFTs, four-step twiddles, stored to X (R x C, row-major).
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
                             a.limbs + std::min(a.n - 1, (k + group_columns) * bits / 64 + 1)),
                         _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(X + r * C + c0 + group_columns),
                         _MM_HINT_T0);
            coefficients(a.limbs, a.n, a.ncoef, bits, k, c);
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

// The CRT digit of prime 0 or 1, taken as its inverse column pass ends.
struct digit_sink {
    int prime;
    u64* const* digits;
    size_t ncoef;
};

// The first two digits of the CRT, each in [0, p) of 48 bits, kept four to three words
// between the primes' passes: y1 = r0 k1 mod p0 once prime 0's residues r0 are made,
// and x2 = r1 k2a + y1 k2b mod p1 once prime 1's are, so that the three primes' passes
// share one row of residues.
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

// Inverse column pass: inverse four-step twiddles, inverse length-R DFTs, in place; or,
// with a sink, the residues go to the CRT's digit of this prime instead.
void col_inverse(double* X, const ntt_plan& P, const prime_data& D, size_t g0, size_t g1,
                 double* buf, double* cur, const digit_sink* sink = nullptr) {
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

// Row pass for rows [r0, r1): forward row DFTs of both operands, pointwise
// product, inverse row DFT, result in X.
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

// CRT of coefficients [k0, k1) and their accumulation into limbs, starting at
// limb k0*bits/64 (k0 is a multiple of 64), from prime 2's residues X and the digits of
// the others.  Writes whole limbs up to k1*bits/64; the bits above are returned in
// carry[] unless `last`, in which case they are flushed up to out_end.
void crt_chunk(const ntt_plan& P, const double* X, u64* const digits[2], size_t k0, size_t k1, int bits,
               u64* out, u64* out_end, bool last, u64 carry[3]) {
    const prime_data &D2 = P.pd[2];
    const residue_vmod M2(D2.m);
    const V k3a = bc(D2.k3a), k3b = bc(D2.k3b), k3c = bc(D2.k3c);

    const u128 p0 = prime_values[0], p01 = p0 * prime_values[1];
    const u64 p01lo = u64(p01), p01hi = u64(p01 >> 64);
    const u64 mask = (u64(1) << bits) - 1;
    u64 a0 = 0, a1 = 0, a2 = 0;  // pending value at bit position k*bits
    u128 bb = 0;                 // bits not yet written as a whole limb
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

// lmin (2^bits - 1)^2 < p0 p1 p2, evaluated exactly.
bool coefficient_bound_ok(size_t lmin, int bits) {
    const u128 sq = u128((u64(1) << bits) - 1) * ((u64(1) << bits) - 1);
    mp_limb_t bound[3], prod[3] = {prime_values[0], 0, 0}, s[2] = {u64(sq), u64(sq >> 64)};
    bound[2] = mpn_mul_1(bound, s, 2, lmin);
    prod[1] = mpn_mul_1(prod, prod, 1, prime_values[1]);
    prod[2] = mpn_mul_1(prod, prod, 2, prime_values[2]);
    return mpn_cmp(bound, prod, 3) < 0;
}

inline size_t split(size_t n, unsigned parts, unsigned i) {
    return n * i / parts;
}

// How a product is cut into coefficients.
struct coefficient_plan {
    int bits;
    size_t la, lb;
};

// The largest coefficient size with min(la,lb) (2^bits - 1)^2 < p0 p1 p2: no product
// coefficient, cyclic or not, can then wrap around modulo the primes.
coefficient_plan plan_coefficients(size_t na, size_t nb) {
    for (int bits = 63;; --bits) {
        const size_t la = (na * 64 + bits - 1) / bits, lb = (nb * 64 + bits - 1) / bits;
        if (coefficient_bound_ok(std::min(la, lb), bits))
            return {bits, la, lb};
    }
}

// r[0 .. out_limbs) = sum over k < ncoef of c_k 2^(bits k), where c is the cyclic
// convolution of length N of the coefficients of a and b (ncoef <= N): the product for
// N >= la + lb - 1, else the product modulo 2^(bits N) - 1, unreduced.
// r_room limbs at r may serve as the second operand's buffer where they are room enough
// and huge-page aligned: that buffer is done with before the CRT writes r.
void convolve(mp_limb_t* r, size_t out_limbs, size_t r_room, const mp_limb_t* a, size_t na, const mp_limb_t* b,
              size_t nb, const coefficient_plan& cp, size_t ncoef, size_t N, unsigned threads) {
    const bool square = a == b && na == nb;
    const int bits = cp.bits;
    const size_t la = cp.la, lb = cp.lb;
    if (N > (size_t(3) << root_log2))
        throw std::bad_alloc();  // beyond the primes' roots of unity

    const ntt_plan P(N);
    const bool y_in_r = !square && r_room >= N && reinterpret_cast<std::uintptr_t>(r) % buffer_align == 0;
    const gate_pass pass(transform_bytes(N, ncoef, square || y_in_r), std::max(1u, threads));
    // Thread start-up (~50 us) is not worth it below about 2^14 points per thread.
    const unsigned wanted = unsigned(std::clamp<size_t>(N >> 14, 1, pass.threads()));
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
        const size_t g0 = split(groups, T, t), g1 = split(groups, T, t + 1);
        const size_t r0 = split(P.R, T, t), r1 = split(P.R, T, t + 1);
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
            crt_chunk(P, X.get(), digits, k0, k1, bits, r, r + out_limbs, t + 1 == nchunks, &carries[3 * t]);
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
        mpn_add(r + pos, r + pos, out_limbs - pos, c, std::min<size_t>(3, out_limbs - pos));
    }
}

}  // namespace

void ntt_mul(mp_limb_t* r, const mp_limb_t* a, size_t na, const mp_limb_t* b, size_t nb,
             unsigned threads, size_t r_room) {
    if (nb < gmp_below_limbs) {
        mpn_mul(r, a, na, b, nb);
        return;
    }
    const coefficient_plan cp = plan_coefficients(na, nb);
    const size_t ncoef = cp.la + cp.lb - 1;
    convolve(r, na + nb, r_room, a, na, b, nb, cp, ncoef, transform_length(ncoef), threads);
}

size_t ntt_mul_room(size_t na, size_t nb) {
    if (nb < gmp_below_limbs)
        return na + nb;
    const coefficient_plan cp = plan_coefficients(na, nb);
    return std::max(na + nb, transform_length(cp.la + cp.lb - 1));
}

size_t ntt_mul_bytes(size_t na, size_t nb, bool square) {
    if (nb < gmp_below_limbs)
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

void ntt_mul_wrapped(mp_limb_t* r, const mp_limb_t* a, size_t na, const mp_limb_t* b, size_t nb,
                     uint64_t min_bits, unsigned threads, size_t r_room) {
    const coefficient_plan cp = plan_coefficients(na, nb);
    const size_t L = ntt_wrapped_bits(na, nb, min_bits);
    const size_t N = L / size_t(cp.bits);
    // The coefficients' sum reaches past 2^L by less than 2^(bits + 82): three limbs.
    const size_t n = (L + 63) / 64, out_limbs = n + 3;
    convolve(r, out_limbs, r_room, a, na, b, nb, cp, N, N, threads);
    // r = hi 2^L + lo, and hi + lo is the same modulo 2^L - 1.
    const unsigned sh = L % 64;
    mp_limb_t hi[4] = {0, 0, 0, 0};
    const size_t top = L / 64;  // hi starts in limb `top`, at bit sh
    for (size_t i = 0; i < 4 && top + i < out_limbs; ++i) {
        hi[i] = r[top + i] >> sh;
        if (sh != 0 && top + i + 1 < out_limbs)
            hi[i] |= r[top + i + 1] << (64 - sh);
    }
    const mp_limb_t top_mask = sh != 0 ? (mp_limb_t(1) << sh) - 1 : ~mp_limb_t(0);
    r[n - 1] &= top_mask;
    mp_limb_t carry = mpn_add(r, r, n, hi, std::min<size_t>(4, n));
    // A carry out of 2^L (past limb n, or into bit sh of the top limb) comes back as 1.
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

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
