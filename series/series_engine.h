// series_engine -- the production pass loop: batches of passes as wavefronts, on one
// or several threads, computing exactly the states of the straight loop
// (add_term, then divide_term by the next k).
//
// Threads pipeline the batches over blocks of limbs: the limbs from the term's leading
// limb to the end are cut into one block per thread, and the thread of block b works on
// batch t once block b - 1 has handed it the batch's remainders, while block b - 1
// goes on with batch t + 1. Carries out of a block's top limb are owed to the block
// above and collected by it at its next batch. Blocks are cut again at every run of
// batches, as the term's leading limb moves down.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "series/series_state.h"

// Makes every limb of a lazily carried sum canonical (< 10^9), from the bottom up.
// A carry out of limb 0 is dropped, as the straight addition drops it.
void sum_normalize(std::span<limb> sum);

class series_engine {
public:
    // threads: the most threads the engine may use; 1 runs everything on the caller.
    series_engine(series_state& state, unsigned threads);
    ~series_engine();
    series_engine(const series_engine&) = delete;
    series_engine& operator=(const series_engine&) = delete;

    // Starts at most max_passes passes, at least one, stopping at the pass that leaves
    // the term zero. On one thread they are made before start returns; with threads
    // they run in the background until finish.
    void start(std::uint64_t max_passes);

    // Waits up to `ms` milliseconds for the started passes; true once they are done.
    [[nodiscard]] bool wait(unsigned ms);

    // Asks the started passes to stop at the next batch boundary.
    void request_stop();

    // The term's leading limb as far as the running passes have got (for the bar).
    [[nodiscard]] std::int32_t lead_hint() const;

    // Waits for the started passes to end and brings k and lead_index up to date.
    // Returns the passes made. The sum may stay lazily carried until normalize.
    std::uint64_t finish();

    // start, then finish.
    std::uint64_t advance(std::uint64_t max_passes) {
        start(max_passes);
        return finish();
    }

    // Makes the sum canonical, so the state is the straight loop's, bit for bit.
    void normalize();

    // Passes in a batch.
    static constexpr int wave_depth = 8;
    // The fewest limbs a thread's block is given; smaller runs use fewer threads.
    static constexpr std::int32_t min_block_limbs = 512;

private:
    struct pool;
    void start_single(std::uint64_t max_passes);
    series_state& state_;
    unsigned threads_;
    std::uint64_t made_ = 0;  // passes made by the last start
    std::unique_ptr<pool> pool_;
};

// Threads to use: the CPUs this process may run on.
[[nodiscard]] unsigned available_cpus();
