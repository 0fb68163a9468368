// flint_fft -- FLINT's FFT on a pool of workers whose use is capped per product.
//
// FLINT's FFT runs its pieces on the workers of one pool per process (created here once,
// one worker per usable CPU but the caller's) and hands a product as many idle workers
// as the calling thread's limit allows, at every step, nested steps included: a product
// allowed t threads may hold up to 2(t - 1) workers at once. So the workers that may be
// in use are capped here instead: of the pool, all but the sum of (t - 1) over the FFT
// products in flight are kept requested and idle (fft_threads). A product that ends
// waits, if need be, until the workers lent to others are back, so that once it has
// returned the workers busy never exceed what the products still running were allowed.
//
// FLINT aborts on a failed allocation; bigint/big_memory.cpp serves those of its workers,
// and the caller's small ones, from a reserve taken with the pool. A product that drew
// on it still comes out right, and then throws std::bad_alloc here.
#include "bigint/flint_fft.h"

#include <flint/flint.h>
#include <flint/fft.h>
#include <flint/thread_pool.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "bigint/big_int.h"
#include "bigint/big_memory.h"
#include "platform/cpus.h"
#include "platform/start_thread.h"

namespace {

// How many of `wanted` threads can run at once now. FLINT waits forever for a worker
// it failed to start, so its workers are tried out first. Each allocates, as a worker
// does: a thread's first allocation gives it a malloc arena of its own, whose address
// space stays taken after the thread ends (and is handed to the next thread that needs
// one), so that under a limit on the address space a worker's arena could otherwise
// take the room the next worker's stack needs.
unsigned startable_threads(unsigned wanted) {
    std::vector<std::thread> started;
    started.reserve(wanted);
    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    for (unsigned i = 0; i < wanted; ++i) {
        std::thread t;
        const bool ok = try_start_thread(t, [&] {
            void* volatile block = std::malloc(64);
            std::free(block);
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return go; });
        });
        if (!ok) break;
        started.push_back(std::move(t));  // within the room reserved
    }
    {
        std::lock_guard lock(m);
        go = true;
    }
    cv.notify_all();
    for (std::thread& t : started) t.join();
    return static_cast<unsigned>(started.size());
}

class fft_threads {
public:
    // Makes FLINT's pool, one worker per usable CPU but one (fewer if they cannot be
    // started), all kept idle, and the reserve. Throws std::bad_alloc.
    void start() {
        const unsigned cpus = usable_cpus();
        take_allocation_reserve(cpus);
        flint_set_num_threads(static_cast<int>(startable_threads(cpus - 1) + 1));
        _flint_set_num_workers(0);
        pool_ = thread_pool_get_size(global_thread_pool);
        kept_.reserve(static_cast<std::size_t>(pool_));
        std::lock_guard lock(m_);
        settle();
    }
    long pool() const { return pool_; }

    // A product allowed `workers` workers besides its caller starts.
    void enter(long workers) {
        std::lock_guard lock(m_);
        allowed_ += workers;
        settle();
    }
    // It has ended: waits until no more workers are busy than the others are allowed.
    void leave(long workers) {
        {
            std::lock_guard lock(m_);
            allowed_ -= workers;
            if (settle()) return;
        }
        for (;;) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            std::lock_guard lock(m_);
            if (settle()) return;
        }
    }

private:
    // Keeps as many workers as are not allowed; true when all of them are kept.
    bool settle() {
        const std::size_t target = static_cast<std::size_t>(std::max(0L, pool_ - allowed_));
        while (kept_.size() > target) {
            thread_pool_give_back(global_thread_pool, kept_.back());
            kept_.pop_back();
        }
        if (kept_.size() < target) {
            const std::size_t had = kept_.size();
            kept_.resize(target);
            const slong got = thread_pool_request(global_thread_pool, kept_.data() + had,
                                                  static_cast<slong>(target - had));
            kept_.resize(had + static_cast<std::size_t>(got));
        }
        return kept_.size() == target;
    }

    std::mutex m_;
    std::vector<thread_pool_handle> kept_;
    long pool_ = 0;
    long allowed_ = 0;
};

// Made on the first FFT product and kept for the life of the process. Throws
// std::bad_alloc (and is tried again by the next product).
fft_threads& fft_pool() {
    static fft_threads* pool = [] {
        auto p = std::make_unique<fft_threads>();
        p->start();
        return p.release();
    }();
    return *pool;
}

}  // namespace

void start_flint_fft_workers() { (void)fft_pool(); }

void flint_fft_mul(mpz_ptr r, mpz_srcptr a, mpz_srcptr b, unsigned threads) {
    fft_threads& pool = fft_pool();
    if (allocation_reserve_drawn()) throw std::bad_alloc();
    const std::size_t na = mpz_size(a), nb = mpz_size(b);
    big_int out;
    mp_limb_t* rp = mpz_limbs_write(out.get(), static_cast<mp_size_t>(na + nb));
    const long workers = std::min<long>(static_cast<long>(threads) - 1, pool.pool());
    struct scope {
        fft_threads& pool;
        long workers;
        int old_workers = flint_get_num_threads() - 1;
        scope(fft_threads& p, long w) : pool(p), workers(w) {
            if (workers > 0) pool.enter(workers);
            _flint_set_num_workers(static_cast<int>(workers));
            set_flint_caller(true);
        }
        ~scope() {
            set_flint_caller(false);
            _flint_set_num_workers(old_workers);
            if (workers > 0) pool.leave(workers);
        }
    };
    {
        scope s(pool, workers);
        flint_mpn_mul_fft_main(rp, mpz_limbs_read(a), static_cast<mp_size_t>(na),
                               mpz_limbs_read(b), static_cast<mp_size_t>(nb));
    }
    if (allocation_reserve_drawn()) throw std::bad_alloc();
    mp_size_t n = static_cast<mp_size_t>(na + nb);
    while (n > 0 && rp[n - 1] == 0) --n;
    mpz_limbs_finish(out.get(), (mpz_sgn(a) < 0) != (mpz_sgn(b) < 0) ? -n : n);
    mpz_swap(r, out.get());
}
