// kernel_bench -- nanoseconds per limb step of the pass loop, side by side: the straight
// kernels (add_term, then divide_term), the fused sweep (one pass, reciprocal
// division), the wavefront (a batch of passes in one sweep), and the engine on several
// threads. A limb step is one limb of one pass, from the term's leading limb to the
// end. Every case starts from the same fresh state and makes the same passes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>

#include "series/add_term.h"
#include "series/divide_term.h"
#include "series/series_engine.h"
#include "series/wave_kernel.h"

namespace {

constexpr std::uint32_t bench_digits = 900000;  // 100005 limbs
constexpr std::uint64_t bench_passes = 512;

series_state fresh() {
    series_state s;
    if (!allocate_limbs(s, limb_count(bench_digits))) std::abort();
    set_fresh_start(s);
    return s;
}

// The limb steps of the benchmark's passes, counted on the straight loop.
std::uint64_t limb_steps() {
    static const std::uint64_t steps = [] {
        series_state s = fresh();
        std::uint64_t n = 0;
        for (std::uint64_t p = 0; p < bench_passes; ++p) {
            n += static_cast<std::uint64_t>(s.count - s.lead_index);
            add_term(s.sum_limbs(), s.term_limbs(), s.lead_index);
            ++s.k;
            s.lead_index = divide_term(s.term_limbs(), s.k, s.lead_index);
        }
        return n;
    }();
    return steps;
}

void set_rate(benchmark::State& st) {
    // Shown as seconds per step scaled by 10^9: the figure is nanoseconds per limb step.
    st.counters["ns_per_limb_step"] = benchmark::Counter(
        static_cast<double>(limb_steps()) * 1e-9,
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_straight(benchmark::State& st) {
    for (auto _ : st) {
        st.PauseTiming();
        series_state s = fresh();
        st.ResumeTiming();
        for (std::uint64_t p = 0; p < bench_passes; ++p) {
            add_term(s.sum_limbs(), s.term_limbs(), s.lead_index);
            ++s.k;
            s.lead_index = divide_term(s.term_limbs(), s.k, s.lead_index);
        }
        benchmark::DoNotOptimize(s.sum[0]);
    }
    set_rate(st);
}

// The kernel alone, D passes a sweep.
template <int D>
void BM_wave(benchmark::State& st) {
    for (auto _ : st) {
        st.PauseTiming();
        series_state s = fresh();
        st.ResumeTiming();
        for (std::uint64_t p = 0; p < bench_passes; p += D) {
            pass_divisor div[D];
            std::uint64_t rem[D] = {};
            for (int j = 0; j < D; ++j) div[j] = pass_divisor::of(s.k + 1 + j);
            wave_block b{s.sum.get(), s.term.get(), static_cast<std::size_t>(s.lead_index),
                         static_cast<std::size_t>(s.count), 0, 0};
            wave_run<D>(b, div, rem);
            s.k += D;
            while (s.term[s.lead_index] == 0) ++s.lead_index;
        }
        benchmark::DoNotOptimize(s.sum[0]);
    }
    set_rate(st);
}

void BM_engine(benchmark::State& st) {
    const auto threads = static_cast<unsigned>(st.range(0));
    for (auto _ : st) {
        st.PauseTiming();
        series_state s = fresh();
        series_engine e(s, threads);
        st.ResumeTiming();
        std::uint64_t made = 0;
        while (made < bench_passes) made += e.advance(bench_passes - made);
        e.normalize();
        benchmark::DoNotOptimize(s.sum[0]);
    }
    set_rate(st);
}

void engine_threads(benchmark::internal::Benchmark* b) {
    unsigned cpus = available_cpus();
    for (unsigned t = 1; t < cpus; t *= 2) b->Arg(t);
    b->Arg(cpus);
}

}  // namespace

BENCHMARK(BM_straight)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_wave<1>)->Name("BM_fused")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_wave<series_engine::wave_depth>)->Name("BM_wavefront")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_engine)->Apply(engine_threads)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
