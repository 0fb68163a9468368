// parallel_mul -- big products spread over threads, and the helper that runs two
// pieces of work at once.
#pragma once

#include <gmp.h>

#include <cstddef>
#include <exception>
#include <system_error>
#include <thread>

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

// Products below this many bits are left to one mpz_mul.
inline constexpr std::size_t parallel_mul_bits = std::size_t{1} << 21;

// r = a * b, the work split over up to 3^levels threads: Karatsuba's three half-size
// products (or, for operands of very different sizes, the larger cut in two), each on
// its own thread. r may be a or b.
void parallel_mul(mpz_ptr r, mpz_srcptr a, mpz_srcptr b, int levels);

// Karatsuba levels for a product made while `concurrent` others run: enough to give
// every one of `threads` CPUs work.
[[nodiscard]] inline int mul_levels(unsigned threads, unsigned concurrent) {
    int levels = 0;
    for (unsigned busy = concurrent; busy * 3 <= threads + 1; busy *= 3) ++levels;
    return levels;
}

// Depth of a binary recursion down to which its two halves run on threads of their
// own, so that every one of `threads` CPUs gets work: 0 for one thread.
[[nodiscard]] inline int parallel_depth(unsigned threads) {
    int d = 0;
    while ((1u << d) < threads) ++d;
    return threads > 1 ? d + 1 : 0;
}
