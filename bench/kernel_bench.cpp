// kernel_bench -- nanoseconds per limb step of the pass loop, straight and fast, side
// by side. A limb step is one limb of one pass (the term's limbs from its leading limb
// to the end). Each case starts from the same fresh state and makes the same passes.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "series/add_term.h"
#include "series/divide_term.h"
#include "series/series_engine.h"

namespace {

constexpr std::uint32_t bench_digits = 900000;  // 100005 limbs
constexpr std::uint64_t bench_passes = 512;

series_state fresh(std::uint32_t digits) {
    series_state s;
    if (!allocate_limbs(s, limb_count(digits))) std::abort();
    set_fresh_start(s);
    return s;
}

std::uint64_t straight_steps(series_state& s, std::uint64_t passes) {
    std::uint64_t steps = 0;
    for (std::uint64_t p = 0; p < passes && s.lead_index < s.count; ++p) {
        steps += static_cast<std::uint64_t>(s.count - s.lead_index);
        add_term(s.sum_limbs(), s.term_limbs(), s.lead_index);
        ++s.k;
        s.lead_index = divide_term(s.term_limbs(), s.k, s.lead_index);
    }
    return steps;
}

void BM_straight(benchmark::State& st) {
    std::uint64_t steps = 0;
    for (auto _ : st) {
        st.PauseTiming();
        series_state s = fresh(bench_digits);
        st.ResumeTiming();
        steps = straight_steps(s, bench_passes);
    }
    st.counters["ns_per_limb_step"] = benchmark::Counter(
        static_cast<double>(steps) * 1e-9, benchmark::Counter::kIsIterationInvariantRate |
                                               benchmark::Counter::kInvert);
}

void BM_engine(benchmark::State& st) {
    const auto threads = static_cast<unsigned>(st.range(0));
    std::uint64_t steps = 0;
    {
        series_state s = fresh(bench_digits);
        steps = straight_steps(s, bench_passes);
    }
    for (auto _ : st) {
        st.PauseTiming();
        series_state s = fresh(bench_digits);
        series_engine e(s, threads);
        st.ResumeTiming();
        std::uint64_t made = 0;
        while (made < bench_passes) made += e.advance(bench_passes - made);
        e.normalize();
    }
    st.counters["ns_per_limb_step"] = benchmark::Counter(
        static_cast<double>(steps) * 1e-9, benchmark::Counter::kIsIterationInvariantRate |
                                               benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_straight)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_engine)->Arg(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
