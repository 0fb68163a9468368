// run_series -- the computation in steps of the exact engine, and its hooks: the bar,
// the clock, the interrupt key and the signals that suspend like it.
//
// The steps run on a thread of their own from a copy of the last exact state's term,
// while this thread looks at the key, moves the bar and takes in each finished step.
// q (or SIGHUP, SIGTERM) drops the steps under way and saves the last exact state at
// once; the dropped steps' thread is left to notice its stop flag and end by itself.
#include "series/run_series.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <thread>

#include "bigint/bulk.h"
#include "bigint/multiply.h"
#include "bigint/ntt.h"
#include "bigint/parallel_mul.h"
#include "bigint/radix.h"
#include "output/console.h"
#include "output/progress_bar.h"
#include "platform/keyboard.h"
#include "platform/start_thread.h"
#include "platform/tick.h"
#include "series/add_term.h"
#include "series/checks.h"
#include "series/divide_term.h"
#include "series/exact_engine.h"
#include "series/run_clock.h"
#include "series/watched_job.h"

namespace {

// The key is asked for at most once a millisecond, and always after the last pass.
constexpr std::uint32_t poll_interval_ms = 1;
// A run is cut into steps, each consuming a share of a fresh term's bits: every step
// divides the whole term once, so fewer steps cost less, and more let q keep more of
// the work done and hold less memory at once. At 10^7 places the divisions of eight
// steps took 1.8 s on 15 CPUs, of four 1.35 s, of one 0.77 s, beside 0.8 s for the
// descents. The last step has no descent (estimate_min_bits), and so may be the
// longest: a step takes its share of the bits, until the rest is at most `stretch`
// times that, which the last takes (a little over the rest's own share, as the last
// pass's product passes the term by some bits). A resumed run keeps the steps' size,
// and so makes only the steps still to come.
struct step_shares {
    double steps_per_run;
    double last_step_stretch;
};
// Runs up to mid_run_bits (about 1.6 10^8 places) take one step. A step's state is
// complete only once its growth is found, and that runs beside the next step's
// division: with two steps, the one exact state before the end came shortly before
// the end (10^7 places: some 40 ms of 0.6 s; 10^8: 0.1 s of 4.4 s), so a q nearly
// always saved the run's start all the same, and one that did not waited for the
// state's conversion (10^8 places beside four other runs: 6 s). One step is faster
// (side by side on 15 CPUs, 10^7 places: 0.63 s against 0.77 s, on 2 CPUs 1.68 s
// against 2.04 s; 10^8: 4.04 s against 4.36 s, on 2 CPUs 14.6 s against 18.0 s), and
// a q saves the run's first state, with nothing to convert. It holds a little more
// (10^8 places: 0.92 GB against 0.89 GB; 1.6 10^8: 1.64 GB against 1.52 GB, 6.6 s
// against 7.6 s).
constexpr double mid_run_bits = 1 << 29;
constexpr step_shares one_step{1, 1.1};
// Bigger runs take 0.25, 0.25 and 0.5, which were as fast there as 0.4 and 0.6 and held
// less: at 3 10^8 places 11.4-13.2 s against 11.6-14.2 s, 2.3-2.4 GB against 2.6-2.7
// GB; at 10^9 38.8 s against 39.4 s, 8.3 GB against 9.5 GB.
constexpr step_shares big_run_steps{4, 2.25};
// Limbs that give a thread enough work to pay for it.
constexpr std::int32_t limbs_per_thread = 4096;

unsigned threads_for(std::int32_t count) {
    const auto wanted = static_cast<unsigned>(std::max<std::int32_t>(1, count / limbs_per_thread));
    return std::min(wanted, usable_cpus());
}

// Runs of at most this many bits (about 4 10^7 places) make the reciprocal of 10^w
// beside their first division, so that each conversion back is a product. Beside the
// first division, that reciprocal raised the peak of 10^8 places to 1.0-1.1 GB, and
// before it, it held the division back by 0.7 s: bigger runs make one of half the
// precision beside it, and each conversion, at the end and at a save, is a
// quotient by 10^w of three products with it.
constexpr double small_run_bits = 1 << 27;

// Terms of fewer bits than this are taken in one step.
constexpr double min_step_bits = 1 << 16;

// The bits of a step in a run of any size where the environment sets them, as
// DIGIT_CHURN_STEP_BITS (a decimal count, at least min_step_bits), else 0: runs small
// enough for tests then take several steps, as big runs do, and a q in them saves
// states part-way.
double forced_step_bits() {
    static const double bits = [] {
        const char* text = std::getenv("DIGIT_CHURN_STEP_BITS");
        if (text == nullptr || *text < '0' || *text > '9') return 0.0;
        char* end = nullptr;
        errno = 0;
        const unsigned long long v = std::strtoull(text, &end, 10);
        if (*end != '\0' || errno != 0) return 0.0;
        return std::max(min_step_bits, static_cast<double>(v));
    }();
    return bits;
}
// From this many CPUs on, a tree is built ahead: the next step's beside a step's
// division, the first beside the radix's powers (10^8 places on 15 CPUs: 6.6-7.0 s
// against 7.2-7.3 s; on 2 CPUs no faster, only more memory).
constexpr unsigned ahead_min_threads = 4;

bool is_small_run(double fresh_bits) { return fresh_bits <= small_run_bits; }

// The run's last step, from a term of at least this many bits, is estimated: its state
// is never saved, and of its sum only the leading places are written, which the guard
// places settle but for a sum within a few units of a carry (then the step is made
// exact after all). It saves the last step's descent (10^8 places: 0.3 s). A shorter
// last step costs little either way and is exact, so that a q read after the loop's
// last pass saves the finished state, as the loop's own look at the key would.
constexpr double estimate_min_bits = 1 << 20;

// The bar's work for writing the places of an estimated end (the sum's conversion to
// limbs), in step_work's units, as a multiple of the long division of a fresh term:
// the end took 1.3 s of a run of 3.8 s at 10^8 places, 0.25 s of 0.6 s at 10^7. The
// last step leaves it that share of the bar.
constexpr double end_weight = 2;

// The share of the bar's way to a step's end that a step of `work` takes: all of it,
// but for an estimated last step, which leaves the rest to the end.
double bar_share(double work, step_growth growth, double fresh_bits) {
    if (growth != step_growth::estimated) return 1;
    return work / (work + end_weight * long_division_work(fresh_bits));
}

// How the step from k to k1 finds its growth, for a term of `bits` bits whose last pass
// is `last`.
step_growth growth_of(double bits, std::uint64_t k1, std::uint64_t last) {
    return k1 == last && bits >= estimate_min_bits ? step_growth::estimated : step_growth::exact;
}

// How a run's steps are made.
struct step_size {
    double bits = 0;  // of their divisors' product
    // The last step takes the rest where the rest has at most these.
    double last_bits = 0;
    // The bits below which the descent by fractions builds subtrees again: a big run's
    // keep as few levels as the exact descent's (three steps at 10^8 places: 0.92-0.94
    // GB against 0.93-0.97 GB, no slower), a small run's more (10^7 places: 0.63 s
    // against 0.67 s).
    std::size_t fraction_prune_bits = 0;
};

// The steps of a run whose fresh term, 10^(9 count), has `fresh_bits`.
step_size step_size_of(double fresh_bits) {
    const bool small = is_small_run(fresh_bits);
    const std::size_t prune = small ? advance_job{}.fraction_prune_bits : advance_job{}.prune_bits;
    if (const double forced = forced_step_bits(); forced != 0) return {forced, forced, prune};
    const step_shares shares = fresh_bits <= mid_run_bits ? one_step : big_run_steps;
    const double bits = std::max(min_step_bits, fresh_bits / shares.steps_per_run);
    return {bits, bits * shares.last_step_stretch, prune};
}

// The end of the step from k, for a last pass at `last`.
std::uint64_t step_end(std::uint64_t k, const step_size& size, std::uint64_t last) {
    if (last <= k + 1 || product_log2(k + 1, last) <= size.last_bits) return last;
    return ::step_end(k, size.bits, last);
}

// log2 10^9.
constexpr long double log2_limb_base = 9 * 3.3219280948873623478703194294893901759L;

// log2 10^(9 count), from which the bits of 10^(9 count) follow as its floor plus one
// where it is not within a hair of a whole number.
long double log2_of_modulus(std::size_t count) { return log2_limb_base * static_cast<long double>(count); }

// The end of a step from k for a term of about `bits` bits (within 4), where that end is
// certain without the term itself: a step ends where its divisors' bits reach the
// step's, not on the term, but for the run's last step, which ends at the last pass (at
// most cap). Else 0.
std::uint64_t certain_step_end(std::uint64_t k, const step_size& size, double bits, std::uint64_t cap) {
    if (bits < 8) return 0;
    auto end_for = [&](double b) { return step_end(k, size, std::min(cap, last_pass_for_bits(b, k))); };
    const std::uint64_t lo = end_for(bits - 4);
    return lo == end_for(bits + 4) ? lo : 0;
}

// log2 of the integer that limbs stand for, to far better than a bit (0 for zero): from
// its top limbs and the places below them.
double log2_of_limbs(std::span<const limb> t) {
    std::size_t i = 0;
    while (i < t.size() && t[i] == 0) ++i;
    if (i == t.size()) return 0;
    long double top = 0, scale = 1;
    for (std::size_t j = i; j < std::min(t.size(), i + 3); ++j, scale /= limb_base) top += t[j] * scale;
    return static_cast<double>(std::log2(top) + log2_of_modulus(t.size() - 1 - i));
}

// The first non-zero limb of a term t < 10^(9 count), or count for a zero term: a term
// of d decimal digits fills its last ceil(d / 9) limbs.
std::int32_t lead_index_of(const big_int& t, std::int32_t count) {
    if (mpz_sgn(t.get()) == 0) return count;
    // GMP's digit count is exact or one too many; the logarithm decides between the
    // two, and the power of ten where it is too close to call.
    auto digits = static_cast<std::int64_t>(mpz_sizeinbase(t.get(), 10));
    if (digits % 9 == 1 && digits > 1) {
        long exp = 0;
        const double mant = mpz_get_d_2exp(&exp, t.get());
        const double log10_t = std::log10(mant) + static_cast<double>(exp) * std::log10(2.0);
        const double edge = static_cast<double>(digits - 1);
        if (log10_t < edge - 1e-6) {
            --digits;
        } else if (log10_t < edge + 1e-6) {
            big_int power;
            mpz_ui_pow_ui(power.get(), 10, static_cast<unsigned long>(digits - 1));
            if (mpz_cmp(t.get(), power.get()) < 0) --digits;
        }
    }
    return count - static_cast<std::int32_t>((digits + 8) / 9);
}

// What the bar and the plan of the steps need of the last exact state's term, which a
// run's first state hands over to its steps instead of keeping a copy.
struct term_facts {
    bool zero = true;
    double log2 = 0;        // of the term, to far better than a bit
    std::size_t bits = 0;   // its bit length
    std::int32_t lead = 0;  // lead_index_of
};

term_facts facts_of(const big_int& t, std::int32_t count) {
    term_facts f;
    f.zero = mpz_sgn(t.get()) == 0;
    f.lead = lead_index_of(t, count);
    if (f.zero) return f;
    long exp = 0;
    const double mant = mpz_get_d_2exp(&exp, t.get());
    f.log2 = std::log2(mant) + static_cast<double>(exp);
    f.bits = mpz_sizeinbase(t.get(), 2);
    return f;
}

// The term's leading limb after a step from k0 to k1, estimated so as never to lie
// ahead of the true one: what the bar may show while the step runs.
std::int32_t lead_index_bound(const term_facts& t, std::uint64_t k0, std::uint64_t k1, std::int32_t count) {
    if (t.zero) return count;
    const double bits = t.log2 - product_log2(k0 + 1, k1);
    if (bits <= 0) return count - 1;
    const double limbs = std::ceil(bits * std::log10(2.0) / 9);
    return std::max<std::int32_t>(0, count - static_cast<std::int32_t>(limbs) - 1);
}

// The loop's limbs at its start and after its first passes, which follow from nothing:
// a first limb and one value repeated, in the sum and in the term.
struct first_limbs {
    repeated_limbs sum, term;
};

// At k 2, 3 or 4: no sum and the term 1/2; the sum 1/2 and the term floor(10^w / 6);
// the sum 1/2 + 1/6 and the term floor(floor(10^w / 6) / 4) = floor(10^w / 24).
first_limbs first_state_limbs(std::uint64_t k) {
    if (k == 2) return {{0, 0}, {limb_base / 2, 0}};
    if (k == 3) return {{limb_base / 2, 0}, {166666666, 666666666}};
    return {{666666666, 666666666}, {41666666, 666666666}};
}

// Whether the limbs hold the loop's state at its start (k 2) or after its first pass
// (k 3), which is what a q before a fresh run's first step ends saves. Either follows
// from nothing, without a conversion.
bool is_first_state(series_state& s) {
    if (s.k != 2 && s.k != 3) return false;
    auto holds = [](std::span<const limb> v, repeated_limbs r) {
        return v[0] == r.first && std::all_of(v.begin() + 1, v.end(), [r](limb y) { return y == r.rest; });
    };
    const first_limbs f = first_state_limbs(s.k);
    return holds(s.sum_limbs(), f.sum) && holds(s.term_limbs(), f.term);
}

// The loop's state at k (3 or 4) from its start, with nothing to convert: the sum zero
// and the term one half. Without the term, the last pass only adds: no division of the
// whole term, and no term held beside the sum.
exact_state state_from_nothing(const big_int& modulus, std::uint64_t k, unsigned threads, bool with_term = true) {
    exact_state s{big_int(), big_int(), 2};
    big_shift_down(s.term.get(), modulus.get(), 1, threads);
    const advance_job job{&modulus, 1, nullptr, nullptr};
    if (with_term) {
        (void)advance_state(s, k, job);
        return s;
    }
    if (k > 3) (void)advance_state(s, k - 1, job);
    add_growth(s.sum, s.term, modulus, threads);
    s.term.release();
    s.k = k;
    return s;
}

// What a run needs: the term in binary, from the limbs after the run's first pass
// (or, on a fresh start, the whole state from nothing), and the reciprocal for the
// conversions back (small_run_bits). A resumed run's sum stays in its limbs: the
// binary sum is what it has grown by since, added to them where limbs are written. The
// start runs on a thread of its own while the key is looked at. The first step's tree
// needs none of it, and its division only the term. On a few CPUs or more the first
// tree is built here, beside the radix's powers, which keep few of them busy, and a
// resumed run's conversion of its term. The start holds all it makes, so a run
// suspended meanwhile can leave it to end by itself once it has read the limbs.
struct run_start {
    std::size_t count = 0;
    unsigned threads = 1;
    bool fresh = false;   // the state follows from nothing (is_first_state)
    std::uint64_t k = 0;  // the k after the first pass
    std::span<const limb> term;  // read until term_ready

    std::shared_ptr<decimal_radix> radix;
    exact_state state;  // the caller's from term_ready on (a sum only when fresh)

    // The first step's tree, built beside the radix's powers (its range needs only the
    // count, or a resumed term's size): the caller's from tree_done on, if it is for the
    // step the caller takes. Planned on ahead_min_threads CPUs or more.
    bool first_tree_planned = false;
    double resumed_term_bits = 0;  // log2 of a resumed run's term, from its limbs
    std::unique_ptr<split_step> first_tree;
    std::uint64_t first_k1 = 0;
    step_growth first_growth = step_growth::exact;
    // The work of that tree so far, in step_work's units, which the bar counts toward
    // the first step: in a run of one step, most of its work.
    std::atomic<std::uint64_t> tree_work{0};

    std::mutex m;  // guards what follows
    std::condition_variable changed;
    bool term_ready = false;
    bool tree_done = false;  // the first tree built, or given up
    // A small run's reciprocal makes each conversion a product; a big run's, half as
    // long, makes each a quotient of three products (small_run_bits).
    bool makes_reciprocal = false;
    bool reciprocal_made = false;
    // A fresh big run's reciprocal waits until the steps let it go, once the second
    // step's tree is built beside the first division: with both beside that division,
    // the peak of 10^8 places (steps of 0.4 and 0.6) was 1.12-1.20 GB against
    // 1.06-1.09 GB. It then runs beside the division's end and the next step.
    bool reciprocal_waits = false;
    bool reciprocal_go = false;
    bool done = false;
    std::exception_ptr term_failed;  // the caller's from term_ready on
    // Once the first tree is planned: the first step's work and the bar's bound at its
    // end, so that the bar moves with the tree while the rest of the start runs.
    double first_work = 0;
    std::int32_t first_lead = 0;
    double first_share = 1;  // bar_share

    void mark(bool& flag) {
        std::lock_guard lock(m);
        flag = true;
        changed.notify_all();
    }

    // The first step's tree from k, where its end is certain from the count alone (or a
    // resumed term's size).
    void build_first_tree() {
        const long double w_bits = log2_of_modulus(count);
        const long double frac = w_bits - std::floor(w_bits);
        if (frac < 1e-6L || frac > 1 - 1e-6L) return;
        const auto fresh_bits = static_cast<double>(std::floor(w_bits) + 1);
        const step_size size = step_size_of(fresh_bits);
        // A fresh term at k is floor(10^w / k!).
        const double bits = fresh ? static_cast<double>(w_bits) - product_log2(2, k) : resumed_term_bits;
        const std::uint64_t k1 = certain_step_end(k, size, bits, ~std::uint64_t{0});
        if (k1 == 0) return;
        const step_growth growth = growth_of(bits, k1, last_pass_for_bits(bits, k));
        {
            term_facts facts;
            facts.zero = false;
            facts.log2 = bits;
            std::lock_guard lock(m);
            first_work = step_work(k, k1, static_cast<std::uint64_t>(bits) + 1, growth);
            first_lead = lead_index_bound(facts, k, k1, static_cast<std::int32_t>(count));
            first_share = bar_share(first_work, growth, fresh_bits);
        }
        advance_job job{nullptr, threads, nullptr, &tree_work};
        job.fraction_prune_bits = size.fraction_prune_bits;
        auto tree = std::make_unique<split_step>();
        tree->build(k, k1, job, growth);
        first_tree = std::move(tree);
        first_k1 = k1;
        first_growth = growth;
    }

    void run() {
        // A failure here leaves the tree to the steps.
        std::thread tree_thread;
        if (first_tree_planned) {
            (void)try_start_thread(tree_thread, [this] {
                try {
                    build_first_tree();
                } catch (const std::bad_alloc&) {
                }
            });
        }
        const bool ok = run_own();
        if (tree_thread.joinable()) tree_thread.join();
        mark(tree_done);
        if (ok && !reciprocal_made) {
            if (reciprocal_waits) {
                std::unique_lock lock(m);
                changed.wait(lock, [this] { return reciprocal_go; });
            }
            make_reciprocal();
        }
        mark(done);
    }

    // Lets the reciprocal go, if it waits.
    void release_reciprocal() { mark(reciprocal_go); }

    // A failure here is the caller's to retry, once the steps' memory is free (a big
    // run's conversions then make their reciprocals themselves).
    void make_reciprocal() {
        try {
            if (makes_reciprocal) {
                radix->prepare_to_limbs(threads);
            } else {
                radix->prepare_quotients(threads);
            }
        } catch (const std::bad_alloc&) {
        }
        reciprocal_made = true;
    }

    // The radix and the term; whether they were made.
    bool run_own() {
        try {
            radix = std::make_shared<decimal_radix>(count, threads);
            if (fresh) {
                state = state_from_nothing(radix->modulus(), k, threads);
            } else {
                // The reciprocal beside the term's conversion, which it needs no part
                // of.
                run_both(
                    threads > 1, [&] { radix->from_limbs(state.term, term, threads); },
                    [&] { make_reciprocal(); });
                state.k = k;
            }
        } catch (...) {
            term_failed = std::current_exception();
        }
        const bool ok = !term_failed;
        mark(term_ready);
        return ok;
    }

    // After tree_done: the first tree if it is the step from k0 to k1 with that growth,
    // to one taker (a pipeline dropped by a failed save may still ask).
    std::unique_ptr<split_step> take_first_tree(std::uint64_t k0, std::uint64_t k1, step_growth growth) {
        std::lock_guard lock(m);
        if (k0 != k || k1 != first_k1 || growth != first_growth) return nullptr;
        return std::move(first_tree);
    }

    // Where the bar may stand while the start runs, from the lead it shows at the start.
    std::uint64_t bar_value(std::int32_t lead0) {
        std::lock_guard lock(m);
        if (first_work <= 0 || first_lead <= lead0) return static_cast<std::uint64_t>(lead0);
        const double part = std::min(1.0, static_cast<double>(tree_work.load()) / first_work);
        return static_cast<std::uint64_t>(lead0 + part * first_share * (first_lead - lead0));
    }

    // Waits up to `ms` milliseconds for the term; whether it came.
    bool wait_term(std::uint32_t ms) {
        std::unique_lock lock(m);
        return changed.wait_for(lock, std::chrono::milliseconds(ms), [this] { return term_ready; });
    }
    void wait_term() {
        std::unique_lock lock(m);
        changed.wait(lock, [this] { return term_ready; });
    }
    void wait_tree() {
        std::unique_lock lock(m);
        changed.wait(lock, [this] { return tree_done; });
    }
    void wait_done() {
        std::unique_lock lock(m);
        changed.wait(lock, [this] { return done; });
    }
};

// The steps of a run, computed on a thread of their own: while one step's descent finds
// what the sum grows by, the next step's tree is built and the term divided, since
// that needs only the new term. Finished steps come out in order. The pipeline holds
// all it uses, so a dropped one can be left to end by itself.
struct step_pipeline {
    struct finished_step {
        std::uint64_t k;
        big_int term;  // the term at k
        big_int f;     // what the sum grows by: the step's first term and the rest
        // An estimated last step: the true f lies in [f - below, f + 1].
        bool estimated = false;
        std::uint64_t below = 0;
    };

    big_int term;  // where the steps start
    std::uint64_t k = 0;
    step_size size;
    advance_job job;
    // The run's start, which may have built the first step's tree.
    std::shared_ptr<run_start> start;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> work{0};

    std::mutex m;  // guards what follows
    std::condition_variable changed;
    std::deque<finished_step> ready;
    bool ended = false;
    std::exception_ptr failed;

    void publish(finished_step&& f) {
        std::lock_guard lock(m);
        ready.push_back(std::move(f));
        changed.notify_all();
    }

    void run() {
        try {
            compute();
        } catch (const step_dropped&) {
        } catch (...) {
            std::lock_guard lock(m);
            failed = std::current_exception();
        }
        std::lock_guard lock(m);
        ended = true;
        changed.notify_all();
    }

    // The end of the step after the one from k to k1, where it is certain before that
    // step's division ends, else 0; and how that step is to grow.
    std::uint64_t certain_next_end(std::uint64_t k1, std::uint64_t cap, step_growth& growth) const {
        if (mpz_sgn(term.get()) == 0 || k1 >= cap) return 0;
        long exp = 0;
        const double mant = mpz_get_d_2exp(&exp, term.get());
        const double bits = std::log2(mant) + static_cast<double>(exp) - product_log2(k + 1, k1);
        const std::uint64_t k2 = certain_step_end(k1, size, bits, cap);
        if (k2 != 0) growth = growth_of(bits, k2, std::min(cap, last_pass_for_bits(bits, k1)));
        return k2;
    }

    void compute() {
        // The start's reciprocal goes once the first division's side work is done, or
        // when the steps end or are dropped before.
        struct reciprocal_release {
            std::shared_ptr<run_start> start;
            void operator()() {
                if (start) start->release_reciprocal();
                start.reset();
            }
            ~reciprocal_release() { (*this)(); }
        } let_reciprocal_go{start};
        std::uint64_t cap = ~std::uint64_t{0};  // an estimated end that overshot, less one
        std::unique_ptr<split_step> pending;    // divided, still to grow
        // The next step's tree, built beside this step's division once the descent
        // beside it has ended: the division keeps few of the CPUs busy.
        std::unique_ptr<split_step> ahead;
        std::uint64_t ahead_k0 = 0, ahead_k1 = 0;
        step_growth ahead_growth = step_growth::exact;
        big_int next;
        // The term at the pending step's start, which becomes the start of its growth.
        big_int first;
        for (;;) {
            const bool more = mpz_sgn(term.get()) != 0;
            std::unique_ptr<split_step> step;
            std::uint64_t k1 = 0, k2 = 0;
            step_growth growth = step_growth::exact, next_growth = step_growth::exact;
            bool built = false;
            advance_result r = advance_result::advanced;
            if (more) {
                const std::uint64_t last = std::min(cap, estimate_last_pass(term, k));
                k1 = step_end(k, size, last);
                growth = growth_of(static_cast<double>(mpz_sizeinbase(term.get(), 2)), k1, last);
                built = ahead && ahead_k0 == k && ahead_k1 == k1 && ahead_growth == growth;
                step = built ? std::move(ahead) : std::make_unique<split_step>();
                // On a few CPUs the division leaves none idle: only memory to gain.
                if (job.threads >= ahead_min_threads) k2 = certain_next_end(k1, cap, next_growth);
            }
            ahead.reset();
            std::unique_ptr<split_step> next_ahead;
            run_both(
                job.threads > 1 && more && (pending || k2 != 0), [&] {
                    if (!more) return;
                    if (start && start->first_tree_planned) {
                        start->wait_tree();
                        if (auto first = start->take_first_tree(k, k1, growth)) {
                            step = std::move(first);
                            built = true;
                        }
                    }
                    if (!built) step->build(k, k1, job, growth);
                    start.reset();
                    r = step->divide(term, job, next);
                },
                [&] {
                    if (pending) {
                        // The pending step ended at k, with the term now here (the
                        // division beside only reads it); out at once, not when the
                        // division ends. An estimate serves only the last step: one that
                        // leaves a term, its last pass estimated one short, is made exact.
                        finished_step done{k, big_int(), big_int()};
                        done.f.swap(first);
                        if (pending->growth() == step_growth::estimated && mpz_sgn(term.get()) == 0) {
                            done.estimated = true;
                            done.below = pending->estimate(job, term, done.f);
                        } else {
                            pending->grow(job, term, done.f);
                        }
                        pending.reset();
                        mpz_set(done.term.get(), term.get());
                        publish(std::move(done));
                    }
                    if (k2 != 0) {
                        next_ahead = std::make_unique<split_step>();
                        next_ahead->build(k1, k2, job, next_growth);
                    }
                    let_reciprocal_go();
                });
            let_reciprocal_go();
            if (!more) return;
            if (r == advance_result::overshot) {
                cap = k1 - 1;
                continue;
            }
            pending = std::move(step);
            ahead = std::move(next_ahead);
            ahead_k0 = k1;
            ahead_k1 = k2;
            ahead_growth = next_growth;
            term.swap(next);
            first.swap(next);
            k = k1;
        }
    }

    // Waits up to `ms` milliseconds for a finished step or the end.
    void wait(std::uint32_t ms) {
        std::unique_lock lock(m);
        changed.wait_for(lock, std::chrono::milliseconds(ms), [this] { return ended || !ready.empty(); });
    }
};

// A thread for a job that holds all it uses, so that a job given up on (a failure, a
// suspension) can be left to end by itself: detached, not joined, at the end of the
// scope. Without a thread to be had, or not `threaded`, the job runs at once, here.
class leavable_thread {
public:
    leavable_thread() = default;
    leavable_thread(const leavable_thread&) = delete;
    leavable_thread& operator=(const leavable_thread&) = delete;
    ~leavable_thread() {
        if (t_.joinable()) t_.detach();
    }

    template <class F>
    void start(bool threaded, F job) {
        if (!threaded || !try_start_thread(t_, job)) job();
    }
    // Waits for a job that runs on its thread.
    void join() {
        if (t_.joinable()) t_.join();
    }

private:
    std::thread t_;
};

class stepped_run {
public:
    stepped_run(series_state& state, const saved_settings& settings, const std::string* path)
        : state_(state), settings_(settings), path_(path), threads_(threads_for(state.count)) {}
    stepped_run(const stepped_run&) = delete;
    stepped_run& operator=(const stepped_run&) = delete;

    run_status run();

private:
    // Whether a look at the key (or a signal) asks for the state to be saved.
    bool stop_asked(bool last_pass);
    // Converts the last exact state into the limb arrays and saves it.
    run_status suspend();
    // Writes the last exact state's limbs and saves them; the message of how it went.
    save_result save_last();
    // Writes the message of how a save went.
    save_result report_save(save_result r);
    // Waits for the rest of the start's work, and takes it in, with the reciprocal for
    // the conversions back in a small run.
    void finish_start();
    // Writes the sum into the sum's limbs from s, the sum itself or, in a resumed run,
    // what it has grown by since the limbs' sum. It is converted into `room` where
    // given, else into the sum's limbs, or the term's (left to be written) for a growth;
    // the limbs hold no state from then on.
    void write_sum(const big_int& s, unsigned threads, std::atomic<std::uint64_t>* work_done = nullptr,
                   std::span<limb> room = {});
    // write_sum of the last exact state's sum, which then grows from the limbs' sum.
    void sum_to_limbs(unsigned threads);
    // The run's first state's sum, and its term if asked, made again where not held.
    void first_numbers(bool with_term);
    // Writes the sum after the estimated last step into the sum's limbs, made exact
    // where the estimate leaves the written places in doubt; the last exact state stays
    // as it was, for a save should this fail. Adds the conversion's work to `work_done`.
    void write_estimated_end(std::atomic<std::uint64_t>* work_done);
    // write_estimated_end, once the start's work is done, on a thread of its own while
    // the bar moves from end_bar_ to the end with it (the key is no longer looked at).
    void write_end_with_bar();
    // The run's first passes on the limbs, up to the state they are to hold (limbs_k_);
    // a fresh start leaves them until a save needs them, so that the arrays stay
    // untouched (and take no memory) until the end.
    void passes_on_limbs();
    // The run's first pass, on the limbs, and what the steps need, with the key looked
    // at meanwhile: ok to go on, or how the run ended.
    run_status start();
    // The steps from the state after the first pass to the end; on a thread of their
    // own when `threaded`.
    run_status run_steps(const step_size& size, bool threaded);

    series_state& state_;
    const saved_settings& settings_;
    const std::string* path_;
    unsigned threads_;
    std::shared_ptr<run_start> start_;
    leavable_thread start_worker_;
    std::shared_ptr<decimal_radix> radix_;
    exact_state last_;
    // Whether last_.sum is what the sum has grown by since the state in the sum's limbs
    // (a resumed run, which thus need not read them), rather than the sum itself.
    bool sum_is_growth_ = false;
    // Whether the last exact state is the run's first, and its numbers are not held:
    // its term went to the steps, a fresh run's sum was let go with it, as both beside
    // the first two steps held a twelfth of a big run's peak. The limbs hold that state;
    // first_numbers makes the sum, and the term if asked, again where they are needed.
    bool first_sum_missing_ = false;
    bool first_term_missing_ = false;
    // A run that makes the whole reciprocal for its conversions back (small_run_bits).
    bool small_run_ = false;
    // The k of the state the limb arrays hold, when it is the last exact state's.
    std::uint64_t limbs_k_ = 0;
    // The estimated last step, once it has ended: the sum grows by the last exact
    // state's term and by f, or by up to `below` less, or by one more.
    struct estimated_end {
        big_int f;
        std::uint64_t below = 0;
        std::uint64_t k = 0;
    };
    std::optional<estimated_end> end_;
    // The bits of a fresh term, 10^w.
    double fresh_bits_ = 0;
    // Where the bar stands when the estimated last step has ended: the rest is the end's.
    std::int32_t end_bar_ = 0;
    std::uint32_t last_poll_ = tick_ms();
};

bool stepped_run::stop_asked(bool last_pass) {
    const std::uint32_t now = tick_ms();
    if (!last_pass && now - last_poll_ < poll_interval_ms) return false;
    last_poll_ = now;
    const int key = keyboard_poll();
    return path_ != nullptr && (key == 'q' || pending_stop_signal() != 0);
}

void stepped_run::passes_on_limbs() {
    while (state_.k < limbs_k_) {
        add_term(state_.sum_limbs(), state_.term_limbs(), 0);
        state_.lead_index = divide_term(state_.term_limbs(), state_.k + 1, 0);
        ++state_.k;
    }
}

void stepped_run::first_numbers(bool with_term) {
    with_term = with_term && first_term_missing_;
    if (!first_sum_missing_ && !with_term) return;
    if (!sum_is_growth_) {
        // A fresh run's first state follows from the start.
        exact_state s = state_from_nothing(radix_->modulus(), last_.k, threads_, with_term);
        if (first_sum_missing_) last_.sum.swap(s.sum);
        if (with_term) last_.term.swap(s.term);
    } else if (with_term) {
        // The limbs hold the state after the run's first pass (a resumed run's sum is
        // what it has grown by since: none).
        radix_->from_limbs(last_.term, state_.term_limbs(), threads_);
    }
    first_sum_missing_ = false;
    if (with_term) first_term_missing_ = false;
}

void stepped_run::finish_start() {
    if (start_) {
        start_->release_reciprocal();
        start_->wait_done();
        start_.reset();
    }
    if (small_run_) radix_->prepare_to_limbs(threads_);
}

void stepped_run::write_sum(const big_int& s, unsigned threads, std::atomic<std::uint64_t>* work_done,
                            std::span<limb> room) {
    const std::span<limb> sum = state_.sum_limbs();
    if (room.empty()) room = sum_is_growth_ ? state_.term_limbs() : sum;
    radix_->to_limbs(s, room, threads, work_done);
    limbs_k_ = 0;
    if (sum_is_growth_) {
        // The limbs' sum and the growth, both below 10^w, added modulo 10^w.
        add_term(sum, room, 0);
    } else if (room.data() != sum.data()) {
        std::copy(room.begin(), room.end(), sum.begin());
    }
}

void stepped_run::sum_to_limbs(unsigned threads) {
    write_sum(last_.sum, threads);
    if (sum_is_growth_) mpz_set_ui(last_.sum.get(), 0);
}

void stepped_run::write_estimated_end(std::atomic<std::uint64_t>* work_done) {
    const big_int& modulus = radix_->modulus();
    first_numbers(false);
    big_int total;
    mpz_set(total.get(), last_.sum.get());
    add_growth(total, end_->f, modulus, threads_);
    // Written places are those of every sum in [total - below, total + 1] unless the
    // guard places, as a number r of units, lie below `below` or within one of the next
    // carry. A resumed run's total adds to the sum in the limbs.
    const std::size_t count = radix_->count();
    const std::size_t written = std::min<std::size_t>(count, (std::size_t{settings_.digits} + 8) / digits_per_limb);
    big_int guard, r;
    mpz_ui_pow_ui(guard.get(), 10, digits_per_limb * (count - written));
    big_mod(r.get(), total.get(), guard.get(), threads_);
    if (sum_is_growth_) {
        big_int base;
        radix_->from_limbs(base, state_.sum_limbs().subspan(written), 1);
        mpz_add(r.get(), r.get(), base.get());
        if (mpz_cmp(r.get(), guard.get()) >= 0) mpz_sub(r.get(), r.get(), guard.get());
    }
    mpz_sub_ui(guard.get(), guard.get(), 1);
    if (mpz_cmp_ui(r.get(), end_->below) < 0 || mpz_cmp(r.get(), guard.get()) >= 0) {
        // The step exact after all, from the last exact state's term.
        exact_state exact{big_int(), big_int(), last_.k};
        first_numbers(true);
        mpz_set(exact.term.get(), last_.term.get());
        (void)advance_state(exact, end_->k, advance_job{&modulus, threads_, nullptr, nullptr});
        mpz_set(total.get(), last_.sum.get());
        add_growth(total, exact.sum, modulus, threads_);
    }
    end_->f.release();
    // Where the limbs hold the last exact state, whose numbers the steps may have taken
    // over, they stay as they are until the sum is written in full elsewhere, so that a
    // save, should this fail, still finds that state in them.
    limb_array room;
    if (limbs_k_ == last_.k) {
        room.reset(static_cast<limb*>(std::calloc(count, sizeof(limb))));
        if (!room) throw std::bad_alloc();
    }
    write_sum(total, threads_, work_done, room ? std::span<limb>(room.get(), count) : std::span<limb>());
}

void stepped_run::write_end_with_bar() {
    std::atomic<std::uint64_t> done{0};
    const double units = radix_->to_limbs_work();
    const auto from = static_cast<double>(end_bar_);
    const auto to = static_cast<double>(state_.count);
    run_watched(
        [&] {
            finish_start();
            write_estimated_end(&done);
        },
        [&] {
            const double part = std::min(1.0, static_cast<double>(done.load()) / units);
            progress_step(static_cast<std::uint64_t>(from + part * (to - from)));
        },
        std::chrono::milliseconds(poll_interval_ms * 10));
    progress_step(static_cast<std::uint32_t>(state_.count));
}

save_result stepped_run::save_last() {
    // The arrays still at the loop's start, where the state to save is the one after its
    // first pass or two: its limbs repeat, and are written without the passes, which on
    // 10^8 places took 0.4-0.9 s beside the start's work and up to 3.8 s beside four
    // other runs (the arrays' pages touched for the first time).
    if (limbs_k_ == last_.k && state_.k == 2 && (limbs_k_ == 3 || limbs_k_ == 4)) {
        clock_account(state_);
        const first_limbs f = first_state_limbs(limbs_k_);
        return report_save(
            save_repeated_state(state_, static_cast<std::uint32_t>(limbs_k_), f.sum, f.term, settings_, *path_));
    }
    if (limbs_k_ == last_.k) passes_on_limbs();
    if (limbs_k_ != last_.k) {
        // A first state whose numbers went to the steps is in the limbs, never only in
        // binary: write_estimated_end keeps it there until the end's sum is written.
        DC_ASSERT(!first_sum_missing_ && !first_term_missing_);
        finish_start();
        if (sum_is_growth_) {
            // The growth goes through the term's limbs: one after the other.
            sum_to_limbs(threads_);
            radix_->to_limbs(last_.term, state_.term_limbs(), threads_);
        } else {
            // The two side by side, the CPUs shared by their bits: the term shrinks
            // from the sum's size to nothing over a run.
            const double sum_bits = static_cast<double>(mpz_sizeinbase(last_.sum.get(), 2));
            const double term_bits = static_cast<double>(mpz_sizeinbase(last_.term.get(), 2));
            const auto share = static_cast<unsigned>(
                std::lround(static_cast<double>(threads_) * term_bits / (sum_bits + term_bits)));
            const unsigned term_threads = std::clamp(share, 1u, std::max(1u, threads_ - 1));
            const unsigned sum_threads = std::max(1u, threads_ - term_threads);
            run_both(
                threads_ > 1, [&] { radix_->to_limbs(last_.sum, state_.sum_limbs(), sum_threads); },
                [&] { radix_->to_limbs(last_.term, state_.term_limbs(), term_threads); });
        }
        limbs_k_ = last_.k;
    }
    state_.k = static_cast<std::uint32_t>(last_.k);
    clock_account(state_);
    return report_save(save_state(state_, settings_, *path_));
}

save_result stepped_run::report_save(save_result r) {
    switch (r) {
        case save_result::saved: write_console(text::state_saved); break;
        case save_result::open_failed: write_console(text::open_failed); break;
        case save_result::write_failed: write_console(text::write_failed); break;
    }
    return r;
}

run_status stepped_run::suspend() {
    write_console("\n");
    if (save_last() == save_result::saved) return run_status::suspended;
    // Nobody is left to press q again after a hang-up or a request to stop.
    if (const int sig = pending_stop_signal(); sig != 0) end_by_signal(sig);
    // The state is still here: show the bar again and go on computing.
    progress_redraw();
    return run_status::ok;
}

run_status stepped_run::start() {
    const bool fresh = is_first_state(state_);
    // The first pass is made here, so that a state saved by q always comes after a pass
    // of this run, as the loop's own saves do. On the limbs it is made at once in a
    // resumed run, and where the state follows from the start only once a save needs
    // it.
    last_.k = state_.k + 1;
    limbs_k_ = last_.k;
    // A file's first state follows from the start, as a fresh run's does: its limbs
    // too, in arrays that take no memory until a save needs them (with the ones read,
    // resuming 10^8 places peaked at 1.0 GB).
    if (fresh && state_.k == 3) (void)restart_limbs(state_);
    if (!fresh) passes_on_limbs();

    // Before any thread of the run starts; the numbers reach about half a limb of 64
    // bits for each limb of 10^9.
    prepare_fft_products(static_cast<std::size_t>(state_.count) / 2);
    auto job = std::make_shared<run_start>();
    job->count = static_cast<std::size_t>(state_.count);
    job->threads = threads_;
    job->fresh = fresh;
    job->k = last_.k;
    job->term = state_.term_limbs();
    job->first_tree_planned = threads_ >= ahead_min_threads;
    if (!fresh) job->resumed_term_bits = log2_of_limbs(state_.term_limbs());
    small_run_ = is_small_run(static_cast<double>(log2_of_modulus(job->count)));
    job->makes_reciprocal = small_run_;
    job->reciprocal_waits = fresh && !small_run_ && job->first_tree_planned;
    sum_is_growth_ = !fresh;
    start_worker_.start(true, [job] { job->run(); });
    while (!job->wait_term(poll_interval_ms)) {
        progress_step(job->bar_value(state_.lead_index));
        if (!stop_asked(false)) continue;
        if (suspend() == run_status::suspended) {
            // The limbs stay with the caller, who may release them once they are read.
            job->wait_term();
            return run_status::suspended;
        }
    }
    if (job->term_failed) std::rethrow_exception(job->term_failed);
    radix_ = job->radix;
    last_.term.swap(job->state.term);
    if (!sum_is_growth_) last_.sum.swap(job->state.sum);
    start_ = std::move(job);
    return run_status::ok;
}

run_status stepped_run::run() {
    try {
        if (const run_status r = start(); r != run_status::ok) {
            release_limbs(state_);
            return r;
        }
    } catch (const std::bad_alloc&) {
        // Before any step: nothing of this run is worth a save.
        write_console("\n");
        write_console(text::no_memory);
        return run_status::no_memory;
    }
    const double term_bits = static_cast<double>(mpz_sizeinbase(last_.term.get(), 2));
    fresh_bits_ = static_cast<double>(mpz_sizeinbase(radix_->modulus().get(), 2));
    const step_size size = step_size_of(fresh_bits_);
    try {
        return run_steps(size, term_bits > min_step_bits);
    } catch (const std::bad_alloc&) {
        // The steps' memory is free again, and the last exact state is still here:
        // with a suspend file it is kept, if there is memory enough to convert it.
        write_console("\n");
        write_console(text::no_memory);
        if (path_ != nullptr) {
            try {
                (void)save_last();
            } catch (const std::bad_alloc&) {
                write_console(text::state_lost);
            }
        }
        return run_status::no_memory;
    }
}

run_status stepped_run::run_steps(const step_size& size, bool threaded) {
    const auto count = static_cast<std::size_t>(state_.count);
    last_poll_ = tick_ms();
    term_facts facts = facts_of(last_.term, state_.count);
    bool finished = facts.zero;
    progress_step(static_cast<std::uint32_t>(facts.lead));
    bool at_first_state = true;
    while (!finished) {
        auto steps = std::make_shared<step_pipeline>();
        if (at_first_state) {
            // Made again if steps that had them were dropped.
            first_numbers(true);
            steps->term.swap(last_.term);
            first_term_missing_ = true;
            if (!sum_is_growth_) {
                last_.sum.release();
                first_sum_missing_ = true;
            }
        } else {
            mpz_set(steps->term.get(), last_.term.get());
        }
        steps->k = last_.k;
        steps->size = size;
        steps->job = advance_job{nullptr, threads_, &steps->stop, &steps->work};
        steps->job.fraction_prune_bits = size.fraction_prune_bits;
        steps->start = start_;
        // A pipeline left running (a failure below, a suspension) ends by itself. A
        // small run is over before the key is due for a look: no thread for it.
        leavable_thread worker;
        worker.start(threaded, [steps] { steps->run(); });

        bool stop = false;
        std::uint64_t work_base = 0;
        for (;;) {
            // The bar moves from the last step's end toward the next one's as the work
            // goes, never past where that end will put it.
            const std::uint64_t last = facts.zero ? last_.k + 1 : last_pass_for_bits(facts.log2, last_.k);
            const std::uint64_t k_next = step_end(last_.k, size, last);
            const std::size_t term_bits = facts.bits;
            const std::int32_t lead0 = facts.lead;
            std::int32_t lead1 = lead_index_bound(facts, last_.k, k_next, state_.count);
            const step_growth growth = growth_of(static_cast<double>(term_bits), k_next, last);
            const double total = step_work(last_.k, k_next, term_bits, growth);
            lead1 = lead0 + static_cast<std::int32_t>((lead1 - lead0) * bar_share(total, growth, fresh_bits_));
            if (growth == step_growth::estimated) end_bar_ = lead1;
            std::optional<step_pipeline::finished_step> step;
            while (!step) {
                steps->wait(poll_interval_ms);
                {
                    std::lock_guard lock(steps->m);
                    if (!steps->ready.empty()) {
                        step = std::move(steps->ready.front());
                        steps->ready.pop_front();
                        break;
                    }
                    if (steps->ended) break;
                }
                if (stop_asked(false)) {
                    stop = true;
                    break;
                }
                const std::uint64_t ahead = at_first_state && start_ ? start_->tree_work.load() : 0;
                const double part =
                    std::min(1.0, static_cast<double>(steps->work.load() - work_base + ahead) / total);
                if (lead1 > lead0) progress_step(static_cast<std::uint64_t>(lead0 + part * (lead1 - lead0)));
            }
            if (stop || !step) break;
            work_base = steps->work.load();
            if (step->estimated) {
                // The run's end: no state past the last exact one is ever saved, so
                // the key is not looked at again.
                end_ = estimated_end{std::move(step->f), step->below, step->k};
                finished = true;
                progress_step(static_cast<std::uint64_t>(end_bar_));
                break;
            }
            if (at_first_state) {
                first_numbers(false);
                first_term_missing_ = false;
                at_first_state = false;
            }
            add_growth(last_.sum, step->f, radix_->modulus(), threads_);
            last_.term.swap(step->term);
            last_.k = step->k;
            clock_account(state_);
            facts = facts_of(last_.term, state_.count);
            finished = facts.zero;
            progress_step(static_cast<std::uint32_t>(facts.lead));
            // The look at the key comes before the end test: a q read after the last
            // pass saves the finished sum and a zero term.
            if (stop_asked(finished)) {
                stop = true;
                break;
            }
            if (finished) break;
        }
        if (stop) {
            steps->stop.store(true);
            if (suspend() == run_status::suspended) {
                release_limbs(state_);
                return run_status::suspended;
            }
            // Go on from the state kept: the steps computed ahead are dropped.
            worker.join();
            continue;
        }
        worker.join();
        std::lock_guard lock(steps->m);
        if (steps->failed) std::rethrow_exception(steps->failed);
    }
    if (end_) {
        write_end_with_bar();
    } else {
        finish_start();
        sum_to_limbs(threads_);
    }
    std::fill(state_.term.get(), state_.term.get() + count, 0);
    state_.k = static_cast<std::uint32_t>(end_ ? end_->k : last_.k);
    state_.lead_index = state_.count;
    clock_account(state_);
    return run_status::ok;
}

}  // namespace

run_status run_series(series_state& state, const saved_settings& settings, const std::string* suspend_path) {
    // Stops by job control are left out of the computing time; the keys' handler of
    // SIGCONT, put over the watch's, tells it of them too.
    const tick_stop_watch stops;
    // SIGHUP and SIGTERM save like q from before the run says it computes.
    keyboard_session keys(suspend_path != nullptr);
    write_console(text::computing);
    progress_start(static_cast<std::uint32_t>(state.count));
    clock_start(state);
    // The numbers reach the bits of the places.
    prepare_heap_for_a_run(fraction_bits(static_cast<std::size_t>(state.count)) / 8);
    try {
        stepped_run run(state, settings, suspend_path);
        const run_status status = run.run();
        // What the products kept for more products goes back before the places are written.
        release_kept_buffers(SIZE_MAX);
        return status;
    } catch (const std::bad_alloc&) {
        write_console("\n");
        write_console(text::no_memory);
        return run_status::no_memory;
    }
}
