// mul_bench -- the candidates for big_mul side by side: one mpz_mul, FLINT's threaded
// FFT, the split, and our own transform (ntt), for balanced and unbalanced operands and
// several thread counts, with the method big_mul chooses. The thresholds in
// bigint/multiply.cpp come from its lines.
//
//   mul_bench [--max WORDS] [--threads 1,2,4] [--ratios 1,4,16] [--steps 1,2,5]
//
// The smaller operand takes the sizes step * 10^k words (64-bit), the larger `ratio`
// times that.
//
// One line per shape and thread count, seconds as the best of several runs:
//   mul large=400000 small=100000 threads=4 gmp=0.073012 fft=0.041931 split=0.023392
//       ntt=0.012345 fft/gmp=0.57 split/gmp=0.31 ntt/gmp=0.17 best=ntt chosen=ntt
#include <gmp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bigint/big_int.h"
#include "bigint/big_memory.h"
#include "bigint/multiply.h"
#include "platform/cpus.h"

namespace {

std::vector<std::size_t> parse_list(const char* s) {
    std::vector<std::size_t> v;
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, ',')) v.push_back(std::stoul(item));
    return v;
}

// Best time of at least three runs and of as many as fit in about a second.
template <class F>
double best_time(F&& f) {
    double best = 1e30, total = 0;
    for (int run = 0; run < 3 || (total < 1.0 && run < 30); ++run) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::min(best, t);
        total += t;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t max_words = 10000000;
    std::vector<std::size_t> ratios = {1, 4, 16}, steps = {1, 2, 5};
    const unsigned cpus = usable_cpus();
    std::vector<std::size_t> threads;
    for (unsigned t : {1u, 2u, 4u, 8u, cpus})
        if (t <= cpus && std::find(threads.begin(), threads.end(), t) == threads.end()) threads.push_back(t);
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--max") == 0) max_words = std::stoul(argv[i + 1]);
        else if (std::strcmp(argv[i], "--threads") == 0) threads = parse_list(argv[i + 1]);
        else if (std::strcmp(argv[i], "--ratios") == 0) ratios = parse_list(argv[i + 1]);
        else if (std::strcmp(argv[i], "--steps") == 0) steps = parse_list(argv[i + 1]);
        else {
            std::fprintf(stderr, "usage: mul_bench [--max WORDS] [--threads 1,2,4] [--ratios 1,4,16] [--steps 1,2,5]\n");
            return 2;
        }
    }
    install_big_memory_functions();
    std::printf("# %u usable CPUs; seconds, best of several runs\n", cpus);

    gmp_randstate_t rng;
    gmp_randinit_default(rng);
    gmp_randseed_ui(rng, 161803398u);
    for (std::size_t ratio : ratios) {
        for (std::size_t decade = 1000; decade <= max_words; decade *= 10) {
            for (std::size_t step : steps) {
                const std::size_t small = decade * step, large = small * ratio;
                if (large > max_words || large < 2000) continue;
                big_int a, b, want, got;
                mpz_urandomb(a.get(), rng, large * GMP_NUMB_BITS);
                mpz_urandomb(b.get(), rng, small * GMP_NUMB_BITS);
                const double gmp = best_time([&] { mpz_mul(want.get(), a.get(), b.get()); });
                for (std::size_t t : threads) {
                    const unsigned th = static_cast<unsigned>(t);
                    auto timed = [&](mul_method m) {
                        const double s = best_time([&] { mul_by(m, got.get(), a.get(), b.get(), th); });
                        if (mpz_cmp(got.get(), want.get()) != 0) {
                            std::fprintf(stderr, "%s gave a wrong product\n", mul_method_name(m));
                            std::exit(1);
                        }
                        return s;
                    };
                    const double fft = timed(mul_method::fft);
                    const double halves = th > 1 ? timed(mul_method::split) : fft;
                    const double ntt = timed(mul_method::ntt);
                    const char* best = "gmp";
                    double best_time_ = gmp;
                    for (auto [name, t] : {std::pair{"fft", fft}, std::pair{"split", halves}, std::pair{"ntt", ntt}})
                        if (t < best_time_) best = name, best_time_ = t;
                    std::printf(
                        "mul large=%zu small=%zu threads=%u gmp=%.6f fft=%.6f split=%.6f ntt=%.6f "
                        "fft/gmp=%.2f split/gmp=%.2f ntt/gmp=%.2f best=%s chosen=%s\n",
                        large, small, th, gmp, fft, halves, ntt, fft / gmp, halves / gmp, ntt / gmp, best,
                        mul_method_name(choose_mul(large, small, th)));
                    std::fflush(stdout);
                }
            }
        }
    }
    gmp_randclear(rng);
    return 0;
}
