// multiply -- big_mul and the memory functions of GMP and FLINT.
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
// FLINT aborts on a failed allocation, and an exception cannot leave one of its workers,
// nor its caller while workers run. Its allocations, as measured on FLINT 2.9: the
// caller first takes the two transform buffers (several times the operands' size),
// before any worker is asked for; after that, the caller and the workers take pieces of
// at most tens of kilobytes. So a big request on the caller throws std::bad_alloc, and a
// small one that fails inside FLINT, or one of GMP's made by FLINT's workers, is served
// from a reserve taken before the first FFT; the product then finishes, and throws.
#include "bigint/multiply.h"

#include "bigint/ntt.h"

#include <flint/flint.h>
#include <flint/fft.h>
#include <flint/thread_pool.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bigint/big_int.h"
#include "bigint/bulk.h"
#include "bigint/parallel_mul.h"
#include "platform/cpus.h"
#include "platform/start_thread.h"

namespace {

// ---- when each method is taken -------------------------------------------------------
// All from bench/mul_bench on the 15-CPU machine (AMD EPYC), by the size in limbs of the
// smaller operand `small` and that of the larger `large`.

// One mpz_mul is the fastest, on any number of threads, when the smaller operand has
// fewer limbs than this (1000 x 16000: 1.63 ms either way; 2000 x 32000: FFT 3.5 ms,
// GMP 4.3 ms)...
constexpr std::size_t fft_min_limbs = 2000;
// ...or both together fewer than this (6000 x 6000: GMP 1.24 ms, FFT 1.30 ms;
// 8000 x 8000: GMP 1.93 ms, FFT 1.62 ms on one thread).
constexpr std::size_t fft_min_total_limbs = 16000;
// FLINT's FFT gains little from threads beyond about 4 below 10^6 limbs, and beyond 8
// at 10^7 (10^6 x 10^6 limbs: 0.167 s on 4 threads, 0.165 s on 8, 0.164 s on 15), and
// on unbalanced operands it transforms at the length of the whole product. The split
// method runs smaller products side by side instead. With the larger operand more than
// twice the smaller, it cuts the larger in two: on 8 threads or more always (8000 x 2000
// limbs on 8: split 0.75 ms, FFT 1.06 ms; 8 * 10^6 x 5 * 10^5 on 15: split 0.44 s, FFT
// 0.75 s), and on fewer when the larger is at least this many times the smaller (on 2
// threads 1.6 * 10^6 x 10^5: split 0.226 s, FFT 0.256 s; 32000 x 2000: 2.1 ms, 3.6 ms)...
constexpr std::size_t halves_min_ratio = 8;
// ...or the smaller has fewer limbs than this (40000 x 10000 on 4 threads: split 3.8 ms,
// FFT 5.3 ms; 80000 x 20000: 7.4 ms, 7.3 ms; 4 * 10^5 x 10^5: 31 ms, 27 ms).
constexpr std::size_t halves_max_limbs = 20000;
// Operands within twice each other split into Karatsuba's three products, on 8 threads
// or more from this many limbs in both together (2 * 10^4 x 2 * 10^4 on 8 threads: split
// 2.3 ms, FFT 4.7 ms; 10^4 x 10^4: 2.3 ms either way)...
constexpr std::size_t thirds_min_total_limbs = 40000;
// ...to this many (2 * 10^6 x 2 * 10^6 on 8 threads: split 0.296 s, FFT 0.300 s; on 15:
// 0.208 s, 0.229 s; 5 * 10^6 x 5 * 10^6 on 8: split 0.98 s, FFT 0.84 s),
constexpr std::size_t thirds_max_total_limbs = 4000000;
// and on 4 to 7 threads between these (5 * 10^4 x 5 * 10^4 on 4 threads: split 7.6 ms,
// FFT 9.5 ms; 5 * 10^5 x 5 * 10^5: 76 ms, 83 ms; 10^6 x 10^6: 0.227 s, 0.167 s).
// parallel_mul, GMP's products on 9 threads, is never clearly faster than the split on
// 15 (5 * 10^4 x 5 * 10^4: 7.9 ms against 8.0 ms; 2 * 10^6 x 2 * 10^6: 0.348 s against
// 0.208 s), and slower than the FFT on fewer: it is never chosen.
constexpr std::size_t thirds_few_min_total_limbs = 100000;
constexpr std::size_t thirds_few_max_total_limbs = 1000000;

// ---- the reserve for allocations that cannot throw ----------------------------------

// Requests at least this big on the thread that called FLINT throw: FLINT makes them
// before it asks for workers. Smaller ones may come while its workers run.
constexpr std::size_t big_request = std::size_t{1} << 20;

class reserve {
public:
    // Takes the reserve: `bytes` from malloc. Throws std::bad_alloc.
    void take(std::size_t bytes) {
        base_ = static_cast<char*>(std::malloc(bytes));
        if (base_ == nullptr) throw std::bad_alloc();
        size_ = bytes;
    }
    bool contains(const void* p) const {
        const char* c = static_cast<const char*>(p);
        return base_ != nullptr && c >= base_ && c < base_ + size_;
    }
    bool drawn() const { return drawn_.load(std::memory_order_acquire); }
    // n bytes from the reserve, never given back.
    void* draw(std::size_t n) {
        std::lock_guard lock(m_);
        drawn_.store(true, std::memory_order_release);
        const std::size_t need = header + (n + 15) / 16 * 16;
        if (base_ == nullptr || size_ - used_ < need) {
            std::fputs("digit_churn: out of memory inside an FFT product\n", stderr);
            std::abort();
        }
        char* p = base_ + used_;
        used_ += need;
        std::memcpy(p, &n, sizeof n);
        return p + header;
    }
    static std::size_t size_of(const void* p) {
        std::size_t n;
        std::memcpy(&n, static_cast<const char*>(p) - header, sizeof n);
        return n;
    }

private:
    static constexpr std::size_t header = 16;
    std::mutex m_;
    char* base_ = nullptr;
    std::size_t size_ = 0, used_ = 0;
    std::atomic<bool> drawn_{false};
};

reserve spare;
// Reserve bytes per usable CPU: FLINT's pieces are ~15 kB at 10^7 limbs, ~55 kB at
// 5 * 10^7, and a CPU may run a caller and a worker.
constexpr std::size_t spare_per_cpu = std::size_t{1} << 20;

// Set while this thread is inside FLINT's FFT as its caller.
thread_local bool in_fft = false;

bool on_fft_worker() {
    // The pool is made once and never resized, so its table can be read as it is.
    if (!global_thread_pool_initialized) return false;
    const thread_pool_struct& pool = global_thread_pool[0];
    for (slong i = 0; i < pool.length; ++i)
        if (pthread_equal(pool.tdata[i].pth, pthread_self())) return true;
    return false;
}

// Whether a failed request of n bytes on this thread must be served from the reserve.
bool cannot_throw(std::size_t n) { return (in_fft && n < big_request) || on_fft_worker(); }

void* failed_alloc(std::size_t n) {
    if (!cannot_throw(n)) throw std::bad_alloc();
    return spare.draw(n);
}

// Requests from this size on come as fresh pages (glibc's own mmap threshold), not from
// memory freed before: the transform's kept buffers make room for them first. From
// 2^14 bytes on, the tree's middle numbers kept releasing them too: 10^8 places took
// 3.1-3.5 s against 2.9-3.0 s, at the same peak.
constexpr std::size_t fresh_request = std::size_t{1} << 17;

// ---- big numbers on huge pages ---------------------------------------------------------

// Numbers from this size on get pages of their own, 2 MB ones: in 4 kB pages, their
// first touches took a tenth of a -r run's CPU time at 10^8 places in the kernel's
// page faults (1.8 million of them).
constexpr std::size_t huge_request = std::size_t{4} << 20;
constexpr std::size_t huge_page = std::size_t{2} << 20;

// The blocks handed out, by address, with their sizes (whole huge pages).
class huge_blocks {
public:
    // A block of at least n bytes, or null.
    void* take(std::size_t n) {
        const std::size_t bytes = (n + huge_page - 1) & ~(huge_page - 1);
        // Mapped a page longer, and cut to an aligned start.
        void* m = mmap(nullptr, bytes + huge_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) return nullptr;
        char* base = static_cast<char*>(m);
        const std::size_t lead = (huge_page - reinterpret_cast<std::uintptr_t>(base) % huge_page) % huge_page;
        if (lead != 0) munmap(base, lead);
        munmap(base + lead + bytes, huge_page - lead);
        char* p = base + lead;
        madvise(p, bytes, MADV_HUGEPAGE);
        try {
            std::lock_guard lock(m_);
            sizes_.emplace(p, bytes);
        } catch (const std::bad_alloc&) {
            munmap(p, bytes);
            return nullptr;
        }
        return p;
    }
    // The size of a block of ours, or 0 for memory from elsewhere.
    std::size_t size_of(void* p) {
        std::lock_guard lock(m_);
        const auto it = sizes_.find(p);
        return it == sizes_.end() ? 0 : it->second;
    }
    // Cuts a block of ours to the whole huge pages that hold n >= huge_request bytes,
    // the pages past them given back; false for memory from elsewhere.
    bool shrink(void* p, std::size_t n) {
        const std::size_t bytes = (n + huge_page - 1) & ~(huge_page - 1);
        std::size_t cut = 0;
        {
            std::lock_guard lock(m_);
            const auto it = sizes_.find(p);
            if (it == sizes_.end()) return false;
            if (it->second > bytes) {
                cut = it->second - bytes;
                it->second = bytes;
            }
        }
        if (cut != 0) munmap(static_cast<char*>(p) + bytes, cut);
        return true;
    }
    // Gives a block back; false for memory from elsewhere.
    bool give_back(void* p) {
        std::size_t bytes = 0;
        {
            std::lock_guard lock(m_);
            const auto it = sizes_.find(p);
            if (it == sizes_.end()) return false;
            bytes = it->second;
            sizes_.erase(it);
        }
        munmap(p, bytes);
        return true;
    }

private:
    std::mutex m_;
    std::unordered_map<void*, std::size_t> sizes_;
};

// Never destroyed: a job left to end by itself may still free numbers while the program
// exits.
huge_blocks& huge() {
    static huge_blocks& h = *new huge_blocks;
    return h;
}

// A block of n bytes from malloc, or from the huge pages for big ones; null on failure.
void* raw_alloc(std::size_t n) {
    return n >= huge_request ? huge().take(n) : std::malloc(n);
}

void* gmp_alloc(std::size_t n) {
    if (n >= fresh_request) release_kept_buffers(n);
    if (void* p = raw_alloc(n)) return p;
    release_kept_buffers(SIZE_MAX);
    if (void* p = raw_alloc(n)) return p;
    return failed_alloc(n);
}
// Memory of n bytes in place of p's `old` (a block of ours is kept where n still fills
// most of it), the contents up to the shorter kept; p is given back.
void* moved_alloc(void* p, std::size_t old, std::size_t n) {
    void* q = gmp_alloc(n);
    std::memcpy(q, p, std::min(old, n));
    if (!huge().give_back(p) && !spare.contains(p)) std::free(p);
    return q;
}
void* gmp_realloc(void* p, std::size_t old, std::size_t n) {
    if (spare.contains(p)) return moved_alloc(p, old, n);
    // A block of ours never stands for fewer than huge_request bytes, so that a free
    // of a smaller size is always malloc's (see gmp_free).
    if (old >= huge_request) {
        if (const std::size_t have = huge().size_of(p); have != 0) {
            // Cut in place: the pages are the contents' own.
            if (n <= have && n >= huge_request && huge().shrink(p, n)) return p;
            return moved_alloc(p, old, n);
        }
    }
    if (n >= huge_request) return moved_alloc(p, old, n);
    if (n >= fresh_request && n > old) release_kept_buffers(n - old);
    if (void* q = std::realloc(p, n)) return q;
    release_kept_buffers(SIZE_MAX);
    if (void* q = std::realloc(p, n)) return q;
    return moved_alloc(p, old, n);
}
void gmp_free(void* p, std::size_t n) {
    if (spare.contains(p)) return;
    // Size 0 is FLINT's, which does not say.
    if ((n >= huge_request || n == 0) && huge().give_back(p)) return;
    std::free(p);
}

void* flint_alloc(std::size_t n) { return gmp_alloc(n); }
void* flint_zalloc(std::size_t count, std::size_t size) {
    if (void* p = std::calloc(count, size)) return p;
    if (size != 0 && count > SIZE_MAX / size) throw std::bad_alloc();
    void* p = failed_alloc(count * size);
    std::memset(p, 0, count * size);
    return p;
}
void* flint_realloc_(void* p, std::size_t n) {
    if (p == nullptr) return flint_alloc(n);
    std::size_t old = spare.contains(p) ? reserve::size_of(p) : huge().size_of(p);
    if (old == 0) old = malloc_usable_size(p);
    return gmp_realloc(p, old, n);
}
void flint_free_(void* p) { gmp_free(p, 0); }

// ---- FLINT's workers -------------------------------------------------------------------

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
        spare.take(spare_per_cpu * cpus);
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

// r = a * b by FLINT's FFT on `threads` CPUs; na >= nb >= fft_min_limbs limbs.
void fft_mul(mpz_ptr r, mpz_srcptr a, mpz_srcptr b, unsigned threads) {
    fft_threads& pool = fft_pool();
    if (spare.drawn()) throw std::bad_alloc();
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
            in_fft = true;
        }
        ~scope() {
            in_fft = false;
            _flint_set_num_workers(old_workers);
            if (workers > 0) pool.leave(workers);
        }
    };
    {
        scope s(pool, workers);
        flint_mpn_mul_fft_main(rp, mpz_limbs_read(a), static_cast<mp_size_t>(na),
                               mpz_limbs_read(b), static_cast<mp_size_t>(nb));
    }
    if (spare.drawn()) throw std::bad_alloc();
    mp_size_t n = static_cast<mp_size_t>(na + nb);
    while (n > 0 && rp[n - 1] == 0) --n;
    mpz_limbs_finish(out.get(), (mpz_sgn(a) < 0) != (mpz_sgn(b) < 0) ? -n : n);
    mpz_swap(r, out.get());
}

}  // namespace

int karatsuba_levels(unsigned threads) {
    int levels = 0;
    for (unsigned busy = 3; busy <= threads; busy *= 3) ++levels;
    return levels;
}

const char* mul_method_name(mul_method method) {
    switch (method) {
        case mul_method::gmp: return "gmp";
        case mul_method::karatsuba: return "karatsuba";
        case mul_method::fft: return "fft";
        case mul_method::split: return "split";
        case mul_method::ntt: return "ntt";
    }
    return "?";
}

mul_method choose_mul(std::size_t a_limbs, std::size_t b_limbs, unsigned threads) {
    const std::size_t small = std::min(a_limbs, b_limbs), large = std::max(a_limbs, b_limbs);
    const std::size_t total = small + large;
    if (small < fft_min_limbs || total < fft_min_total_limbs) return mul_method::gmp;
    // The transform beats everything else above GMP's sizes, on any number of threads
    // and for operands of any shape.
    if (ntt_available()) return mul_method::ntt;
    if (threads >= 2 && large > 2 * small) {
        if (threads >= 8 || large >= halves_min_ratio * small || small < halves_max_limbs)
            return mul_method::split;
    } else if (threads >= 8) {
        if (total >= thirds_min_total_limbs && total <= thirds_max_total_limbs) return mul_method::split;
    } else if (threads >= 4) {
        if (total >= thirds_few_min_total_limbs && total <= thirds_few_max_total_limbs) return mul_method::split;
    }
    return mul_method::fft;
}

namespace {

// r = a * b by one mpz_mul into a number already big enough for the product: mpz_mul
// gives up the destination's digits before it allocates the new ones, and so leaves it
// pointing at freed memory when that allocation throws.
void gmp_mul(mpz_ptr r, mpz_srcptr a, mpz_srcptr b) {
    big_int out;
    mpz_realloc2(out.get(), (mpz_size(a) + mpz_size(b)) * GMP_NUMB_BITS);
    mpz_mul(out.get(), a, b);
    mpz_swap(r, out.get());
}

// A product of the split: by GMP or the FFT, as big_mul would choose, but never split
// again (the thresholds were measured on splits of one level).
void piece_mul(mpz_ptr r, mpz_srcptr a, mpz_srcptr b, unsigned threads) {
    const mul_method m = choose_mul(mpz_size(a), mpz_size(b), threads);
    mul_by(m == mul_method::gmp ? m : mul_method::fft, r, a, b, threads);
}

// The room to give a result of `limbs` limbs: `room`, which lets the transform work in
// it, where that is a block of huge pages of our own (see gmp_alloc), else the result's.
std::size_t room_for_transform(std::size_t room, std::size_t limbs) {
    return room * sizeof(mp_limb_t) >= huge_request ? room : limbs;
}

// r = a * b by the transform on `threads` CPUs; a has at least as many limbs as b.
void ntt_mpz_mul(mpz_ptr r, mpz_srcptr a, mpz_srcptr b, unsigned threads) {
    const std::size_t na = mpz_size(a), nb = mpz_size(b);
    big_int out;
    // Room for the transform to work in where that spares a buffer of its own; cut back
    // to the product after.
    const std::size_t room = room_for_transform(ntt_mul_room(na, nb), na + nb);
    mp_limb_t* rp = mpz_limbs_write(out.get(), static_cast<mp_size_t>(room));
    // The same number twice comes as the same limbs: the transform takes it as a square.
    ntt_mul(rp, mpz_limbs_read(a), na, mpz_limbs_read(b), nb, threads, room);
    mpz_limbs_finish(out.get(), static_cast<mp_size_t>(na + nb));
    if (room > na + nb) mpz_realloc2(out.get(), (na + nb) * GMP_NUMB_BITS);
    if ((mpz_sgn(a) < 0) != (mpz_sgn(b) < 0)) mpz_neg(out.get(), out.get());
    mpz_swap(r, out.get());
}

// The split method (see mul_method); a has at least as many limbs as b.
void split_mul(mpz_ptr r, mpz_srcptr a, mpz_srcptr b, unsigned threads) {
    if (threads < 2 || mpz_size(b) < fft_min_limbs) {
        gmp_mul(r, a, b);
        return;
    }
    // The halves share the threads out evenly; Karatsuba's three products as evenly as
    // they go (on two, z0 and z1 one after the other).
    const unsigned half_hi = threads / 2, half_lo = threads - half_hi;
    const unsigned t2 = std::max(1u, threads / 3), rest = threads - t2;
    const unsigned t1 = std::max(1u, rest / 2), t0 = rest >= 2 ? rest - t1 : rest;
    split_product(r, a, b, rest >= 2, [&](mpz_ptr out, mpz_srcptr x, mpz_srcptr y, split_piece piece) {
        switch (piece) {
            case split_piece::high: piece_mul(out, x, y, half_hi); break;
            case split_piece::low: piece_mul(out, x, y, half_lo); break;
            case split_piece::z2: piece_mul(out, x, y, t2); break;
            case split_piece::z0: piece_mul(out, x, y, t0); break;
            case split_piece::z1: piece_mul(out, x, y, t1); break;
        }
    });
}

}  // namespace

void mul_by(mul_method method, mpz_ptr r, mpz_srcptr a, mpz_srcptr b, unsigned threads) {
    threads = std::max(1u, threads);
    if (mpz_size(a) < mpz_size(b)) std::swap(a, b);
    switch (method) {
        case mul_method::fft:
            if (mpz_size(b) >= fft_min_limbs) {
                fft_mul(r, a, b, threads);
                return;
            }
            break;
        case mul_method::karatsuba:
            parallel_mul(r, a, b, karatsuba_levels(threads));
            return;
        case mul_method::split:
            split_mul(r, a, b, threads);
            return;
        case mul_method::ntt:
            if (mpz_size(b) == 0) break;
            if (!ntt_available()) {
                mul_by(mul_method::fft, r, a, b, threads);
                return;
            }
            ntt_mpz_mul(r, a, b, threads);
            return;
        case mul_method::gmp:
            break;
    }
    gmp_mul(r, a, b);
}

void big_mul(mpz_ptr r, mpz_srcptr a, mpz_srcptr b, unsigned threads) {
    threads = std::max(1u, threads);
    mul_by(choose_mul(mpz_size(a), mpz_size(b), threads), r, a, b, threads);
}

namespace {

// v = a b mod (2^L - 1) for the L of ntt_wrapped_bits with at least min_bits, where a b
// would take the transform and the modulus makes it shorter; that L, or 0 (v untouched).
std::size_t wrapped_product(big_int& v, mpz_srcptr a, mpz_srcptr b, std::uint64_t min_bits, unsigned threads) {
    std::size_t na = mpz_size(a), nb = mpz_size(b);
    if (na == 0 || nb == 0 || choose_mul(na, nb, threads) != mul_method::ntt) return 0;
    if (na < nb) {
        std::swap(a, b);
        std::swap(na, nb);
    }
    const std::size_t L = ntt_wrapped_bits(na, nb, min_bits);
    if (L == 0) return 0;
    // The result and three limbs more, which the transform uses as room.
    const auto n = static_cast<mp_size_t>((L + 63) / 64);
    const std::size_t room = room_for_transform(ntt_wrapped_room(na, nb, min_bits), static_cast<std::size_t>(n) + 3);
    ntt_mul_wrapped(mpz_limbs_write(v.get(), static_cast<mp_size_t>(room)), mpz_limbs_read(a), na, mpz_limbs_read(b),
                    nb, min_bits, threads, room);
    mpz_limbs_finish(v.get(), n);
    if (room > static_cast<std::size_t>(n) + 3) mpz_realloc2(v.get(), static_cast<mp_bitcnt_t>(n) * GMP_NUMB_BITS);
    return L;
}

// x = from mod (2^L - 1), in [0, 2^L - 1), for from >= 0; from may be x.
void fold(big_int& x, mpz_srcptr from, std::uint64_t L, unsigned threads) {
    big_int hi;
    for (; mpz_sizeinbase(from, 2) > L; from = x.get()) {
        big_shift_down(hi.get(), from, L, threads);
        big_low_bits(x.get(), from, L, threads);
        big_add(x.get(), x.get(), hi.get(), threads);
    }
    if (from != x.get()) mpz_set(x.get(), from);
    if (mpz_scan0(x.get(), 0) == L) mpz_set_ui(x.get(), 0);
}

}  // namespace

void big_mul_window(mpz_ptr r, mpz_srcptr a, mpz_srcptr b, std::uint64_t lo, std::uint64_t hi, unsigned threads) {
    threads = std::max(1u, threads);
    if (mpz_sgn(a) == 0 || mpz_sgn(b) == 0) {
        mpz_set_ui(r, 0);
        return;
    }
    // Bits of the product above L come back at the bottom, below lo - 64, for L at
    // least the product's bits less lo - 64.
    const std::uint64_t total = mpz_sizeinbase(a, 2) + mpz_sizeinbase(b, 2);
    const std::uint64_t min_bits = std::max(hi, total > lo ? total - lo + 64 : 0);
    big_int v;
    const std::size_t L = lo >= 128 ? wrapped_product(v, a, b, min_bits, threads) : 0;
    // v = lo_part + hi_part modulo 2^L - 1, the high part below 2^(lo - 64): the bits
    // from lo up are the product's unless adding the high part carried into them, or
    // the sum passed the modulus. Either leaves bits lo - 64 .. lo all zero, and so
    // does a product that merely has them so (one in 2^64): the whole product then.
    if (L == 0 || mpz_scan1(v.get(), lo - 64) >= lo) big_mul(v.get(), a, b, threads);
    big_shift_down(r, v.get(), lo, threads);
    big_low_bits(r, r, hi - lo, threads);
}

void big_mul_offset(mpz_ptr delta, mpz_srcptr a, mpz_srcptr b, mpz_srcptr x, std::int64_t s, std::uint64_t bits,
                    unsigned threads) {
    threads = std::max(1u, threads);
    // Of a b only its residue modulo 2^L - 1 for an L two bits past the offset's: the
    // offset is the one number of its size with that residue less floor(x 2^s)'s.
    big_int v, t;
    const std::size_t L = wrapped_product(v, a, b, bits + 2, threads);
    if (s < 0) {
        big_shift_down(t.get(), x, static_cast<std::uint64_t>(-s), threads);
    } else if (L == 0) {
        big_shift_up(t.get(), x, static_cast<std::uint64_t>(s), threads);
    } else {
        // x 2^s is x's residue turned s places round the L bits: its top r bits come
        // round to the bottom, with no number of twice its length in between.
        fold(t, x, L, threads);
        if (const std::uint64_t r = static_cast<std::uint64_t>(s) % L; r != 0) {
            big_int round;
            big_shift_down(round.get(), t.get(), L - r, threads);
            big_low_bits(t.get(), t.get(), L - r, threads);
            big_shift_up(t.get(), t.get(), r, threads);
            big_add(t.get(), t.get(), round.get(), threads);
        }
    }
    if (L == 0) {
        big_mul(v.get(), a, b, threads);
        big_sub(delta, v.get(), t.get(), threads);
        return;
    }
    fold(t, t.get(), L, threads);
    // v - t modulo 2^L - 1, the representative of least magnitude: v - t lies within
    // the modulus of 0, and of the offset unless the residues wrapped round.
    big_sub(v.get(), v.get(), t.get(), threads);
    if (mpz_sizeinbase(v.get(), 2) >= L) {
        big_int m;
        mpz_setbit(m.get(), L);
        mpz_sub_ui(m.get(), m.get(), 1);
        (mpz_sgn(v.get()) < 0 ? big_add : big_sub)(v.get(), v.get(), m.get(), threads);
    }
    mpz_swap(delta, v.get());
}

// Runs whose numbers have at most this many bytes (about 1.4 10^7 places), and what
// each heap of theirs keeps free at its top. Given back at once, the memory of the
// transforms' smaller buffers came back as fresh pages, faulted in by all the
// transform's threads at once, which wait on one another for the page table: 10^7
// places on 15 CPUs with -r took 0.59 s against 0.67 s, 250 MB against 147 MB (without
// -r 0.45 s against 0.49 s), on 2 CPUs 1.72 s against 1.85 s; 1.4 10^7 places 0.83 s
// against 0.93 s. From 2 10^7 places on, where more of the buffers are big ones of
// their own, the runs were no faster, and the kept memory doubled the peak of a run
// without -r; at 10^8 places it took that of a -r run from 0.93 GB to 1.20 GB.
constexpr std::size_t small_run_bytes = std::size_t{6} << 20;
constexpr std::size_t small_run_trim = std::size_t{16} << 20;
// glibc's own.
constexpr std::size_t default_trim = std::size_t{128} << 10;

namespace {

// Whether the process runs under a limit on its address space.
bool address_space_limited() {
    rlimit as{};
    return getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY;
}

}  // namespace

void prepare_heap_for_a_run(std::size_t number_bytes) {
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(huge_request));
    // Under a limit on the address space, memory kept free in one heap may be what
    // another thread's lacks: the run that fitted before still fits.
    const bool keep = number_bytes <= small_run_bytes && !address_space_limited();
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(keep ? small_run_trim : default_trim));
}

void prepare_fft_products(std::size_t limbs) {
    // Where the transform is at hand, the FFT is not taken.
    if (limbs >= fft_min_limbs && !ntt_available()) (void)fft_pool();
}

void install_big_memory_functions() {
    // Under a limit on the address space, every thread's malloc arena reserves 64 MB
    // of it for good, and FLINT waits forever for a worker whose stack no longer fits:
    // a few arenas, which the trial of FLINT's workers makes before they start.
    if (address_space_limited()) mallopt(M_ARENA_MAX, 4);
    mp_set_memory_functions(gmp_alloc, gmp_realloc, gmp_free);
    __flint_set_memory_functions(flint_alloc, flint_zalloc, flint_realloc_, flint_free_);
}
