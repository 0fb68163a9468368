// split_engine -- binary splitting of sum 1/j!, the division, and the conversion to
// base-10^9 limbs, each spread over threads.
//
// Binary splitting over j in (a, b]:
//   Q(a, b) = (a+1)(a+2)...b
//   P(a, b) = sum over a < j <= b of b!/j!,    so  P(a, b) / Q(a, b) = sum a!/j!
//   P(a, b) = P(a, m) Q(m, b) + P(m, b),       Q(a, b) = Q(a, m) Q(m, b)
//   and, adding one term, P(a, b+1) = (b+1) P(a, b) + 1, Q(a, b+1) = (b+1) Q(a, b).
// Then sum over 2 <= j <= K of 1/j! = P(1, K) / Q(1, K), Q(1, K) = K!, and
//   F = floor(10^N P(1, K) / Q(1, K)).
// F goes to limbs by divide and conquer: F = hi * 10^(9h) + lo with h a power of two,
// both halves converted in parallel, down to pieces small enough to peel limb by limb.
//
// The two halves of a subtree, the two products of a merge, and the halves of a
// conversion run on their own threads down to a depth that gives every CPU work; GMP's
// own calls are single-threaded. GMP's allocation failures are thrown as
// std::bad_alloc out of its memory functions and reported as a failed allocation.
#include "series/split_engine.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "output/console.h"
#include "output/progress_bar.h"
#include "series/big_int.h"
#include "series/checks.h"
#include "series/run_clock.h"

namespace {

// Terms multiplied together one by one before the tree takes over.
constexpr std::uint64_t leaf_terms = 32;
// Subtrees this small are accounted to the bar as a whole.
constexpr std::uint64_t small_subtree_terms = 4096;
// Converted limb by limb below this many limbs.
constexpr std::size_t peel_limbs = 256;

void* gmp_alloc(std::size_t n) {
    void* p = std::malloc(n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* gmp_realloc(void* p, std::size_t, std::size_t n) {
    void* q = std::realloc(p, n);
    if (q == nullptr) throw std::bad_alloc();
    return q;
}
void gmp_free(void* p, std::size_t) { std::free(p); }

// Runs f here and g on a thread of its own when `parallel`; without a thread to be had,
// both here. The first exception of either is rethrown once both have ended.
template <class F, class G>
void run_both(bool parallel, F&& f, G&& g) {
    if (!parallel) {
        f();
        g();
        return;
    }
    std::exception_ptr failed;
    std::thread t;
    try {
        t = std::thread([&] {
            try {
                g();
            } catch (...) {
                failed = std::current_exception();
            }
        });
    } catch (const std::system_error&) {
        f();
        g();
        return;
    }
    try {
        f();
    } catch (...) {
        t.join();
        throw;
    }
    t.join();
    if (failed) std::rethrow_exception(failed);
}

// Bits of Q(a, b) = b!/a!.
double product_bits(std::uint64_t a, std::uint64_t b) {
    return (std::lgamma(static_cast<double>(b) + 1) - std::lgamma(static_cast<double>(a) + 1)) /
           std::log(2.0);
}

// The bar's measure of the work of a multiplication producing `bits` bits.
double mul_work(double bits) { return bits * std::log2(bits + 2); }

struct split_job {
    int parallel_depth;
    std::atomic<std::uint64_t>* work_done;

    void account(double units) const {
        work_done->fetch_add(static_cast<std::uint64_t>(units), std::memory_order_relaxed);
    }

    // The bar's measure of a subtree, as `split` accounts it.
    static double subtree_work(std::uint64_t a, std::uint64_t b) {
        if (b - a <= small_subtree_terms) return small_work(a, b);
        std::uint64_t m = a + (b - a) / 2;
        return subtree_work(a, m) + subtree_work(m, b) + 2 * mul_work(product_bits(a, b));
    }
    static double small_work(std::uint64_t a, std::uint64_t b) {
        return mul_work(product_bits(a, b)) *
               std::log2(static_cast<double>(b - a) / leaf_terms + 2);
    }

    void leaf(std::uint64_t a, std::uint64_t b, big_int& P, big_int& Q) const {
        mpz_set_ui(P.get(), 0);
        mpz_set_ui(Q.get(), 1);
        for (std::uint64_t j = a + 1; j <= b; ++j) {
            mpz_mul_ui(P.get(), P.get(), j);
            mpz_add_ui(P.get(), P.get(), 1);
            mpz_mul_ui(Q.get(), Q.get(), j);
        }
    }

    // `whole`: this subtree is the largest small one on its path, accounted at once.
    void split(std::uint64_t a, std::uint64_t b, big_int& P, big_int& Q, int depth,
               bool whole) const {
        const bool big = b - a > small_subtree_terms;
        if (b - a <= leaf_terms) {
            leaf(a, b, P, Q);
            if (whole) account(small_work(a, b));
            return;
        }
        std::uint64_t m = a + (b - a) / 2;
        big_int P2, Q2;
        const bool parallel = depth < parallel_depth;
        run_both(
            parallel, [&] { split(a, m, P, Q, depth + 1, big); },
            [&] { split(m, b, P2, Q2, depth + 1, big); });
        // P = P Q2 + P2 and Q = Q Q2; both read Q2.
        run_both(
            parallel,
            [&] {
                mpz_mul(P.get(), P.get(), Q2.get());
                mpz_add(P.get(), P.get(), P2.get());
            },
            [&] { mpz_mul(Q.get(), Q.get(), Q2.get()); });
        if (big)
            account(2 * mul_work(product_bits(a, b)));
        else if (whole)
            account(small_work(a, b));
    }
};

// Writes x < 10^(9 len) as `len` limbs, most significant first; pow[i] = 10^(9 * 2^i).
struct limb_converter {
    const std::vector<big_int>* pow;
    int parallel_depth;
    std::atomic<std::uint64_t>* work_done;

    void convert(big_int& x, limb* out, std::size_t len, int depth) const {
        if (len <= peel_limbs) {
            for (std::size_t i = len; i-- > 0;) out[i] = static_cast<limb>(mpz_tdiv_q_ui(x.get(), x.get(), limb_base));
            return;
        }
        // The lower part: the largest power of two below len.
        int level = 0;
        while ((std::size_t{2} << level) < len) ++level;
        const std::size_t low = std::size_t{1} << level;
        big_int lo;
        mpz_tdiv_qr(x.get(), lo.get(), x.get(), (*pow)[static_cast<std::size_t>(level)].get());
        work_done->fetch_add(static_cast<std::uint64_t>(2 * mul_work(static_cast<double>(len) * 29.9)),
                             std::memory_order_relaxed);
        run_both(
            depth < parallel_depth, [&] { convert(x, out, len - low, depth + 1); },
            [&] { convert(lo, out + (len - low), low, depth + 1); });
    }

    static double work(std::size_t len) {
        if (len <= peel_limbs) return 0;
        int level = 0;
        while ((std::size_t{2} << level) < len) ++level;
        const std::size_t low = std::size_t{1} << level;
        return 2 * mul_work(static_cast<double>(len) * 29.9) + work(len - low) + work(low);
    }
};

int depth_for(unsigned threads) {
    int d = 0;
    while ((1u << d) < threads) ++d;
    return threads > 1 ? d + 1 : 0;
}

struct split_result {
    std::uint64_t k = 0;
    std::uint64_t terms = 0;  // the K the sum was taken to (>= k)
};

// Fills sum with the limbs of F and returns K. Throws std::bad_alloc.
split_result compute(std::span<limb> sum, unsigned threads, std::atomic<std::uint64_t>& done,
                     std::atomic<std::uint64_t>& total) {
    const std::size_t count = sum.size();
    const std::uint64_t n = 9 * static_cast<std::uint64_t>(count);
    const std::uint64_t k_guess = estimate_last_divisor(n);
    split_result r;
    r.terms = k_guess + 2;

    // The bar's measure of the whole: the tree, the scaling and division, the conversion.
    const double n_bits = static_cast<double>(n) * std::log2(10.0);
    const double tree = split_job::subtree_work(1, r.terms);
    const double divide = 6 * mul_work(2 * n_bits);
    const double convert = limb_converter::work(count);
    total.store(static_cast<std::uint64_t>(tree + divide + convert));

    // 10^N and the conversion's powers, on a thread of their own, beside the tree.
    int levels = 0;
    while ((std::size_t{2} << levels) < count) ++levels;
    std::vector<big_int> pow(static_cast<std::size_t>(levels) + 1);
    big_int ten_n, P, Q;
    run_both(
        threads > 1,
        [&] {
            split_job job{depth_for(threads), &done};
            job.split(1, r.terms, P, Q, 0, true);
        },
        [&] {
            mpz_ui_pow_ui(ten_n.get(), 10, n);
            mpz_set_ui(pow[0].get(), limb_base);
            for (std::size_t i = 1; i < pow.size(); ++i) mpz_mul(pow[i].get(), pow[i - 1].get(), pow[i - 1].get());
        });

    // The exact last divisor: the smallest k with k! > 10^N, walking down from
    // Q = terms! by exact divisions.
    DC_ASSERT(mpz_cmp(Q.get(), ten_n.get()) > 0);
    {
        big_int f, below;
        mpz_set(f.get(), Q.get());
        std::uint64_t k = r.terms;
        for (;;) {
            mpz_divexact_ui(below.get(), f.get(), k);  // (k-1)!
            if (mpz_cmp(below.get(), ten_n.get()) <= 0) break;
            f.swap(below);
            --k;
        }
        r.k = k;
    }

    big_int F;
    mpz_mul(P.get(), P.get(), ten_n.get());
    ten_n.release();
    mpz_tdiv_q(F.get(), P.get(), Q.get());
    P.release();
    Q.release();
    done.fetch_add(static_cast<std::uint64_t>(divide), std::memory_order_relaxed);

    limb_converter conv{&pow, depth_for(threads), &done};
    conv.convert(F, sum.data(), count, 0);
    return r;
}

}  // namespace

std::uint64_t estimate_last_divisor(std::uint64_t n) {
    const double target = static_cast<double>(n) * std::log(10.0);
    std::uint64_t lo = 1, hi = 2;
    while (std::lgamma(static_cast<double>(hi) + 1) <= target) hi *= 2;
    while (lo + 1 < hi) {
        std::uint64_t mid = lo + (hi - lo) / 2;
        if (std::lgamma(static_cast<double>(mid) + 1) > target)
            hi = mid;
        else
            lo = mid;
    }
    return hi;
}

bool leading_limbs_settled(std::span<const limb> sum, std::size_t written, std::uint64_t units) {
    DC_ASSERT(written + 2 <= sum.size());
    for (std::size_t i = written; i + 2 < sum.size(); ++i)
        if (sum[i] != 0) return true;  // at least 10^18 units
    const std::uint64_t low = std::uint64_t{sum[sum.size() - 2]} * limb_base + sum[sum.size() - 1];
    return low >= units;
}

split_outcome run_split_series(series_state& state, const run_options& options, unsigned threads) {
    write_console(text::computing);
    progress_start(static_cast<std::uint32_t>(state.count));
    clock_start(state);
    mp_set_memory_functions(gmp_alloc, gmp_realloc, gmp_free);

    std::atomic<std::uint64_t> done{0}, total{0};
    split_result result;
    std::exception_ptr failed;
    std::mutex m;
    std::condition_variable cv;
    bool finished = false;
    auto work = [&] {
        try {
            result = compute(state.sum_limbs(), threads, done, total);
        } catch (...) {
            failed = std::current_exception();
        }
        std::lock_guard lock(m);
        finished = true;
        cv.notify_all();
    };
    // The bar moves while the work runs on its own thread; without one, at the end.
    std::thread worker;
    try {
        worker = std::thread(work);
    } catch (const std::system_error&) {
        work();
    }
    if (worker.joinable()) {
        std::unique_lock lock(m);
        while (!cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return finished; })) {
            const std::uint64_t t = total.load();
            if (t != 0) {
                const double part = std::min(1.0, static_cast<double>(done.load()) / static_cast<double>(t));
                progress_step(static_cast<std::uint64_t>(part * (state.count - 1)));
            }
        }
        lock.unlock();
        worker.join();
    }
    if (failed) {
        try {
            std::rethrow_exception(failed);
        } catch (const std::bad_alloc&) {
            write_console("\n");
            write_console(text::no_memory);
            return split_outcome::no_memory;
        }
    }
    const std::size_t written = (static_cast<std::size_t>(options.digits) + 8) / 9;
    if (!leading_limbs_settled(state.sum_limbs(), written, result.terms)) {
        // Guard limbs too close to a carry: let the series loop decide the last places.
        return split_outcome::unsettled;
    }
    state.k = static_cast<std::uint32_t>(result.k);
    state.lead_index = state.count;
    progress_step(static_cast<std::uint32_t>(state.count));
    clock_account(state);
    return split_outcome::done;
}
