// run_plans -- the plans a run of these places would choose among, with their estimated
// peaks, for bench/memory.py to hold against the peaks measured.
//
//   run_plans [--cpus N] [--start] [--state] DIGITS...
//
// --start: the loop's start read from a suspend file; --state: a later state read, its
// arrays set aside; --held-state: one whose arrays could not be set aside.
//
// One line a plan, fastest first:
//   plan digits=1000000000 start=fresh name=fast threads=15 resident=... address=...
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/cpus.h"
#include "base/limb.h"
#include "series/run_plan.h"

int main(int argc, char** argv) {
    unsigned cpus = usable_cpus();
    run_start start = run_start::fresh;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--cpus") == 0 && i + 1 < argc) {
            cpus = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else if (std::strcmp(argv[i], "--state") == 0) {
            start = run_start::from_state_set_aside;
        } else if (std::strcmp(argv[i], "--held-state") == 0) {
            start = run_start::from_state;
        } else if (std::strcmp(argv[i], "--start") == 0) {
            start = run_start::resumed_start;
        } else {
            const auto digits = static_cast<std::uint32_t>(std::strtoul(argv[i], nullptr, 10));
            const auto count = static_cast<std::size_t>(limb_count(digits));
            for (const run_plan& p : run_plans(count, cpus, start))
                std::printf("plan digits=%u start=%s name=%s threads=%u resident=%llu address=%llu\n", digits,
                            start == run_start::fresh           ? "fresh"
                            : start == run_start::resumed_start ? "start"
                            : start == run_start::from_state    ? "held-state"
                                                                : "state",
                            p.name, p.threads,
                            static_cast<unsigned long long>(p.resident_bytes),
                            static_cast<unsigned long long>(p.address_bytes));
        }
    }
}
