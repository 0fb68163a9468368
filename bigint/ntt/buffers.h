// ntt/buffers -- the transforms' work memory: the cache of buffers that ended products
// keep for the next ones, and the gate that bounds the buffers of transforms in flight.
//
//  * A buffer of a huge page or more is huge-page aligned and rounded up to whole huge
//    pages, so that the strided column accesses do not thrash the TLB. When its product
//    ends it is kept, not freed, for the next product of about the same length: a fresh
//    buffer is zeroed by the kernel as it is first touched, a cost that a big run would
//    otherwise pay in every product (the README gives the figure).
//  * What is kept is given back as soon as memory is asked for elsewhere
//    (release_kept_buffers) or a product needs buffers of another length, so that it is
//    seldom held beside memory in use; and all of it before a new buffer is refused.
//  * A buffer below a huge page is a plain heap block, neither rounded up nor kept: the
//    tree runs many small products at once, and pages of their own for each held a tenth
//    of a 10^7-place run's memory.
//  * Transforms in flight hold at most the limit set by limit_transforms between them
//    (gate_pass), and products of at most an eighth of it three quarters of it while the
//    tree narrows them (narrow_small_transforms); with no limit set every product goes in
//    at once on its own threads.
//
// This code keeps the default target: it runs on every CPU, AVX2 or not.
#pragma once

#include <cstddef>
#include <memory>

namespace ntt {

// The huge page: buffers from this size on are aligned to it, rounded up to it and kept.
constexpr std::size_t buffer_align = std::size_t(1) << 21;

// The bytes a buffer of `bytes` takes: whole huge pages from one huge page on.
constexpr std::size_t buffer_bytes(std::size_t bytes) {
    return bytes < buffer_align ? bytes : (bytes + buffer_align - 1) & ~(buffer_align - 1);
}

// Gives a buffer back: to the heap below a huge page, else to the kept buffers.
struct buffer_return {
    std::size_t bytes = 0;
    void operator()(double* p) const;
};
using work_buffer = std::unique_ptr<double[], buffer_return>;

// Room for n doubles, uninitialised, 64-byte aligned, huge-page aligned from a huge page
// on; a kept buffer where one fits. Throws std::bad_alloc.
[[nodiscard]] work_buffer alloc_doubles(std::size_t n);

// A product's place in the gate for as long as it is in scope: the constructor waits
// until the transforms in flight leave room for `bytes` of work buffers (or none is in
// flight), and lets the product use the CPUs the others leave idle, at least `threads`.
class gate_pass {
public:
    gate_pass(std::size_t bytes, unsigned threads);
    ~gate_pass();
    gate_pass(const gate_pass&) = delete;
    gate_pass& operator=(const gate_pass&) = delete;
    // The threads the product may use.
    unsigned threads() const { return threads_; }

private:
    std::size_t bytes_;
    unsigned threads_;
};

}  // namespace ntt
