// big_memory -- the memory functions of GMP and FLINT, the heap's settings, the reserve.
//
// FLINT aborts on a failed allocation, and an exception cannot leave one of its workers,
// nor its caller while workers run. Its allocations, as measured on FLINT 2.9: the
// caller first takes the two transform buffers (several times the operands' size),
// before any worker is asked for; after that, the caller and the workers take pieces of
// at most tens of kilobytes. So a big request on the caller throws std::bad_alloc, and a
// small one that fails inside FLINT, or one of GMP's made by FLINT's workers, is served
// from a reserve taken before the first FFT; the product then finishes, and throws
// (bigint/flint_fft.cpp asks allocation_reserve_drawn before and after).
//
// A block of ours (huge pages) is never smaller than huge_request bytes, so that a free
// that names a smaller size is always malloc's.
#include "bigint/big_memory.h"

#include "bigint/ntt.h"
#include "bigint/tuning.h"

#include <flint/flint.h>
#include <flint/thread_pool.h>
#include <gmp.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

namespace {

// The heap's thresholds are in bigint/tuning.h. Given back at once, the memory of the
// transforms' smaller buffers comes back as fresh pages, faulted in by all the
// transform's threads at once, which wait on one another for the page table; so a small
// run keeps some free at each heap's top.
constexpr std::size_t huge_page = std::size_t{2} << 20;
// glibc's own trim threshold.
constexpr std::size_t default_trim = std::size_t{128} << 10;

// Requests at least this big on the thread that called FLINT throw: FLINT makes them
// before it asks for workers. Smaller ones may come while its workers run. Not a
// trade-off: FLINT's pieces stay far below it.
constexpr std::size_t big_request = std::size_t{1} << 20;

// Reserve bytes per usable CPU: FLINT's pieces are ~15 kB at 10^7 words, ~55 kB at
// 5 * 10^7, and a CPU may run a caller and a worker. More only holds memory no run uses.
constexpr std::size_t spare_per_cpu = std::size_t{1} << 20;

// ---- the reserve for allocations that cannot throw ----------------------------------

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

// ---- big numbers on huge pages ---------------------------------------------------------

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

// ---- the memory functions ----------------------------------------------------------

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

// Whether the process runs under a limit on its address space.
bool address_space_limited() {
    rlimit as{};
    return getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY;
}

}  // namespace

std::size_t room_for_transform(std::size_t room, std::size_t words) {
    return room * sizeof(mp_limb_t) >= huge_request ? room : words;
}

void take_allocation_reserve(unsigned cpus) { spare.take(spare_per_cpu * cpus); }

bool allocation_reserve_drawn() { return spare.drawn(); }

void set_flint_caller(bool inside) { in_fft = inside; }

void prepare_heap_for_a_run(std::size_t number_bytes) {
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(huge_request));
    // Under a limit on the address space, memory kept free in one heap may be what
    // another thread's lacks: the run that fitted before still fits.
    const bool keep = number_bytes <= small_run_bytes && !address_space_limited();
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(keep ? small_run_trim : default_trim));
}

void install_big_memory_functions() {
    // Under a limit on the address space, every thread's malloc arena reserves 64 MB
    // of it for good, and FLINT waits forever for a worker whose stack no longer fits:
    // a few arenas, which the trial of FLINT's workers makes before they start.
    if (address_space_limited()) mallopt(M_ARENA_MAX, 4);
    mp_set_memory_functions(gmp_alloc, gmp_realloc, gmp_free);
    __flint_set_memory_functions(flint_alloc, flint_zalloc, flint_realloc_, flint_free_);
}
