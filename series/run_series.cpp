// run_series -- the computation phase: the message, the bar, the clock, the key and
// the signals that save, around a split_run on a thread of its own.
#include "series/run_series.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <utility>

#include "base/checks.h"
#include "bigint/big_memory.h"
#include "bigint/multiply.h"
#include "bigint/ntt.h"
#include "bigint/radix.h"
#include "output/console.h"
#include "output/progress_bar.h"
#include "platform/keyboard.h"
#include "platform/start_thread.h"
#include "platform/tick.h"
#include "series/run_clock.h"
#include "series/split_run.h"
#include "series/tuning.h"

namespace {

// v = (a + b + c) mod 10^(9 n) on n limbs each; v may be c.
void add_limbs(std::span<const limb> a, std::span<const limb> b, std::span<const limb> c, std::span<limb> v) {
    std::uint32_t carry = 0;
    for (std::size_t i = a.size(); i-- > 0;) {
        const std::uint64_t x = std::uint64_t{a[i]} + b[i] + c[i] + carry;
        v[i] = static_cast<limb>(x % limb_base);
        carry = static_cast<std::uint32_t>(x / limb_base);
    }
}

// v, of count limbs, all 0: a new array from calloc, whose pages are not touched (zeros
// written over the old one took most of a second on one thread at 2 10^9 places), or,
// where none can be had, the old one zeroed.
void zero_limbs(limb_array& v, std::size_t count) {
    if (limb_array fresh{static_cast<limb*>(std::calloc(count, sizeof(limb)))}) {
        v = std::move(fresh);
        return;
    }
    std::fill(v.get(), v.get() + count, 0);
}

}  // namespace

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

    void bar() const { progress_work(run_->work, static_cast<std::uint32_t>(state_.count)); }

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
        const bool work = !c.subtrees.empty() || c.term || !c.gathered.empty() || c.quotient || c.dividend ||
                          c.correction.u || c.remainder.x || c.kind == checkpoint_kind::conversion;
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
        // The arrays, or, while they are set aside, the copy they were set aside in.
        std::lock_guard lock(run_->arrays_lock);
        if (!run_->sum) return save_state_from(*run_->source, image, request_.settings, *request_.suspend_path, with);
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

split_outcome run_series(series_state& state, const split_request& request) {
    // Stops by job control are left out of the computing time, from before the run
    // says it computes.
    const tick_stop_watch stops;
    // SIGHUP and SIGTERM save like q from before the run says it computes.
    std::optional<keyboard_session> keys;
    if (request.suspend_path) keys.emplace(true);
    write_console(text::computing);
    progress_start(static_cast<std::uint32_t>(state.count));
    clock_start(state);
    apply_run_plan(request.plan);

    auto run = std::make_shared<split_run>();
    run->count = static_cast<std::size_t>(state.count);
    run->threads = request.plan.threads;
    run->powers_beside_tree = request.plan.powers_beside_tree;
    run->exact = request.exact;
    run->fresh = !request.exact && request.start;
    run->keeps_work = request.suspend_path != nullptr;
    run->k0 = state.k;
    run->source = request.source;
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
        } catch (const source_changed&) {
            write_console("\n");
            write_console(text::file_damaged);
            return split_outcome::damaged;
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
    zero_limbs(state.term, count);
    state.k = static_cast<std::uint32_t>(run->k);
    state.lead_index = state.count;
    progress_step(static_cast<std::uint32_t>(state.count));
    clock_account(state);
    return split_outcome::done;
}
