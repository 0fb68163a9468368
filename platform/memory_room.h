// memory_room -- how much memory this process may still take: what the machine has
// free, and the limits set on the process and on its control group.
#pragma once

#include <cstdint>
#include <string_view>

struct memory_room {
    // Resident bytes: the least of MemAvailable and what the control group's limit
    // leaves (cgroup v2 memory.max less memory.current, or v1's limit less its usage).
    std::uint64_t resident = UINT64_MAX;
    // Address space, all of it, the program's own mappings among it: the least of
    // RLIMIT_AS and RLIMIT_DATA.
    std::uint64_t address_space = UINT64_MAX;
};

// The room now. Whatever cannot be read counts as no limit.
[[nodiscard]] memory_room read_memory_room();

// The MemAvailable line of /proc/meminfo's text, in bytes; UINT64_MAX without one.
[[nodiscard]] std::uint64_t mem_available_of(std::string_view meminfo);

// The limit a control group's memory file states ("max" or a byte count, as v2's
// memory.max and v1's memory.limit_in_bytes give it); UINT64_MAX for none or for text
// that is not a count.
[[nodiscard]] std::uint64_t cgroup_limit_of(std::string_view text);
