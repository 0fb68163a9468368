// cpus -- the CPUs this process may run on.
#pragma once

// The CPUs of the process's affinity mask (sched_getaffinity); where that cannot be
// read, the machine's hardware threads; at least 1.
[[nodiscard]] unsigned usable_cpus();
