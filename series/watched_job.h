// watched_job -- a long job on a thread of its own while the caller's thread looks on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "platform/start_thread.h"

// Runs `job` on a thread of its own and calls `look` every `interval` until it ends, so
// that a bar can follow its work; where no thread is to be had (one that cannot start,
// or whose state cannot be allocated), runs it here, with no looks. Rethrows what the
// job threw.
template <class Job, class Look>
void run_watched(Job&& job, Look&& look, std::chrono::milliseconds interval) {
    std::exception_ptr failed;
    std::mutex m;
    std::condition_variable changed;
    bool ended = false;
    auto work = [&] {
        try {
            job();
        } catch (...) {
            failed = std::current_exception();
        }
        std::lock_guard lock(m);
        ended = true;
        changed.notify_all();
    };
    std::thread worker;
    if (!try_start_thread(worker, work)) work();
    if (worker.joinable()) {
        std::unique_lock lock(m);
        while (!changed.wait_for(lock, interval, [&] { return ended; })) look();
        lock.unlock();
        worker.join();
    }
    if (failed) std::rethrow_exception(failed);
}
