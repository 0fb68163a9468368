// threads -- two pieces of work at once, and the CPUs each level of a binary recursion
// gets.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <thread>

#include "platform/start_thread.h"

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
    const bool started = try_start_thread(t, [&] {
        try {
            g();
        } catch (...) {
            failed = std::current_exception();
        }
    });
    if (!started) {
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

// Depth of a binary recursion down to which its two halves run on threads of their
// own, so that every one of `threads` CPUs gets work: 0 for one thread.
[[nodiscard]] inline int parallel_depth(unsigned threads) {
    int d = 0;
    while ((1u << d) < threads) ++d;
    return threads > 1 ? d + 1 : 0;
}

// The CPUs of one of the 2^depth calls that run at once at that depth of such a
// recursion, down to depth_limit; one below it. Rounded up: the calls of a level seldom
// all run at the same moment, and 15 CPUs shared by 4 as 3 each left 3 idle.
[[nodiscard]] inline unsigned depth_share(unsigned threads, int depth, int depth_limit) {
    return depth < depth_limit ? std::max(1u, (threads + (1u << depth) - 1) >> depth) : 1;
}

// Writes a zero to every page of the `bytes` at p, its parts on `threads` threads at
// once. A read into fresh memory first touches each page on the reading thread alone,
// and where the kernel must fetch the page back (a virtual machine that hands its free
// memory to the host) that touch costs several times the copy; shared by the CPUs it
// costs a fraction. The memory's former contents are lost.
inline void touch_pages(void* p, std::size_t bytes, unsigned threads) {
    constexpr std::size_t page = 4096;
    auto* base = static_cast<unsigned char*>(p);
    auto touch = [base](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; i += page) base[i] = 0;
    };
    if (threads <= 1 || bytes < 2 * page) {
        touch(0, bytes);
        return;
    }
    // Both ends of a part on page bounds of the run, so that no page is two threads'.
    const std::size_t share = (bytes / threads + page - 1) / page * page;
    auto part = [&](unsigned i) { touch(std::min(bytes, i * share), std::min(bytes, (i + 1) * share)); };
    auto all_from = [&](auto& self, unsigned lo, unsigned hi) -> void {
        if (hi - lo == 1) return part(lo);
        const unsigned mid = lo + (hi - lo) / 2;
        run_both(true, [&] { self(self, lo, mid); }, [&] { self(self, mid, hi); });
    };
    all_from(all_from, 0, threads);
}
