// split_engine -- binary splitting of sum 1/j!, the division, and the conversion to
// base-10^9 limbs, each spread over threads.
//
// Binary splitting over j in (a, b]:
//   Q(a, b) = (a+1)(a+2)...b
//   P(a, b) = sum over a < j <= b of b!/j!,    so  P(a, b) / Q(a, b) = sum a!/j!
//   P(a, b) = P(a, m) Q(m, b) + P(m, b),       Q(a, b) = Q(a, m) Q(m, b)
//   and, adding one term, P(a, b+1) = (b+1) P(a, b) + 1, Q(a, b+1) = (b+1) Q(a, b).
// Then sum over 2 <= j <= K of 1/j! = P(1, K) / Q(1, K), Q(1, K) = K!.
// The fraction goes to binary, R = floor(2^s P / Q) or up to two below it, with s the
// bits of N places and 64 more, and from binary to limbs by multiplications with powers
// of 10^9 (see fraction_to_limbs); the limbs are floor(10^N R / 2^s), at most one unit
// below floor(10^N P / Q), since 10^N / 2^s < 2^-64.
//
// The two halves of a subtree, the two products of a merge, and the halves of a
// conversion run on their own threads down to a depth that gives every CPU work, and
// the big products near the root are themselves spread over threads (big_mul);
// GMP's own calls are single-threaded. GMP's allocation failures are thrown as
// std::bad_alloc out of its memory functions and reported as a failed allocation.
#include "series/split_engine.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <new>
#include <utility>
#include <vector>

#include "output/console.h"
#include "output/progress_bar.h"
#include "bigint/big_int.h"
#include "bigint/divide.h"
#include "series/checks.h"
#include "bigint/multiply.h"
#include "bigint/ntt.h"
#include "bigint/parallel_mul.h"
#include "bigint/radix.h"
#include "platform/tick.h"
#include "series/run_clock.h"
#include "series/watched_job.h"

namespace {

// Terms multiplied together one by one before the tree takes over.
constexpr std::uint64_t leaf_terms = 32;
// Subtrees this small are accounted to the bar as a whole.
constexpr std::uint64_t small_subtree_terms = 4096;

// Bits of Q(a, b) = b!/a!.
double product_bits(std::uint64_t a, std::uint64_t b) {
    return (std::lgamma(static_cast<double>(b) + 1) - std::lgamma(static_cast<double>(a) + 1)) /
           std::log(2.0);
}

// The bar's measure of the work of a multiplication producing `bits` bits.
double mul_work(double bits) { return bits * std::log2(bits + 2); }

struct split_job {
    int parallel_depth;
    unsigned threads;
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
        // P = P Q2 + P2 and Q = Q Q2; both read Q2. Near the root, where few products
        // run at once, each is split over threads of its own.
        // Two products at once, each on its share of the CPUs: a share of the level below.
        const unsigned cpus = depth_share(threads, depth + 1, parallel_depth);
        run_both(
            parallel,
            [&] {
                big_mul(P.get(), P.get(), Q2.get(), cpus);
                mpz_add(P.get(), P.get(), P2.get());
            },
            [&] { big_mul(Q.get(), Q.get(), Q2.get(), cpus); });
        if (big)
            account(2 * mul_work(product_bits(a, b)));
        else if (whole)
            account(small_work(a, b));
    }
};

struct split_result {
    std::uint64_t k = 0;
    std::uint64_t terms = 0;  // the K the sum was taken to (>= k)
    bool settled = true;      // the conversion found no place it could not decide
};

// Whether k! > 10^n, exactly.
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

// Fills sum with the limbs of floor(10^N R / 2^s), R = floor(2^s P / Q), and returns
// the last divisor. Throws std::bad_alloc.
split_result compute(std::span<limb> sum, unsigned threads, std::atomic<std::uint64_t>& done,
                     std::atomic<std::uint64_t>& total) {
    const std::size_t count = sum.size();
    // Before any thread of the tree starts; the numbers reach about half a limb of 64
    // bits for each limb of 10^9.
    prepare_fft_products(count / 2);
    const std::uint64_t n = 9 * static_cast<std::uint64_t>(count);
    split_result r;
    r.k = estimate_last_divisor(n);
    while (!factorial_exceeds(r.k, n)) ++r.k;
    while (r.k > 2 && factorial_exceeds(r.k - 1, n)) --r.k;
    r.terms = r.k;

    const std::uint64_t s = fraction_bits(count);
    const double tree = split_job::subtree_work(1, r.terms);
    const double divide = 3 * mul_work(2 * static_cast<double>(s));
    const double convert = fraction_work(count);
    total.store(static_cast<std::uint64_t>(tree + divide + convert));

    // The conversion's powers, on a thread of their own, beside the tree.
    std::vector<big_int> pow;
    big_int P, Q;
    run_both(
        threads > 1,
        [&] {
            split_job job{parallel_depth(threads), threads, &done};
            job.split(1, r.terms, P, Q, 0, true);
        },
        [&] { pow = radix_powers(count); });

    big_int R;
    // The bar moves through the division too, and stands where its share ends.
    const std::uint64_t divided = done.load() + static_cast<std::uint64_t>(divide);
    big_quotient_below(R.get(), P.get(), s, Q.get(), threads, division_meter{&done, divide});
    P.release();
    Q.release();
    if (done.load() < divided) done.store(divided);

    std::atomic<bool> unsettled{false};
    fraction_job job{&pow, threads, fraction_cut::checked, &unsettled, &done};
    fraction_to_limbs(R, sum, job);
    r.settled = !unsettled.load();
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

bool leading_limbs_settled(std::span<const limb> sum, std::size_t written, std::uint64_t below,
                           std::uint64_t above) {
    DC_ASSERT(written + 2 <= sum.size());
    DC_ASSERT(below < 1000000000000000000u && above < 1000000000000000000u);
    // The guard limbs as a number R of units; every value in [v - below, v + above] has
    // the same leading limbs when below <= R < 10^g - above. Limbs before the last two
    // other than 0 (or 999999999) put R 10^18 units or more from 0 (or 10^g).
    bool all_zero = true, all_nines = true;
    for (std::size_t i = written; i + 2 < sum.size(); ++i) {
        all_zero = all_zero && sum[i] == 0;
        all_nines = all_nines && sum[i] == limb_base - 1;
    }
    const std::uint64_t low = std::uint64_t{sum[sum.size() - 2]} * limb_base + sum[sum.size() - 1];
    const std::uint64_t top = 999999999999999999u;
    if (all_zero && low < below) return false;
    if (all_nines && top - low < above) return false;
    return true;
}

split_outcome run_split_series(series_state& state, std::uint32_t digits, unsigned threads) {
    // Stops by job control are left out of the computing time, from before the run
    // says it computes.
    const tick_stop_watch stops;
    write_console(text::computing);
    progress_start(static_cast<std::uint32_t>(state.count));
    clock_start(state);
    // The numbers reach the bits of the places.
    prepare_heap_for_a_run(fraction_bits(static_cast<std::size_t>(state.count)) / 8);

    std::atomic<std::uint64_t> done{0}, total{0};
    split_result result;
    std::exception_ptr failed;
    // The bar moves while the work runs on its own thread; without one, at the end.
    try {
        run_watched([&] { result = compute(state.sum_limbs(), threads, done, total); },
                    [&] {
                        const std::uint64_t t = total.load();
                        if (t == 0) return;
                        const double part = std::min(1.0, static_cast<double>(done.load()) / static_cast<double>(t));
                        progress_step(static_cast<std::uint64_t>(part * (state.count - 1)));
                    },
                    std::chrono::milliseconds(20));
    } catch (...) {
        failed = std::current_exception();
    }
    // What the products kept for more products goes back before the places are written.
    release_kept_buffers(SIZE_MAX);
    if (failed) {
        try {
            std::rethrow_exception(failed);
        } catch (const std::bad_alloc&) {
            write_console("\n");
            write_console(text::no_memory);
            return split_outcome::no_memory;
        }
    }
    // The limbs are floor(10^N R / 2^s), at most one unit below floor(10^N P / Q), which
    // is at most K - 1 units above the series loop's sum.
    const std::size_t written = (static_cast<std::size_t>(digits) + 8) / 9;
    if (!result.settled || !leading_limbs_settled(state.sum_limbs(), written, result.terms, 1)) {
        // Guard limbs too close to a carry: let the series loop decide the last places.
        return split_outcome::unsettled;
    }
    state.k = static_cast<std::uint32_t>(result.k);
    state.lead_index = state.count;
    progress_step(static_cast<std::uint32_t>(state.count));
    clock_account(state);
    return split_outcome::done;
}
