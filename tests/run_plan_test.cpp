// The run plan: what limits are read, and the plan taken for the room there is, at the
// plan's level and as the program meets a limit on its address space.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/cpus.h"
#include "platform/memory_room.h"
#include "base/limb.h"
#include "series/run_plan.h"
#include "tests/support/child_process.h"
#include "tests/support/fixtures.h"

namespace {

// Checks the choice of a plan from the bottom up. Kernel texts are parsed into byte limits first,
// then run_plans lists the plans for a size, a CPU count and a kind of start, and choose_run_plan
// picks from them for a given room. The last two tests run the program as a child under an address
// space limit. They derive that limit from run_plans with usable_cpus(), so they count on the
// child arriving at the same plans.
TEST(memory_room, limits_read_from_the_kernel_texts) {
    EXPECT_EQ(mem_available_of("MemTotal:       24000000 kB\nMemFree:  100 kB\nMemAvailable:   20441692 kB\n"),
              std::uint64_t{20441692} * 1024);
    // A text without the entry, or with one that is not a number, counts as no limit, so an
    // unreadable figure does not stop a run.
    EXPECT_EQ(mem_available_of("MemTotal: 1 kB\n"), UINT64_MAX);
    EXPECT_EQ(mem_available_of("MemAvailable: lots\n"), UINT64_MAX);
    struct {
        const char* text;
        std::uint64_t limit;
    } const cases[] = {
        {"max\n", UINT64_MAX}, {"8589934592\n", 8589934592u}, {"", UINT64_MAX}, {"-1\n", UINT64_MAX}};
    for (const auto& c : cases) EXPECT_EQ(cgroup_limit_of(c.text), c.limit) << c.text;
}

TEST(run_plan, each_plan_is_leaner_than_the_one_before_and_the_first_that_fits_is_taken) {
    for (const std::uint32_t digits : {1000000u, 100000000u, 1000000000u, 4294967287u}) {
        for (const unsigned cpus : {1u, 2u, 15u}) {
            for (const run_start start : {run_start::fresh, run_start::resumed_start, run_start::from_state,
                                          run_start::from_state_set_aside}) {
                const std::size_t count = static_cast<std::size_t>(limb_count(digits));
                const std::vector<run_plan> plans = run_plans(count, cpus, start);
                const std::string where = std::to_string(digits) + " places on " + std::to_string(cpus);
                // Two plans at least, since the checks below compare neighbours and the first with
                // the last.
                ASSERT_GE(plans.size(), 2u) << where;
                EXPECT_EQ(plans.front().threads, cpus) << where;
                for (std::size_t i = 1; i < plans.size(); ++i) {
                    // Neighbours may tie in one of the two measures, but neither may grow along
                    // the list.
                    EXPECT_LE(plans[i].resident_bytes, plans[i - 1].resident_bytes) << where;
                    EXPECT_LE(plans[i].address_bytes, plans[i - 1].address_bytes) << where;
                }
                // The arrays alone, and the largest product's buffers, are a floor.
                EXPECT_GT(plans.back().resident_bytes, 4 * count) << where;
                // A default room rules nothing out, so the first plan is taken.
                EXPECT_EQ(choose_run_plan(count, cpus, start, memory_room{})->name, plans.front().name);
                // A room of exactly a plan's size must admit a plan. An earlier one of equal size
                // may be chosen, so sizes are compared and not names.
                for (const run_plan& p : plans) {
                    const auto chosen =
                        choose_run_plan(count, cpus, start, memory_room{p.resident_bytes, p.address_bytes});
                    ASSERT_TRUE(chosen) << where;
                    EXPECT_LE(chosen->address_bytes, p.address_bytes) << where;
                    EXPECT_LE(chosen->resident_bytes, p.resident_bytes) << where;
                }
                const run_plan& last = plans.back();
                // One byte too few in either measure, with the other unlimited, refuses even the
                // last plan.
                EXPECT_FALSE(choose_run_plan(count, cpus, start, memory_room{last.resident_bytes - 1, UINT64_MAX}));
                EXPECT_FALSE(choose_run_plan(count, cpus, start, memory_room{UINT64_MAX, last.address_bytes - 1}));
            }
        }
    }
}

// The program under a limit on its address space.
child_result run_under_limit(std::uint64_t limit, std::vector<std::string> args) {
    child_launch launch;
    launch.args = std::move(args);
    // Runs between fork and exec: the limit survives the exec and binds the program, while the
    // test process keeps its own.
    launch.in_child = [limit] {
        rlimit lim{limit, limit};
        setrlimit(RLIMIT_AS, &lim);
    };
    return run_child(launch);
}

TEST(run_plan, a_limit_the_fast_plan_passes_is_met_by_a_leaner_one) {
#if defined(DIGIT_CHURN_SANITIZED)
    GTEST_SKIP() << "the sanitizers need more address space than the plans count";
#endif
    const std::uint32_t digits = 1000000;
    const std::vector<run_plan> plans = run_plans(static_cast<std::size_t>(limb_count(digits)), usable_cpus(),
                                                  run_start::fresh);
    // Between the fast plan's address space and the leanest plan's.
    const std::uint64_t limit = (plans.front().address_bytes + plans.back().address_bytes) / 2;
    // If the first and last plan needed the same space, the midpoint would equal both and the run
    // would prove nothing about leaner plans.
    ASSERT_LT(limit, plans.front().address_bytes);
    temp_folder dir;
    const child_result r = run_under_limit(
        limit, {"-d", std::to_string(digits), "-r", dir.path("run.sav"), "-f", "raw", "-e", "no"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Compared inside EXPECT_TRUE so that a mismatch prints the size and not a million digits.
    EXPECT_TRUE(r.out == e_digits(digits) + "\n") << r.out.size() << " bytes";
}

TEST(run_plan, a_limit_no_plan_fits_ends_the_run_before_it_computes) {
#if defined(DIGIT_CHURN_SANITIZED)
    GTEST_SKIP() << "the sanitizers need more address space than the plans count";
#endif
    const std::uint32_t digits = 4000000;
    const std::vector<run_plan> plans = run_plans(static_cast<std::size_t>(limb_count(digits)), usable_cpus(),
                                                  run_start::fresh);
    temp_folder dir;
    // The limit lies 1 MiB under the address space of the last plan, so no plan in the list fits.
    const child_result r =
        run_under_limit(plans.back().address_bytes - (std::uint64_t{1} << 20),
                        {"-d", std::to_string(digits), "-r", dir.path("run.sav"), "-o", dir.path("e.txt")});
    EXPECT_EQ(r.status, 1);
    // The whole of standard error is compared, so a progress text before the message would fail
    // here.
    EXPECT_EQ(r.err, sjis("メモリの確保に失敗しました。\n"));
    EXPECT_EQ(r.out, "");
    // Neither file may exist, which shows that the refusal comes before the suspend file or the
    // result file is created.
    EXPECT_FALSE(file_exists(dir.path("run.sav")));
    EXPECT_FALSE(file_exists(dir.path("e.txt")));
}

}  // namespace
