// tick -- CLOCK_MONOTONIC in milliseconds, truncated to 32 bits, and the stops that
// SIGCONT ends.
#include "platform/tick.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include "platform/start_thread.h"

namespace {

std::uint64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

// Lock-free, so that a signal handler may use them.
std::atomic<std::uint64_t> last_beat{0};
std::atomic<std::uint64_t> stopped_ms{0};
std::atomic<bool> beating{false};
std::atomic<std::uint32_t> continues{0};
// A stop that the job-control handler times itself, from before it stops the process to
// after the process goes on.
std::atomic<bool> stop_timed{false};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void on_continue(int) { tick_continued(); }

struct sigaction former_continue;

}  // namespace

std::uint32_t tick_ms() { return static_cast<std::uint32_t>(monotonic_ms()); }

void tick_continued() {
    continues.fetch_add(1, std::memory_order_relaxed);
    if (!beating.load(std::memory_order_relaxed)) return;
    const std::uint64_t now = monotonic_ms();
    const std::uint64_t beat = last_beat.exchange(now, std::memory_order_relaxed);
    if (stop_timed.load(std::memory_order_relaxed)) return;
    if (beat != 0 && now > beat) stopped_ms.fetch_add(now - beat, std::memory_order_relaxed);
}

std::uint64_t tick_stop_begins() {
    stop_timed.store(true, std::memory_order_relaxed);
    return monotonic_ms();
}

void tick_stop_ended(std::uint64_t began) {
    const std::uint64_t now = monotonic_ms();
    if (beating.load(std::memory_order_relaxed)) {
        if (now > began) stopped_ms.fetch_add(now - began, std::memory_order_relaxed);
        last_beat.store(now, std::memory_order_relaxed);
    }
    stop_timed.store(false, std::memory_order_relaxed);
}

std::uint32_t tick_continues() { return continues.load(std::memory_order_relaxed); }

struct tick_stop_watch::beats {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread t;
};

tick_stop_watch::tick_stop_watch() : beats_(std::make_unique<beats>()) {
    last_beat.store(monotonic_ms(), std::memory_order_relaxed);
    const bool started = try_start_thread(beats_->t, [b = beats_.get()] {
        std::unique_lock lock(b->m);
        while (!b->cv.wait_for(lock, std::chrono::milliseconds(10), [b] { return b->done; })) {
            // A SIGCONT not yet handled: the thread its handler is to run on may not
            // have run since the stop ended, and a beat now would leave the handler no
            // stop to see. The beat waits for the handler.
            sigset_t pending;
            if (sigpending(&pending) == 0 && sigismember(&pending, SIGCONT)) continue;
            last_beat.store(monotonic_ms(), std::memory_order_relaxed);
        }
    });
    if (!started) return;  // no beats: no stop is taken out
    beating.store(true, std::memory_order_relaxed);
    struct sigaction action{};
    action.sa_handler = on_continue;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    installed_ = sigaction(SIGCONT, &action, &former_continue) == 0;
}

tick_stop_watch::~tick_stop_watch() {
    beating.store(false, std::memory_order_relaxed);
    if (installed_) sigaction(SIGCONT, &former_continue, nullptr);
    if (beats_->t.joinable()) {
        {
            std::lock_guard lock(beats_->m);
            beats_->done = true;
        }
        beats_->cv.notify_all();
        beats_->t.join();
    }
}

std::uint32_t running_tick_ms() {
    return static_cast<std::uint32_t>(monotonic_ms() - stopped_ms.load(std::memory_order_relaxed));
}
