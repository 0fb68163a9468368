// work_meter -- how far a computation has got, for the bar.
//
// Every engine counts its work in one unit: a product making n bits is mul_work(n),
// about what it costs, and a piece of work that is not a product (a division, a
// conversion) is weighed in products of its size. A run sets its total before it
// starts and each piece adds to done as it ends; the bar shows done / total, and how
// that maps to marks is the bar's business, not the engines'.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>

// The work of a product making `bits` bits.
[[nodiscard]] inline double mul_work(double bits) { return bits * std::log2(bits + 2); }

// A run's work: done so far, of total.
struct work_count {
    std::atomic<std::uint64_t> done{0};
    std::atomic<std::uint64_t> total{0};

    // Done raised to at least `units`: where a piece's parts added less than its
    // share, the bar still stands where the piece ends.
    void reach(std::uint64_t units) {
        std::uint64_t d = done.load(std::memory_order_relaxed);
        while (d < units && !done.compare_exchange_weak(d, units, std::memory_order_relaxed)) {
        }
    }
};

// What one piece of work adds to a count: add(x) adds x times the meter's scale, so a
// piece may count its parts as shares of its own size. Without a count, nothing.
class work_meter {
public:
    work_meter() = default;
    explicit work_meter(work_count* count, double scale = 1) : count_(count), scale_(scale) {}

    void add(double units) const {
        if (count_)
            count_->done.fetch_add(static_cast<std::uint64_t>(units * scale_), std::memory_order_relaxed);
    }
    // The meter of a part of this piece, `part` of its scale.
    [[nodiscard]] work_meter share(double part) const { return work_meter(count_, scale_ * part); }
    [[nodiscard]] work_count* count() const { return count_; }

private:
    work_count* count_ = nullptr;
    double scale_ = 1;
};
