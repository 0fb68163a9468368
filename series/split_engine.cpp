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
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "output/console.h"
#include "output/progress_bar.h"
#include "bigint/big_int.h"
#include "bigint/big_memory.h"
#include "bigint/divide.h"
#include "series/checks.h"
#include "series/exact_engine.h"
#include "bigint/multiply.h"
#include "bigint/ntt.h"
#include "platform/threads.h"
#include "bigint/radix.h"
#include "platform/keyboard.h"
#include "platform/start_thread.h"
#include "platform/tick.h"
#include "series/run_clock.h"
#include "series/run_plan.h"
#include "series/split_progress.h"

namespace {

// How often the key is looked at and the bar moved while the work runs: a look is a
// poll(2) of standard input, so it may be often.
constexpr std::chrono::milliseconds look_interval{1};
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
    split_progress* progress;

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
    // The work of a tree over (a, b] whose subtrees `have` are done already.
    static double work_left(std::uint64_t a, std::uint64_t b, const split_checkpoint& have) {
        double w = subtree_work(a, b);
        for (const auto& n : have.subtrees)
            if (n->b - n->a > small_subtree_terms && n->a >= a && n->b <= b) w -= subtree_work(n->a, n->b);
        return std::max(0.0, w);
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

    // A subtree of at most small_subtree_terms, made in place. `whole`: this subtree is
    // the largest small one on its path, accounted at once.
    void split(std::uint64_t a, std::uint64_t b, big_int& P, big_int& Q, int depth, bool whole) const {
        if (b - a <= leaf_terms) {
            leaf(a, b, P, Q);
            if (whole) account(small_work(a, b));
            return;
        }
        std::uint64_t m = a + (b - a) / 2;
        big_int P2, Q2;
        const bool parallel = depth < parallel_depth;
        run_both(
            parallel, [&] { split(a, m, P, Q, depth + 1, false); },
            [&] { split(m, b, P2, Q2, depth + 1, false); });
        // P = P Q2 + P2 and Q = Q Q2; both read Q2.
        const unsigned cpus = depth_share(threads, depth + 1, parallel_depth);
        run_both(
            parallel,
            [&] {
                big_mul(P.get(), P.get(), Q2.get(), cpus);
                mpz_add(P.get(), P.get(), P2.get());
            },
            [&] { big_mul(Q.get(), Q.get(), Q2.get(), cpus); });
        if (whole) account(small_work(a, b));
    }

    // The node over (a, b]: one done already, or made from its halves into new numbers,
    // so that the halves stay as they were for a save until the node is done.
    std::shared_ptr<const split_node> node(std::uint64_t a, std::uint64_t b, int depth) const {
        if (b - a <= small_subtree_terms) {
            auto n = std::make_shared<split_node>();
            n->a = a;
            n->b = b;
            split(a, b, n->P, n->Q, depth, true);
            return n;
        }
        if (auto done = progress->take(a, b)) return done;
        const std::uint64_t m = a + (b - a) / 2;
        std::shared_ptr<const split_node> lo, hi;
        const bool parallel = depth < parallel_depth;
        run_both(
            parallel, [&] { lo = node(a, m, depth + 1); }, [&] { hi = node(m, b, depth + 1); });
        auto n = std::make_shared<split_node>();
        n->a = a;
        n->b = b;
        // Near the root, where few products run at once, each is split over threads of
        // its own: a share of the level below.
        const unsigned cpus = depth_share(threads, depth + 1, parallel_depth);
        run_both(
            parallel,
            [&] {
                big_mul(n->P.get(), lo->P.get(), hi->Q.get(), cpus);
                mpz_add(n->P.get(), n->P.get(), hi->P.get());
            },
            [&] { big_mul(n->Q.get(), lo->Q.get(), hi->Q.get(), cpus); });
        account(2 * mul_work(product_bits(a, b)));
        progress->merged(n, m);
        return n;
    }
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

// log2 of the integer that limbs stand for, from its leading limbs; below 0 for zero.
double log2_of_limbs(std::span<const limb> v) {
    std::size_t i = 0;
    while (i < v.size() && v[i] == 0) ++i;
    if (i == v.size()) return -1;
    double lead = 0, scale = 1;
    for (std::size_t j = i; j < v.size() && j < i + 3; ++j, scale /= limb_base) lead += v[j] * scale;
    return std::log2(lead) + static_cast<double>(v.size() - 1 - i) * std::log2(static_cast<double>(limb_base));
}

// v = (a + b + c) mod 10^(9 n) on n limbs each; v may be c.
void add_limbs(std::span<const limb> a, std::span<const limb> b, std::span<const limb> c, std::span<limb> v) {
    std::uint32_t carry = 0;
    for (std::size_t i = a.size(); i-- > 0;) {
        const std::uint64_t x = std::uint64_t{a[i]} + b[i] + c[i] + carry;
        v[i] = static_cast<limb>(x % limb_base);
        carry = static_cast<std::uint32_t>(x / limb_base);
    }
}

// One run's work, on a thread of its own, with all it uses: a suspension leaves it to
// the process's end, still running.
struct split_run {
    std::size_t count = 0;
    unsigned threads = 1;
    bool exact = false;      // the series loop's own state at its end, by the exact engine
    bool fresh = true;       // from the loop's start: the tree over (1, K]
    bool keeps_work = false;  // a save may come: the quotient and the term are listed too
    bool powers_beside_tree = true;  // the smaller powers beside the tree, else all after the division
    std::uint64_t k0 = 0;     // the state's k
    limb_array sum, term;     // the state's arrays, the sum written by a fresh run
    split_checkpoint resume;  // an earlier run's progress

    split_progress progress;
    std::atomic<std::uint64_t> done{0}, total{0};

    // Results.
    limb_array written;  // from a state: the sum's new limbs
    std::uint64_t k = 0;
    std::size_t quotient_limbs = 0;  // the last limbs the quotient stands for
    std::uint64_t terms = 0;  // units the loop's sum may lie below the written one
    std::uint64_t above = 0;  // and above it
    bool settled = true;      // the conversion found no place it could not decide
    bool confirmed = true;    // the last pass was where the estimate put it

    std::span<limb> sum_limbs() { return {sum.get(), count}; }
    std::span<const limb> term_limbs() const { return {term.get(), count}; }

    void compute();
    void compute_fresh();
    void compute_from_state();
    void compute_exact();
    // The fraction f / 2^fraction_bits(count), or the conversion of one taken up, to the
    // limbs of out (floor(10^w f / 2^p), less than a unit below where nothing was in
    // doubt), listed as it goes.
    void convert_quotient(std::shared_ptr<const big_int> f, std::span<limb> out, const std::vector<big_int>& pow);
    // The tree over (origin, last], or none where an earlier run left its quotient,
    // handed to `then(root)` on the same thread. `beside(cpus)` runs beside both on a
    // share of the CPUs, or on all of them where there is no tree to make.
    template <class Beside, class Then>
    void tree(std::uint64_t a, std::uint64_t b, double divide_work, double convert_work, unsigned beside_cpus,
              Beside&& beside, Then&& then);
};

template <class Beside, class Then>
void split_run::tree(std::uint64_t a, std::uint64_t b, double divide_work, double convert_work, unsigned beside_cpus,
                     Beside&& beside, Then&& then) {
    const bool ahead = progress.begin(a, b);
    const double tree_work = split_job::subtree_work(a, b);
    total.store(static_cast<std::uint64_t>(tree_work + divide_work + convert_work));
    const bool need_tree = !(ahead && (resume.quotient || resume.kind == checkpoint_kind::conversion));
    if (ahead && resume.kind == checkpoint_kind::conversion) {
        done.store(static_cast<std::uint64_t>(
            std::max(tree_work + divide_work, tree_work + divide_work + convert_work - progress.conversion_left())));
    } else if (!need_tree) {
        done.store(static_cast<std::uint64_t>(tree_work + divide_work));
    } else if (ahead) {
        done.store(static_cast<std::uint64_t>(tree_work - split_job::work_left(a, b, resume)));
    }
    resume = split_checkpoint{};
    run_both(
        threads > 1 && need_tree,
        [&] {
            std::shared_ptr<const split_node> root;
            if (need_tree) {
                split_job job{parallel_depth(threads), threads, &done, &progress};
                root = job.node(a, b, 0);
            }
            then(std::move(root));
        },
        [&] { beside(need_tree ? beside_cpus : threads); });
}

void split_run::compute_fresh() {
    // The numbers reach about half a limb of 64 bits for each limb of 10^9.
    prepare_fft_products(count / 2);
    const std::uint64_t n = 9 * static_cast<std::uint64_t>(count);
    k = estimate_last_divisor(n);
    while (!factorial_exceeds(k, n)) ++k;
    while (k > 2 && factorial_exceeds(k - 1, n)) --k;
    terms = k;
    above = 1;

    const std::uint64_t s = fraction_bits(count);
    const double divide = 3 * mul_work(2 * static_cast<double>(s));
    std::vector<big_int> pow;
    std::shared_ptr<const big_int> R;  // the quotient, to convert
    quotient_limbs = count;
    // The conversion's smaller powers on a thread of their own beside the tree, the rest
    // after the division; a conversion taken up needs those of its largest piece only.
    const std::size_t powers_for = progress.conversion_seeded() ? progress.largest_piece() : count;
    tree(
        1, k, divide, fraction_work(count), 1,
        [&](unsigned cpus) {
            // All but the two largest, which are half and a quarter of them all and
            // wait for the division's end; where the plan says so, all of them wait.
            if (powers_beside_tree) pow = radix_powers(powers_for / 4, cpus);
        },
        [&](std::shared_ptr<const split_node> root) {
            if (!root) {
                R = progress.quotient();
                return;
            }
            // The bar moves through the division too, and stands where its share ends.
            const std::uint64_t divided = done.load() + static_cast<std::uint64_t>(divide);
            big_int q;
            big_quotient_below(q.get(), root->P.get(), s, root->Q.get(), threads, division_meter{&done, divide});
            if (done.load() < divided) done.store(divided);
            R = std::make_shared<const big_int>(std::move(q));
            if (keeps_work) progress.divided(R, count);
        });
    extend_radix_powers(pow, powers_for, threads);
    convert_quotient(std::move(R), sum_limbs(), pow);
}

void split_run::convert_quotient(std::shared_ptr<const big_int> f, std::span<limb> out,
                                 const std::vector<big_int>& pow) {
    // The conversion lists its pieces as it goes, for a save to keep.
    conversion_progress conv;
    std::atomic<bool> unsettled{false};
    if (f)
        conv.seed({fraction_piece{count - quotient_limbs, quotient_limbs, true, std::move(f)}});
    else if (!progress.take_conversion(out, conv, unsettled)) {
        // Nothing to convert (only a crafted checkpoint leaves that): undecided.
        settled = false;
        return;
    }
    progress.converting(&conv, out, &unsettled);
    fraction_job job{&pow, threads, fraction_cut::checked, &unsettled, &done};
    try {
        fraction_to_limbs_tracked(conv, out, job);
    } catch (...) {
        progress.converted();
        throw;
    }
    progress.converted();
    settled = !unsettled.load();
}

void split_run::compute_from_state() {
    prepare_fft_products(count / 2);
    // The loop's k after its last pass, from the term's size in its limbs (a zero term
    // makes one pass); the tree's root confirms it.
    const double term_bits = log2_of_limbs(term_limbs());
    k = term_bits < 0 ? k0 + 1 : last_pass_for_bits(term_bits, k0);
    const std::uint64_t K = k - 1;  // the last divisor whose term is not zero
    // The written limbs are those of x = floor(t P / Q) or one below (see
    // convert_quotient), and F lies in (t P / Q - (K - k0), t P / Q].
    terms = (K > k0 ? K - k0 : 0) + 1;
    above = 1;
    written.reset(static_cast<limb*>(std::calloc(count, sizeof(limb))));
    if (!written) throw std::bad_alloc();
    if (K <= k0) {
        // The first pass leaves the term zero: nothing grows past s0 + t0. A term below
        // k0 + 1 < 2^33 stands in the last two limbs.
        std::span<const limb> v = term_limbs();
        confirmed = std::all_of(v.begin(), v.end() - 2, [](limb l) { return l == 0; }) &&
                    std::uint64_t{v[count - 2]} * limb_base + v[count - 1] < k0 + 1;
        return;
    }
    // The term in binary beside the tree.
    std::vector<big_int> pow;
    std::shared_ptr<const big_int> t;  // the term in binary
    big_int odd;
    const std::uint64_t p = fraction_bits(count);
    const double bits = product_bits(k0, K);
    const double divide = 2 * mul_work(2 * bits) + 3 * mul_work(2 * static_cast<double>(p));
    std::shared_ptr<const split_node> root;
    tree(
        k0, K, divide, fraction_work(count), threads,
        [&](unsigned cpus) {
            pow = radix_powers(progress.conversion_seeded() ? progress.largest_piece() : count, cpus);
            if (progress.conversion_seeded() || progress.quotient()) return;
            if ((t = progress.term())) return;
            // Its pieces listed as they are made, for a save beside the tree.
            gather_progress g;
            progress.gathering(&g);
            try {
                t = limbs_to_integer_tracked(term_limbs(), pow, cpus, g);
            } catch (...) {
                progress.term_made(nullptr);
                throw;
            }
            progress.term_made(t);
        },
        // The division needs the term too: it waits for both.
        [&](std::shared_ptr<const split_node> made) { root = std::move(made); });
    std::shared_ptr<const big_int> f;
    if (root) {
        // The last pass is confirmed where the estimate put it: the term at K is not
        // zero, (k0+1)...K <= t, and the one after is, (k0+1)...(K+1) > t.
        big_int next;
        mpz_mul_ui(next.get(), root->Q.get(), K + 1);
        confirmed = mpz_cmp(root->Q.get(), t->get()) <= 0 && mpz_cmp(next.get(), t->get()) > 0;
        next.release();
        if (!confirmed) return;
        // x fills only the last `len` limbs, x < t P / Q < 2^bits <= 10^(9 len): as a
        // fraction of them, floor(2^p' t P / (Q 10^(9 len))) with p' = fraction_bits(len),
        // one quotient, 10^(9 len) being 5^(9 len) 2^(9 len). Leading zero limbs would
        // read as places in doubt.
        const auto x_bits = static_cast<double>(mpz_sizeinbase(t->get(), 2) + mpz_sizeinbase(root->P.get(), 2) -
                                                mpz_sizeinbase(root->Q.get(), 2) + 1);
        const std::size_t len =
            std::min(count, static_cast<std::size_t>(x_bits / std::log2(static_cast<double>(limb_base))) + 2);
        radix_odd_power(odd, len, pow, threads);
        const std::uint64_t divided = done.load() + static_cast<std::uint64_t>(divide);
        big_int num, den, q;
        run_both(
            threads > 1, [&] { big_mul(num.get(), t->get(), root->P.get(), std::max(1u, threads / 2)); },
            [&] { big_mul(den.get(), root->Q.get(), odd.get(), std::max(1u, threads / 2)); });
        root.reset();
        t.reset();
        odd.release();
        big_quotient_below(q.get(), num.get(), fraction_bits(len) - 9 * static_cast<std::uint64_t>(len), den.get(),
                           threads, division_meter{&done, divide});
        if (done.load() < divided) done.store(divided);
        f = std::make_shared<const big_int>(std::move(q));
        quotient_limbs = len;
        if (keeps_work) progress.divided(f, len);
    } else {
        f = progress.quotient();
        quotient_limbs = progress.quotient_limbs();
    }
    convert_quotient(std::move(f), {written.get(), count}, pow);
}

void split_run::compute_exact() {
    prepare_fft_products(count / 2);
    decimal_radix radix(count, threads);
    exact_state st;
    radix.from_limbs(st.term, term_limbs(), threads);
    radix.from_limbs(st.sum, {sum.get(), count}, threads);
    st.k = k0;
    // In steps of a quarter of the term's bits, which hold less at once than one.
    const auto bits = static_cast<double>(mpz_sizeinbase(st.term.get(), 2));
    const double step_bits = std::max(double{1 << 16}, bits / 4);
    std::uint64_t last = estimate_last_pass(st.term, st.k);
    total.store(static_cast<std::uint64_t>(step_work(k0, last, static_cast<std::uint64_t>(bits)) +
                                           radix.to_limbs_work()));
    advance_job job;
    job.modulus = &radix.modulus();
    job.threads = threads;
    job.work = &done;
    // The estimate of the last pass may be one off either way, near a product.
    for (;;) {
        const std::uint64_t k1 = std::max(st.k + 1, step_end(st.k, step_bits, last));
        if (advance_state(st, k1, job) == advance_result::overshot) {
            last = k1 - 1;
            continue;
        }
        if (mpz_sgn(st.term.get()) == 0) break;
        if (st.k >= last) last = st.k + 1;
    }
    k = st.k;
    radix.prepare_to_limbs(threads);
    written.reset(static_cast<limb*>(std::calloc(count, sizeof(limb))));
    if (!written) throw std::bad_alloc();
    radix.to_limbs(st.sum, {written.get(), count}, threads, &done);
}

void split_run::compute() {
    if (exact)
        compute_exact();
    else if (fresh)
        compute_fresh();
    else
        compute_from_state();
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


namespace {

// The console's look at the run while it computes: the bar, and with a suspend file
// the key and the signals that save.
class split_watch {
public:
    split_watch(series_state& state, const split_request& request, std::shared_ptr<split_run> run)
        : state_(state), request_(request), run_(std::move(run)) {}

    void bar() const {
        const std::uint64_t t = run_->total.load();
        if (t == 0) return;
        const double part = std::min(1.0, static_cast<double>(run_->done.load()) / static_cast<double>(t));
        progress_step(static_cast<std::uint64_t>(part * (state_.count - 1)));
    }

    // Whether a look at the key (or a signal) asks for a save.
    [[nodiscard]] bool asked() const {
        if (request_.suspend_path == nullptr) return false;
        const int key = keyboard_poll();
        return key == 'q' || pending_stop_signal() != 0;
    }

    // The state the run started from, and the work done since, saved; the message of
    // how it went. The work is held still while it is saved, and goes on after a failure.
    save_result save(bool out_of_memory = false) {
        split_checkpoint c = run_->progress.freeze();
        // A checkpoint with nothing in it is left out.
        const bool work = !c.subtrees.empty() || c.term || !c.gathered.empty() || c.quotient ||
                          c.kind == checkpoint_kind::conversion;
        const split_checkpoint* with = c.origin != 0 && work ? &c : nullptr;
        clock_account(state_);
        save_result r = save_result::write_failed;
        try {
            // A fresh run saves its start, which needs no arrays.
            if (run_->fresh)
                r = save_repeated_state(state_, 2, repeated_limbs{0, 0}, repeated_limbs{limb_base / 2, 0},
                                        request_.settings, *request_.suspend_path, with);
            else
                r = save_given_state(with);
        } catch (const std::bad_alloc&) {
            if (out_of_memory) {
                write_console(text::state_lost);
                return save_result::write_failed;
            }
            r = save_result::write_failed;
        }
        switch (r) {
            case save_result::saved: write_console(text::state_saved); break;
            case save_result::open_failed: write_console(text::open_failed); break;
            case save_result::write_failed: write_console(text::write_failed); break;
        }
        if (r != save_result::saved) run_->progress.thaw();
        return r;
    }

private:
    // The state the run was given, from the arrays the work holds and never writes.
    save_result save_given_state(const split_checkpoint* with) {
        series_state image;
        image.count = state_.count;
        image.k = static_cast<std::uint32_t>(run_->k0);
        image.elapsed_ms = state_.elapsed_ms;
        image.sum.reset(run_->sum.get());
        image.term.reset(run_->term.get());
        const save_result r = save_state(image, request_.settings, *request_.suspend_path, with);
        (void)image.sum.release();
        (void)image.term.release();
        return r;
    }

    series_state& state_;
    const split_request& request_;
    std::shared_ptr<split_run> run_;
};

}  // namespace

split_outcome run_split_series(series_state& state, const split_request& request) {
    // Stops by job control are left out of the computing time, from before the run
    // says it computes.
    const tick_stop_watch stops;
    // SIGHUP and SIGTERM save like q from before the run says it computes.
    std::optional<keyboard_session> keys;
    if (request.suspend_path) keys.emplace(true);
    write_console(text::computing);
    progress_start(static_cast<std::uint32_t>(state.count));
    clock_start(state);
    // The numbers reach the bits of the places.
    prepare_heap_for_a_run(fraction_bits(static_cast<std::size_t>(state.count)) / 8);

    auto run = std::make_shared<split_run>();
    run->count = static_cast<std::size_t>(state.count);
    apply_run_plan(request.plan);
    run->threads = request.plan.threads;
    run->powers_beside_tree = request.plan.powers_beside_tree;
    run->exact = request.exact;
    run->fresh = !request.exact && is_fresh_start(state);
    run->keeps_work = request.suspend_path != nullptr;
    run->k0 = state.k;
    if (request.resume && request.resume->origin != 0) {
        run->progress.seed(*request.resume);
        run->resume = std::move(*request.resume);
    }
    // The work owns the arrays while it runs.
    run->sum = std::move(state.sum);
    run->term = std::move(state.term);
    split_watch watch(state, request, run);

    // The work on a thread of its own while this one moves the bar and looks at the key;
    // without a thread, here, with no looks. What it shares with this thread it holds.
    struct ending {
        std::mutex m;
        std::condition_variable changed;
        bool ended = false;
        std::exception_ptr failed;
    };
    auto end = std::make_shared<ending>();
    auto work = [run, end] {
        std::exception_ptr f;
        try {
            run->compute();
        } catch (...) {
            f = std::current_exception();
        }
        std::lock_guard lock(end->m);
        end->failed = f;
        end->ended = true;
        end->changed.notify_all();
    };
    // A look at the key: false once the state is saved.
    auto look = [&] {
        if (!watch.asked()) return true;
        write_console("\n");
        if (watch.save() == save_result::saved) return false;
        // Nobody is left to press q again after a hang-up or a request to stop.
        if (const int sig = pending_stop_signal(); sig != 0) end_by_signal(sig);
        progress_redraw();
        return true;
    };
    // A key waiting from the start is read at once, as the loop's first pass reads it.
    if (!look()) return split_outcome::suspended;
    std::thread worker;
    if (!try_start_thread(worker, work)) work();
    if (worker.joinable()) {
        std::unique_lock lock(end->m);
        while (!end->changed.wait_for(lock, look_interval, [&] { return end->ended; })) {
            lock.unlock();
            watch.bar();
            if (!look()) {
                // The work holds all it uses and ends with the process.
                worker.detach();
                return split_outcome::suspended;
            }
            lock.lock();
        }
        lock.unlock();
        worker.join();
    }
    // A key that came as the work ended is read too, as the loop reads it after its last
    // pass: the save then keeps all the work.
    if (!end->failed && !look()) return split_outcome::suspended;
    // What the products kept for more products goes back before the places are written.
    release_kept_buffers(SIZE_MAX);
    state.sum = std::move(run->sum);
    state.term = std::move(run->term);
    if (end->failed) {
        try {
            std::rethrow_exception(end->failed);
        } catch (const std::bad_alloc&) {
            write_console("\n");
            write_console(text::no_memory);
            // The state given is still whole; with a suspend file it is kept, with the
            // work done, where there is any.
            if (request.suspend_path && run->progress.holds_work()) {
                run->sum = std::move(state.sum);
                run->term = std::move(state.term);
                (void)watch.save(true);
                state.sum = std::move(run->sum);
                state.term = std::move(run->term);
            }
            return split_outcome::no_memory;
        }
    }
    const std::size_t count = run->count;
    // The series loop then starts from the state as it was given.
    auto unsettled = [&] {
        if (run->fresh) std::fill(state.sum.get(), state.sum.get() + count, 0);
        return split_outcome::unsettled;
    };
    if (!run->confirmed) return unsettled();
    // From a state, the limbs written are what the sum grows by, now that no save can
    // read them.
    if (!run->fresh && !run->exact) add_limbs({state.sum.get(), count}, {state.term.get(), count},
                                              {run->written.get(), count}, {run->written.get(), count});
    // The limbs lie at most `above` units above the series loop's sum, and less than
    // `terms` units below it; the exact engine's are the loop's.
    std::span<const limb> sum = run->fresh ? std::span<const limb>{state.sum.get(), count}
                                           : std::span<const limb>{run->written.get(), count};
    const std::size_t places = (static_cast<std::size_t>(request.digits) + 8) / 9;
    if (!run->settled || !leading_limbs_settled(sum, places, run->terms, run->above)) {
        // Guard limbs too close to a carry: let the series loop decide the last places.
        return unsettled();
    }
    if (!run->fresh) state.sum = std::move(run->written);
    std::fill(state.term.get(), state.term.get() + count, 0);
    state.k = static_cast<std::uint32_t>(run->k);
    state.lead_index = state.count;
    progress_step(static_cast<std::uint32_t>(state.count));
    clock_account(state);
    return split_outcome::done;
}
