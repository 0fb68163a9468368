// series_engine -- batches of passes over the limbs, on one thread or a pipeline.
#include "series/series_engine.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "series/checks.h"
#include "series/wave_kernel.h"

namespace {

constexpr int W = series_engine::wave_depth;

// Batches in one run of the pipeline: the blocks are cut again after each run.
constexpr std::int64_t max_run_batches = 1024;

// Limb steps made on the caller's thread before start returns.
constexpr std::uint64_t single_chunk_steps = std::uint64_t{1} << 20;

// Adds a carry into limb `at` and upward, until it is absorbed.
void carry_up(limb* sum, std::int64_t at, std::uint64_t carry) {
    for (std::int64_t i = at; carry != 0 && i >= 0; --i) {
        std::uint64_t v = sum[i] + carry;
        carry = v / limb_base;
        sum[i] = static_cast<limb>(v - carry * limb_base);
    }
}

// The first non-zero limb of term at or after `from`, or count.
std::int32_t lead_from(const limb* term, std::int32_t from, std::int32_t count) {
    while (from < count && term[from] == 0) ++from;
    return from;
}

// The most passes after k that surely move the term's leading limb down by fewer than
// `limbs` limbs. Dividing the term N (in units of its last place) by k+1, ..., k+P,
// truncating each time, gives floor(N / ((k+1)...(k+P))); with the leading limb at L,
// N >= 10^(9 (count-1-L)), so the leading limb moves by at most
// ceil((log10((k+1)...(k+P)) + log10 2) / 9) limbs. One limb more covers rounding.
std::int64_t passes_within(std::uint32_t k, std::int64_t limbs) {
    double digits = std::log10(2.0);
    std::int64_t p = 0;
    while (p < max_run_batches * W) {
        double next = digits + std::log10(static_cast<double>(k) + static_cast<double>(p + 1));
        if (static_cast<std::int64_t>(std::ceil(next / 9)) + 1 >= limbs) break;
        digits = next;
        ++p;
    }
    return p;
}

template <int D>
void batch_divisors(std::uint32_t k, pass_divisor* div) {
    for (int j = 0; j < D; ++j) div[j] = pass_divisor::of(k + 1 + static_cast<std::uint32_t>(j));
}

// One batch of D passes over [lead, count) on the calling thread.
template <int D>
void run_batch(series_state& s) {
    pass_divisor div[D];
    std::uint64_t rem[D] = {};
    batch_divisors<D>(s.k, div);
    wave_block b{s.sum.get(), s.term.get(), static_cast<std::size_t>(s.lead_index),
                 static_cast<std::size_t>(s.count), 0, 0};
    wave_run<D>(b, div, rem);
    carry_up(s.sum.get(), static_cast<std::int64_t>(s.lead_index) - 1, b.carry_out);
    s.k += D;
    s.lead_index = lead_from(s.term.get(), s.lead_index, s.count);
}

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

void sum_normalize(std::span<limb> sum) {
    std::uint64_t carry = 0;
    for (std::size_t i = sum.size(); i-- > 0;) {
        std::uint64_t v = sum[i] + carry;
        carry = v / limb_base;
        sum[i] = static_cast<limb>(v - carry * limb_base);
    }
}

unsigned available_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
}

// The pipeline. A run is `batches` batches of W passes over `blocks` blocks; thread b
// works block b. Only block 0 decides to stop early; block b > 0 makes exactly the
// batches block b - 1 made, so every block ends a run at the same pass.
struct series_engine::pool {
    struct alignas(128) block_state {
        // Batches finished in this run, with ended_bit set once no more will come.
        std::atomic<std::uint32_t> progress{0};
        std::atomic<std::uint64_t> owed{0};     // carries from the block below
        std::size_t lo = 0, hi = 0;
        std::vector<std::uint64_t> rem_out;     // W remainders per batch, leaving hi - 1
    };

    series_state* state = nullptr;
    std::vector<std::thread> threads;
    std::vector<block_state> blocks;

    std::mutex m;
    std::condition_variable start_cv, end_cv;
    std::uint64_t generation = 0;  // a new run each time it changes
    bool quit = false;
    unsigned running = 0;          // threads still in the current run
    unsigned used = 0;             // blocks in the current run
    std::uint32_t batches = 0;     // batches planned for the current run
    std::uint32_t base_k = 0;      // k before the run
    std::atomic<bool> stop{false};
    std::atomic<std::int32_t> lead_hint{0};

    explicit pool(unsigned n) : blocks(n) {
        for (unsigned b = 0; b < n; ++b) threads.emplace_back([this, b] { work(b); });
    }
    ~pool() {
        {
            std::lock_guard lock(m);
            quit = true;
        }
        start_cv.notify_all();
        for (auto& t : threads) t.join();
    }

    void work(unsigned b) {
        std::uint64_t seen = 0;
        for (;;) {
            {
                std::unique_lock lock(m);
                start_cv.wait(lock, [&] { return quit || generation != seen; });
                if (quit) return;
                seen = generation;
            }
            if (b < used) run_block(b);
            {
                std::lock_guard lock(m);
                if (--running == 0) end_cv.notify_all();
            }
        }
    }

    static constexpr std::uint32_t ended_bit = 0x80000000u;

    // Waits until block b - 1 has finished batch t (true) or ended without it (false).
    bool wait_for_above(unsigned b, std::uint32_t t) {
        block_state& above = blocks[b - 1];
        for (unsigned spins = 0;; ++spins) {
            std::uint32_t p = above.progress.load(std::memory_order_acquire);
            if ((p & ~ended_bit) > t) return true;
            if ((p & ended_bit) != 0) return false;
            if (spins < 4000) {
                cpu_relax();
            } else {
                above.progress.wait(p, std::memory_order_acquire);
            }
        }
    }

    void run_block(unsigned b) {
        block_state& me = blocks[b];
        series_state& s = *state;
        pass_divisor div[W];
        std::uint64_t rem[W];
        std::uint32_t t = 0;
        for (; t < batches; ++t) {
            if (b == 0) {
                // A run makes at least one batch, as a pass comes before every look at
                // the key.
                if (t > 0 && stop.load(std::memory_order_relaxed)) break;
                std::fill(rem, rem + W, 0);
            } else {
                if (!wait_for_above(b, t)) break;
                const std::uint64_t* in = &blocks[b - 1].rem_out[static_cast<std::size_t>(t) * W];
                std::copy(in, in + W, rem);
            }
            batch_divisors<W>(base_k + t * W, div);
            wave_block wb{s.sum.get(), s.term.get(), me.lo, me.hi,
                          me.owed.exchange(0, std::memory_order_relaxed), 0};
            wave_run<W>(wb, div, rem);
            if (b > 0) blocks[b - 1].owed.fetch_add(wb.carry_out, std::memory_order_relaxed);
            else carry_up(s.sum.get(), static_cast<std::int64_t>(me.lo) - 1, wb.carry_out);
            if (b == 0) lead_hint.store(lead_from(s.term.get(), static_cast<std::int32_t>(me.lo),
                                                  static_cast<std::int32_t>(me.hi)),
                                        std::memory_order_relaxed);
            std::copy(rem, rem + W, &me.rem_out[static_cast<std::size_t>(t) * W]);
            me.progress.store(t + 1, std::memory_order_release);
            me.progress.notify_all();
        }
        me.progress.store(t | ended_bit, std::memory_order_release);
        me.progress.notify_all();
    }

    void launch(series_state& s, unsigned nblocks, std::uint32_t nbatches) {
        state = &s;
        used = nblocks;
        batches = nbatches;
        base_k = s.k;
        stop.store(false);
        lead_hint.store(s.lead_index);
        const auto lead = static_cast<std::size_t>(s.lead_index);
        const std::size_t span = static_cast<std::size_t>(s.count) - lead;
        for (unsigned b = 0; b < nblocks; ++b) {
            block_state& bs = blocks[b];
            bs.lo = lead + span * b / nblocks;
            bs.hi = lead + span * (b + 1) / nblocks;
            bs.progress.store(0);
            bs.owed.store(0);
            bs.rem_out.assign(static_cast<std::size_t>(nbatches) * W, 0);
        }
        std::lock_guard lock(m);
        running = static_cast<unsigned>(threads.size());
        ++generation;
        start_cv.notify_all();
    }

    bool wait_end(unsigned ms) {
        std::unique_lock lock(m);
        return end_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return running == 0; });
    }

    // After the run: the carries still owed, and the batches made.
    std::uint32_t settle() {
        {
            std::unique_lock lock(m);
            end_cv.wait(lock, [&] { return running == 0; });
        }
        limb* sum = state->sum.get();
        for (unsigned b = used; b-- > 1;) {
            carry_up(sum, static_cast<std::int64_t>(blocks[b - 1].hi) - 1,
                     blocks[b - 1].owed.exchange(0));
        }
        // Block 0 owes nothing upward (it carried its own); the lowest block's last
        // limb has no block below it.
        return blocks[used - 1].progress.load() & ~ended_bit;
    }
};

series_engine::series_engine(series_state& state, unsigned threads)
    : state_(state), threads_(threads > 0 ? threads : 1) {}

series_engine::~series_engine() = default;

void series_engine::start(std::uint64_t max_passes) {
    DC_ASSERT(max_passes > 0);
    series_state& s = state_;
    made_ = 0;
    // Limbs before lead_index are zero; the real leading limb may lie further down (a
    // resumed state starts at 0).
    s.lead_index = lead_from(s.term.get(), s.lead_index, s.count);
    if (s.lead_index >= s.count) {
        // A zero term: the pass adds nothing and only moves k on.
        ++s.k;
        made_ = 1;
        return;
    }
    const std::int64_t span = static_cast<std::int64_t>(s.count) - s.lead_index;
    const auto blocks = static_cast<unsigned>(
        std::min<std::int64_t>(threads_, span / min_block_limbs));
    if (blocks < 2 || max_passes < 2u * W) {
        start_single(max_passes);
        return;
    }
    // A run must not reach a zero term before its last pass, and its leading limb
    // should not leave block 0, since the blocks above it would only divide zeros.
    // Longer runs spend less of their time filling and draining the pipeline.
    const std::int64_t block = span / blocks;
    std::int64_t batches = std::min<std::int64_t>(max_run_batches, static_cast<std::int64_t>(max_passes / W));
    batches = std::min<std::int64_t>(batches, passes_within(s.k, block) / W);
    if (batches < 1) {
        start_single(max_passes);
        return;
    }
    if (!pool_) pool_ = std::make_unique<pool>(threads_);
    pool_->launch(s, blocks, static_cast<std::uint32_t>(batches));
    made_ = ~std::uint64_t{0};  // running
}

void series_engine::start_single(std::uint64_t max_passes) {
    series_state& s = state_;
    // A batch that starts 2W limbs above the end cannot reach a zero term before its
    // last pass; nearer the end, passes run one at a time and stop at the zero term.
    // About a million limb steps (a millisecond or so) at a time, so that the caller
    // gets back to the bar and the key.
    std::uint64_t made = 0, steps = 0;
    do {
        steps += static_cast<std::uint64_t>(s.count - s.lead_index) * W;
        const bool deep = static_cast<std::int64_t>(s.lead_index) + 2 * W < s.count;
        if (deep && max_passes - made >= W) {
            run_batch<W>(s);
            made += W;
        } else {
            run_batch<1>(s);
            made += 1;
        }
    } while (made < max_passes && s.lead_index < s.count && steps < single_chunk_steps);
    made_ = made;
}

bool series_engine::wait(unsigned ms) {
    if (made_ != ~std::uint64_t{0}) return true;
    return pool_->wait_end(ms);
}

void series_engine::request_stop() {
    if (made_ == ~std::uint64_t{0}) pool_->stop.store(true);
}

std::int32_t series_engine::lead_hint() const {
    if (made_ == ~std::uint64_t{0}) return pool_->lead_hint.load(std::memory_order_relaxed);
    return state_.lead_index;
}

std::uint64_t series_engine::finish() {
    if (made_ != ~std::uint64_t{0}) return made_;
    series_state& s = state_;
    const std::uint32_t batches = pool_->settle();
    made_ = static_cast<std::uint64_t>(batches) * W;
    s.k += static_cast<std::uint32_t>(made_);
    s.lead_index = lead_from(s.term.get(), s.lead_index, s.count);
    return made_;
}

void series_engine::normalize() { sum_normalize(state_.sum_limbs()); }
