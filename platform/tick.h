// tick -- the free-running millisecond counter.
#pragma once

#include <cstdint>

// Milliseconds of the monotonic clock, as an unsigned 32-bit count that wraps.
[[nodiscard]] std::uint32_t tick_ms();
