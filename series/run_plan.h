// run_plan -- the memory a run will take, worked out before it starts, and the plan
// that keeps it within what the process may use.
//
// A run's peak comes where the largest numbers meet the largest products: the tree's
// top merges, the long division and the first cuts of the conversion, each holding a
// few numbers of the result's size (`result_bytes`) and the work buffers of a product
// of that size. The transforms in flight are held to those of one such product, each
// let in on the CPUs the others leave idle, which costs no time against letting them
// all in at once (bench/results/memory.txt). The plans below differ in what else is
// held at the peak.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/memory_room.h"

// Where the run starts: the loop's start, made afresh or read from a suspend file (with
// or without a checkpoint of a run from it), or a state of the loop at a later k read
// from a suspend file. A later state's arrays take memory from the start, and to the end
// where the run holds them (its fastest plan fits so) or no copy of them could be made
// beside the suspend file; where one was, they are set aside in it once the term is in
// binary (set_aside).
enum class run_start : std::uint8_t { fresh, resumed_start, from_state, from_state_set_aside };

struct run_plan {
    const char* name = "";
    unsigned threads = 1;
    // The conversion's smaller powers of ten made beside the tree, where they are held
    // through the division (the four largest wait for its end in every plan), rather
    // than after it.
    bool powers_beside_tree = true;
    // Work buffers of the transforms in flight at once, in bytes.
    std::size_t transform_limit = SIZE_MAX;
    // The bytes of the run's largest numbers, which the heap's policy follows, and the
    // words of the tree's top operands, which decide whether FLINT's workers start.
    std::size_t number_bytes = 0;
    std::size_t operand_words = 0;
    // Estimated peaks of the whole process: resident memory and address space.
    std::uint64_t resident_bytes = 0;
    std::uint64_t address_bytes = 0;

    [[nodiscard]] bool fits(const memory_room& room) const {
        return resident_bytes <= room.resident && address_bytes <= room.address_space;
    }
};

// The plans for `count` limbs on `cpus` CPUs, fastest first, each leaner than the one
// before in resident memory or in address space.
// `taken_up`: the bytes of the numbers a checkpoint read holds, held until the run
// reaches them.
[[nodiscard]] std::vector<run_plan> run_plans(std::size_t count, unsigned cpus, run_start start,
                                              std::uint64_t taken_up = 0);

// The fastest plan that fits the room, or none.
[[nodiscard]] std::optional<run_plan> choose_run_plan(std::size_t count, unsigned cpus, run_start start,
                                                      const memory_room& room, std::uint64_t taken_up = 0);

// Makes the products and the heap keep to the plan: the transforms' limit
// (limit_transforms), the heap's policy (prepare_heap_for_a_run) and FLINT's workers
// where they will serve (prepare_fft_products).
void apply_run_plan(const run_plan& plan);
