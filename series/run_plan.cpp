// run_plan -- the estimates, from the sizes of the numbers and of the transforms.
#include "series/run_plan.h"

#include <algorithm>

#include "bigint/big_memory.h"
#include "bigint/multiply.h"
#include "bigint/ntt.h"
#include "bigint/radix.h"
#include "base/limb.h"

namespace {

// Resident memory at the peak beyond the work buffers of the largest product, in
// results' sizes: the numbers that meet there, their products' results among them,
// the conversion's smaller powers where they are made beside the tree (about 0.05 of
// a result), the heap's slack and the buffers of smaller products that run beside.
// Every merge frees its halves' sums before P's product, the small products in flight
// share three quarters of the gate, the division gives its inputs up, makes q0 from y's
// halves and the remainder's top part the shortest, and the conversion's cuts read
// their fraction's low words in place, so that the peak falls at the root merge, the
// division's q0 and the tree's upper levels, all about alike.
// Set by bench/memory.py from the peaks measured at 10^8 to 2 10^9 places (fresh runs,
// plain and -r; from a state a third of the way, 10^8 and 10^9), the largest of them
// with a margin of a few percent (the peak moves by some 0.15 of a result from run to
// run, with the order the tree's merges end in); the fixed share with them, from 10^8
// places, where it is over a quarter of the peak. From a state the peak falls in the
// tree's top merges or the products t Q and P 5^(9 len) beside the root and the term
// (each some 0.76 of a result), the term converted before the tree and the products
// cut to a bound, the state's arrays set aside in their file (where they cannot be,
// they add two arrays); the division's operands stand for those after.
constexpr double fresh_numbers = 2.7;
constexpr double state_numbers = 2.85;
constexpr double powers_share = 0.05;
// The products of a run from a state are cut to pieces no larger than a fresh run's
// largest (series/split_run.cpp, big_mul_bounded), the division's operands to the
// result's size.
constexpr double state_product_scale = 1.0;
// What any run holds besides: the program, its libraries and small buffers.
constexpr std::uint64_t fixed_resident = std::uint64_t{96} << 20;
// Address space taken beyond the memory in use, under a limit on it: the program's
// mappings, the malloc arenas (four at most there, 64 MB each) and the threads'
// stacks. Measured at 10^6 places under a limit as the peak address space less the
// peak resident memory: 160 MB on one CPU, 268 on two, 292 on four, 357 on eight and
// 488 on fifteen.
constexpr std::uint64_t one_cpu_address = std::uint64_t{176} << 20;
constexpr std::uint64_t fixed_address = std::uint64_t{256} << 20;
constexpr std::uint64_t address_per_cpu = std::uint64_t{16} << 20;

}  // namespace

std::vector<run_plan> run_plans(std::size_t count, unsigned cpus, run_start start, std::uint64_t taken_up) {
    cpus = std::max(1u, cpus);
    // The result: the binary fraction of the places, and its half in GMP's 64-bit
    // words, the operands of the tree's top merge.
    const auto result = static_cast<double>(fraction_bits(count)) / 8;
    const std::size_t half_words = static_cast<std::size_t>(result / 16) + 1;
    const bool from_state = start == run_start::from_state || start == run_start::from_state_set_aside;
    const double scale = from_state ? state_product_scale : 1.0;
    const auto words = static_cast<std::size_t>(static_cast<double>(half_words) * scale);
    // Work buffers of the largest product, its second operand's in its result's room.
    const std::size_t buffers = ntt_mul_bytes(words, words, true);
    // The loop's arrays: a run from the start, made or read (whose zero blocks are
    // never copied into its arrays), writes its sum only; a later state holds both and
    // a new sum, mapped from the start, or, set aside, the new sum only until the end,
    // past the peak.
    const std::uint64_t array = std::uint64_t{count} * sizeof(limb);
    const std::uint64_t resident_arrays = array * (start == run_start::from_state ? 3 : 1);
    const std::uint64_t mapped_arrays = start == run_start::from_state           ? 3 * array
                                        : start == run_start::from_state_set_aside ? array
                                                                                   : 2 * array;
    const double numbers = from_state ? state_numbers : fresh_numbers;

    auto plan = [&](const char* name, unsigned threads, bool beside) {
        run_plan p;
        p.name = name;
        p.threads = threads;
        p.powers_beside_tree = beside;
        p.transform_limit = std::max<std::size_t>(buffers, 1);
        p.number_bytes = static_cast<std::size_t>(result);
        // The numbers reach about half a word of 64 bits for each limb of 10^9.
        p.operand_words = count / 2;
        const double held = (numbers - (beside || from_state ? 0 : powers_share)) * result;
        p.resident_bytes = static_cast<std::uint64_t>(held) + buffers + resident_arrays + fixed_resident + taken_up;
        p.address_bytes = p.resident_bytes + (mapped_arrays - resident_arrays) +
                          (threads == 1 ? one_cpu_address : fixed_address + address_per_cpu * threads);
        return p;
    };
    std::vector<run_plan> plans;
    plans.push_back(plan("fast", cpus, true));
    // The powers after the division (a run from a state needs them for its term first):
    // a little later, the peak the lower by them.
    plans.push_back(plan("lean", cpus, false));
    // On one CPU: far slower, but no other thread's stack or malloc arena takes
    // address space.
    if (cpus > 1) plans.push_back(plan("single", 1, false));
    return plans;
}

std::optional<run_plan> choose_run_plan(std::size_t count, unsigned cpus, run_start start, const memory_room& room,
                                        std::uint64_t taken_up) {
    for (const run_plan& p : run_plans(count, cpus, start, taken_up))
        if (p.fits(room)) return p;
    return std::nullopt;
}

void apply_run_plan(const run_plan& plan) {
    prepare_heap_for_a_run(plan.number_bytes);
    limit_transforms(plan.transform_limit, plan.threads);
    prepare_fft_products(plan.operand_words);
}
