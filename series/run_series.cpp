// run_series -- the computation in steps of the exact engine, and its hooks: the bar,
// the clock, the interrupt key and the signals that suspend like it.
//
// A step runs on a thread of its own from a copy of the last exact state, while this
// thread looks at the key and moves the bar. q (or SIGHUP, SIGTERM) drops the step
// under way and saves the last exact state at once; the dropped step's thread is left to
// notice its stop flag and end by itself.
#include "series/run_series.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "bigint/parallel_mul.h"
#include "bigint/radix.h"
#include "output/console.h"
#include "output/progress_bar.h"
#include "platform/keyboard.h"
#include "platform/tick.h"
#include "series/exact_engine.h"
#include "series/run_clock.h"
#include "series/series_engine.h"

namespace {

// The key is asked for at most once a millisecond, and always after the last pass.
constexpr std::uint32_t poll_interval_ms = 1;
// A run is cut into about this many steps, each consuming an equal share of the term's
// bits: every step divides the whole term once, so fewer steps cost less, and more let
// q keep more of the work done.
constexpr double steps_per_run = 8;
// Terms of fewer bits than this are taken in one step.
constexpr double min_step_bits = 1 << 16;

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

// The term's leading limb after a step to k1, estimated so as never to lie ahead of the
// true one: what the bar may show while the step runs.
std::int32_t lead_index_bound(const big_int& t, std::uint64_t k0, std::uint64_t k1, std::int32_t count) {
    if (mpz_sgn(t.get()) == 0) return count;
    long exp = 0;
    const double mant = mpz_get_d_2exp(&exp, t.get());
    const double bits = std::log2(mant) + static_cast<double>(exp) - product_log2(k0 + 1, k1);
    if (bits <= 0) return count - 1;
    const double limbs = std::ceil(bits * std::log10(2.0) / 9);
    return std::max<std::int32_t>(0, count - static_cast<std::int32_t>(limbs) - 1);
}

bool is_fresh_start(series_state& s) {
    auto zero = [](std::span<const limb> v) {
        return std::all_of(v.begin(), v.end(), [](limb x) { return x == 0; });
    };
    return s.k == 2 && s.term[0] == limb_base / 2 && zero(s.term_limbs().subspan(1)) && zero(s.sum_limbs());
}

// One step, shared by this thread and the one that computes it.
struct step_task {
    big_int term;  // the last exact state's term, at k0
    std::uint64_t k0 = 0, k1 = 0;
    advance_job job;
    step_outcome out;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> work{0};
    bool done = false;  // guarded by m
    std::mutex m;
    std::condition_variable finished;
    advance_result result = advance_result::advanced;
    bool dropped = false;
    std::exception_ptr failed;

    void run() {
        try {
            result = advance_term(term, k0, k1, job, out);
        } catch (const step_dropped&) {
            dropped = true;
        } catch (...) {
            failed = std::current_exception();
        }
        std::lock_guard lock(m);
        done = true;
        finished.notify_all();
    }

    // Waits up to `ms` milliseconds for the step; true once it has ended.
    bool wait(std::uint32_t ms) {
        std::unique_lock lock(m);
        return finished.wait_for(lock, std::chrono::milliseconds(ms), [this] { return done; });
    }
};

class stepped_run {
public:
    stepped_run(series_state& state, const saved_settings& settings, const std::string* path)
        : state_(state), settings_(settings), path_(path), threads_(available_cpus()),
          radix_(static_cast<std::size_t>(state.count), threads_) {}
    ~stepped_run() {
        if (radix_thread_.joinable()) radix_thread_.join();
    }
    stepped_run(const stepped_run&) = delete;
    stepped_run& operator=(const stepped_run&) = delete;

    run_status run();

private:
    // Whether a look at the key (or a signal) asks for the state to be saved.
    bool stop_asked(bool last_pass);
    // Converts the last exact state into the limb arrays and saves it.
    run_status suspend();
    void prepare_radix();

    series_state& state_;
    const saved_settings& settings_;
    const std::string* path_;
    unsigned threads_;
    decimal_radix radix_;
    exact_state last_;
    std::uint32_t last_poll_ = tick_ms();
    std::thread radix_thread_;
    std::exception_ptr radix_failed_;
};

bool stepped_run::stop_asked(bool last_pass) {
    const std::uint32_t now = tick_ms();
    if (!last_pass && now - last_poll_ < poll_interval_ms) return false;
    last_poll_ = now;
    const int key = keyboard_poll();
    return path_ != nullptr && (key == 'q' || pending_stop_signal() != 0);
}

void stepped_run::prepare_radix() {
    if (radix_thread_.joinable()) radix_thread_.join();
    if (radix_failed_) std::rethrow_exception(radix_failed_);
    radix_.prepare_to_limbs();
}

run_status stepped_run::suspend() {
    prepare_radix();
    const unsigned half = threads_ > 1 ? threads_ / 2 : 1;
    run_both(
        threads_ > 1, [&] { radix_.to_limbs(last_.sum, state_.sum_limbs(), threads_ - half); },
        [&] { radix_.to_limbs(last_.term, state_.term_limbs(), half); });
    state_.k = static_cast<std::uint32_t>(last_.k);
    clock_account(state_);
    write_console("\n");
    switch (save_state(state_, settings_, *path_)) {
        case save_result::saved:
            write_console(text::state_saved);
            return run_status::suspended;
        case save_result::open_failed: write_console(text::open_failed); break;
        case save_result::write_failed: write_console(text::write_failed); break;
    }
    // Nobody is left to press q again after a hang-up or a request to stop.
    if (const int sig = pending_stop_signal(); sig != 0) end_by_signal(sig);
    // The state is still here: show the bar again and go on computing.
    progress_redraw();
    return run_status::ok;
}

run_status stepped_run::run() {
    const auto count = static_cast<std::size_t>(state_.count);
    if (is_fresh_start(state_)) {
        // Nothing to convert: the sum is zero and the term one half.
        mpz_tdiv_q_2exp(last_.term.get(), radix_.modulus().get(), 1);
    } else {
        radix_.from_limbs(last_.sum, state_.sum_limbs(), threads_);
        radix_.from_limbs(last_.term, state_.term_limbs(), threads_);
    }
    last_.k = state_.k;
    // The reciprocal for the conversion back waits on a thread of its own.
    try {
        radix_thread_ = std::thread([this] {
            try {
                radix_.prepare_to_limbs();
            } catch (...) {
                radix_failed_ = std::current_exception();
            }
        });
    } catch (const std::system_error&) {
    }

    const double term_bits = static_cast<double>(mpz_sizeinbase(last_.term.get(), 2));
    const double step_bits = std::max(min_step_bits, term_bits / steps_per_run);
    std::uint64_t cap = ~std::uint64_t{0};  // an estimated end that overshot, less one
    // The first pass is made here, so that a state saved by q always comes after a
    // pass of this run, as the loop's own saves do.
    (void)advance_state(last_, last_.k + 1, advance_job{&radix_.modulus(), 1, nullptr, nullptr});
    last_poll_ = tick_ms();
    for (;;) {
        if (mpz_sgn(last_.term.get()) == 0) {
            // That pass was the last.
            clock_account(state_);
            progress_step(static_cast<std::uint32_t>(state_.count));
            if (stop_asked(true)) {
                if (suspend() == run_status::suspended) {
                    release_limbs(state_);
                    return run_status::suspended;
                }
            }
            break;
        }
        const std::uint64_t k0 = last_.k;
        const std::uint64_t last = std::min(cap, estimate_last_pass(last_.term, k0));
        auto task = std::make_shared<step_task>();
        task->k1 = step_end(k0, step_bits, last);
        mpz_set(task->term.get(), last_.term.get());
        task->k0 = k0;
        task->job = advance_job{nullptr, threads_, &task->stop, &task->work};

        const std::int32_t lead0 = lead_index_of(last_.term, state_.count);
        const std::int32_t lead1 = lead_index_bound(last_.term, k0, task->k1, state_.count);
        const double total = step_work(k0, task->k1, mpz_sizeinbase(last_.term.get(), 2));
        std::thread worker;
        const bool small = term_bits <= min_step_bits;
        // A step left running (a failure below, a suspension) ends by itself; it holds
        // all it uses.
        struct detach_on_exit {
            std::thread& t;
            ~detach_on_exit() {
                if (t.joinable()) t.detach();
            }
        } left_running{worker};
        // A small step is over before the key is due for a look: no thread for it.
        try {
            if (!small) worker = std::thread([task] { task->run(); });
        } catch (const std::system_error&) {
        }
        if (!worker.joinable()) task->run();
        bool stop = false;
        while (!task->wait(poll_interval_ms)) {
            if (stop_asked(false)) {
                stop = true;
                task->stop.store(true);
                break;
            }
            const double part = std::min(1.0, static_cast<double>(task->work.load()) / total);
            if (lead1 > lead0) progress_step(static_cast<std::uint64_t>(lead0 + part * (lead1 - lead0)));
        }
        if (stop) {
            run_status s = suspend();
            if (s == run_status::suspended) {
                release_limbs(state_);
                return s;
            }
            if (worker.joinable()) worker.join();
            continue;
        }
        if (worker.joinable()) worker.join();
        if (task->failed) std::rethrow_exception(task->failed);
        if (task->result == advance_result::overshot) {
            cap = task->k1 - 1;
            continue;
        }
        add_growth(last_.sum, task->out.growth, radix_.modulus());
        last_.term.swap(task->out.term);
        last_.k = task->k1;
        clock_account(state_);
        const bool finished = mpz_sgn(last_.term.get()) == 0;
        progress_step(static_cast<std::uint32_t>(lead_index_of(last_.term, state_.count)));
        // The look at the key comes before the end test: a q read after the last pass
        // saves the finished sum and a zero term.
        if (stop_asked(finished)) {
            run_status s = suspend();
            if (s == run_status::suspended) {
                release_limbs(state_);
                return s;
            }
        }
        if (finished) break;
    }
    prepare_radix();
    radix_.to_limbs(last_.sum, state_.sum_limbs(), threads_);
    std::fill(state_.term.get(), state_.term.get() + count, 0);
    state_.k = static_cast<std::uint32_t>(last_.k);
    state_.lead_index = state_.count;
    clock_account(state_);
    return run_status::ok;
}

}  // namespace

run_status run_series(series_state& state, const saved_settings& settings, const std::string* suspend_path) {
    // SIGHUP and SIGTERM save like q from before the run says it computes.
    keyboard_session keys(suspend_path != nullptr);
    write_console(text::computing);
    progress_start(static_cast<std::uint32_t>(state.count));
    clock_start(state);
    try {
        stepped_run run(state, settings, suspend_path);
        return run.run();
    } catch (const std::bad_alloc&) {
        write_console("\n");
        write_console(text::no_memory);
        return run_status::no_memory;
    }
}
