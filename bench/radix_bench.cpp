// radix_bench -- conversions between binary and base-10^9 limbs: the reciprocal, an
// integer to limbs, and limbs to an integer, for counts of places and threads.
// Usage: radix_bench [PLACES...]   (default: 10^6 10^7 10^8)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "bigint/big_memory.h"
#include "bigint/multiply.h"
#include "platform/cpus.h"
#include "bigint/radix.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

// Each count of places gets one set of random limbs, which every thread count converts to an
// integer and back, so the rows for that count compare the same work.
int main(int argc, char** argv) {
    install_big_memory_functions();
    std::vector<unsigned long> places;
    for (int i = 1; i < argc; ++i) places.push_back(std::strtoul(argv[i], nullptr, 10));
    if (places.empty()) places = {1000000, 10000000, 100000000};
    const unsigned cpus = usable_cpus();
    // The fixed seed gives the same limbs on every run with the same arguments.
    std::mt19937 rnd(1);
    for (unsigned long p : places) {
        // The same sum as limb_count: 1000000 places take 1000008 / 9 = 111112 limbs, plus 5 guard
        // limbs, 111117 in all.
        const std::size_t count = (p + 8) / 9 + 5;
        std::vector<std::uint32_t> limbs(count), back(count);
        for (auto& l : limbs) l = rnd() % radix_base;
        // With one or two usable CPUs the last entry repeats an earlier one, and its row is
        // printed twice.
        for (unsigned threads : {1u, 2u, cpus}) {
            auto t0 = std::chrono::steady_clock::now();
            decimal_radix radix(count, threads);
            const double powers = seconds_since(t0);
            t0 = std::chrono::steady_clock::now();
            // Timed apart from to_limbs, so that the reciprocal's cost shows in its own column.
            radix.prepare_to_limbs(threads);
            const double reciprocal = seconds_since(t0);
            big_int x;
            t0 = std::chrono::steady_clock::now();
            radix.from_limbs(x, limbs, threads);
            const double from = seconds_since(t0);
            t0 = std::chrono::steady_clock::now();
            radix.to_limbs(x, back, threads);
            const double to = seconds_since(t0);
            // The round trip is compared after the clocks are read, so the check adds nothing to
            // the times.
            std::printf("places %11lu threads %2u powers %7.3f s reciprocal %7.3f s from_limbs %7.3f s "
                        "to_limbs %7.3f s%s\n",
                        p, threads, powers, reciprocal, from, to, back == limbs ? "" : "  MISMATCH");
            std::fflush(stdout);
        }
    }
}
