// ntt/buffers -- the kept buffers and the transform gate; see buffers.h for what they
// promise. Both are process-wide and never destroyed: a job left to end by itself may
// still multiply while the program exits.
#include "bigint/ntt/buffers.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

#include "bigint/ntt.h"
#include "bigint/tuning.h"

namespace ntt {
namespace {

// Buffers of products that have ended, kept for the next product of the same length.
class kept_buffers {
public:
    // A kept buffer of at least `bytes` and at most bytes / take_slack_div more, the
    // smallest such, or null; `bytes` becomes its size.
    double* take(std::size_t& bytes) {
        std::lock_guard lock(m_);
        std::size_t best = kept_.size();
        for (std::size_t i = 0; i < kept_.size(); ++i)
            if (kept_[i].bytes >= bytes && kept_[i].bytes - bytes <= bytes / take_slack_div &&
                (best == kept_.size() || kept_[i].bytes < kept_[best].bytes))
                best = i;
        if (best == kept_.size())
            return nullptr;
        double* p = kept_[best].p;
        bytes = kept_[best].bytes;
        total_.fetch_sub(bytes, std::memory_order_relaxed);
        kept_[best] = kept_.back();
        kept_.pop_back();
        return p;
    }
    void keep(double* p, std::size_t bytes) {
        std::lock_guard lock(m_);
        try {
            kept_.push_back({p, bytes});
        } catch (const std::bad_alloc&) {
            ::operator delete[](p, std::align_val_t(buffer_align));
            return;
        }
        total_.fetch_add(bytes, std::memory_order_relaxed);
    }
    // Frees kept buffers until at least `bytes` are given back, or none is left.
    void release(std::size_t bytes) {
        if (total_.load(std::memory_order_relaxed) == 0)
            return;
        std::lock_guard lock(m_);
        std::size_t freed = 0, n = 0;
        for (; n < kept_.size() && freed < bytes; ++n) {
            freed += kept_[n].bytes;
            ::operator delete[](kept_[n].p, std::align_val_t(buffer_align));
        }
        kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(n));
        total_.fetch_sub(freed, std::memory_order_relaxed);
    }

private:
    struct entry {
        double* p;
        std::size_t bytes;
    };
    std::mutex m_;
    std::vector<entry> kept_;
    std::atomic<std::size_t> total_{0};
};

kept_buffers& kept() {
    static kept_buffers& k = *new kept_buffers;
    return k;
}

// The alignment of the heap blocks below a huge page: one cache line.
constexpr std::size_t small_align = 64;

// Transforms in flight hold at most `limit` bytes of work buffers between them: one that
// would pass it waits until enough of the others have ended, and one larger than the
// limit runs alone. A product let in takes the CPUs the others in flight leave idle, at
// least the threads its caller gave it, so that those that wait cost no CPU time.
class transform_gate {
public:
    void set(std::size_t limit, unsigned cpus) {
        std::lock_guard lock(m_);
        limit_ = limit;
        cpus_ = cpus;
    }
    // Waits for room for `bytes`; the threads the product may use.
    unsigned enter(std::size_t bytes, unsigned threads) {
        std::unique_lock lock(m_);
        if (limit_ == SIZE_MAX) return threads;
        // While narrowed, the small products, the tree's from about its fourth level
        // down, share three quarters of the limit: many of them run at once there, each
        // with its result's room and its merge's new Q beside its buffers, and at the
        // whole limit those levels held more than the root merge does. The larger ones
        // keep the whole, so that the top levels' few products still run side by side
        // (at three quarters the two of the second level ran one at a time, half the
        // CPUs idle); and so do all after the tree, where the conversion's many cuts
        // hold far less beside them and lost time at three quarters.
        const std::size_t room = narrow_ && bytes <= limit_ / small_share_div ? limit_ / 4 * 3 : limit_;
        changed_.wait(lock, [&] { return in_flight_ == 0 || in_flight_ + bytes <= room; });
        in_flight_ += bytes;
        const unsigned take = std::max(threads, cpus_ > busy_ ? cpus_ - busy_ : 1u);
        busy_ += take;
        return take;
    }
    void narrow(bool on) {
        {
            std::lock_guard lock(m_);
            narrow_ = on;
        }
        changed_.notify_all();
    }
    void leave(std::size_t bytes, unsigned threads) {
        {
            std::lock_guard lock(m_);
            if (limit_ == SIZE_MAX && in_flight_ == 0) return;
            in_flight_ -= std::min(in_flight_, bytes);
            busy_ -= std::min(busy_, threads);
        }
        changed_.notify_all();
    }

private:
    // A product of at most this part of the limit is a small one (see enter).
    static constexpr std::size_t small_share_div = 8;
    std::mutex m_;
    std::condition_variable changed_;
    std::size_t limit_ = SIZE_MAX, in_flight_ = 0;
    bool narrow_ = false;
    unsigned cpus_ = 1, busy_ = 0;
};

transform_gate& gate() {
    static transform_gate& g = *new transform_gate;
    return g;
}

}  // namespace

void buffer_return::operator()(double* p) const {
    if (bytes < buffer_align)
        ::operator delete[](p, std::align_val_t(small_align));
    else
        kept().keep(p, bytes);
}

work_buffer alloc_doubles(std::size_t n) {
    if (n * sizeof(double) < buffer_align) {
        const std::size_t bytes = (n * sizeof(double) + small_align - 1) & ~(small_align - 1);
        return work_buffer(static_cast<double*>(::operator new[](bytes, std::align_val_t(small_align))),
                           buffer_return{bytes});
    }
    std::size_t bytes = buffer_bytes(n * sizeof(double));
    if (double* p = kept().take(bytes))
        return work_buffer(p, buffer_return{bytes});
    kept().release(bytes);
    void* p;
    try {
        p = ::operator new[](bytes, std::align_val_t(buffer_align));
    } catch (const std::bad_alloc&) {
        kept().release(SIZE_MAX);
        p = ::operator new[](bytes, std::align_val_t(buffer_align));
    }
    madvise(p, bytes, MADV_HUGEPAGE);
    return work_buffer(static_cast<double*>(p), buffer_return{bytes});
}

gate_pass::gate_pass(std::size_t bytes, unsigned threads)
    : bytes_(bytes), threads_(gate().enter(bytes, threads)) {}

gate_pass::~gate_pass() { gate().leave(bytes_, threads_); }

}  // namespace ntt

void release_kept_buffers(std::size_t bytes) { ntt::kept().release(bytes); }

void limit_transforms(std::size_t bytes, unsigned cpus) { ntt::gate().set(bytes, std::max(1u, cpus)); }

void narrow_small_transforms(bool narrow) { ntt::gate().narrow(narrow); }
