// divide_term -- fixed-point division of the term by a 32-bit divisor.
#include "series/divide_term.h"

#include "base/checks.h"

// Long division in base 10^9, most significant limb first, each remainder carried into the next
// limb.
std::int32_t divide_term(std::span<limb> term, std::uint32_t divisor, std::int32_t lead_index) {
    DC_ASSERT(divisor != 0);
    DC_ASSERT(lead_index >= 0);
    const auto count = static_cast<std::int32_t>(term.size());
    if (lead_index >= count) return count;
    std::uint64_t rem = 0;
    std::int32_t first = count;
    for (std::int32_t i = lead_index; i < count; ++i) {
        DC_ASSERT(term[i] < limb_base);
        // Limbs 1, 0 by 7: 1 gives quotient 0, remainder 1; then 10^9 gives 142857142, remainder
        // 6.
        std::uint64_t d = rem * limb_base + term[i];
        std::uint64_t q = d / divisor;
        rem = d % divisor;
        term[i] = static_cast<limb>(q);
        // count doubles as "none found yet", so later limbs leave first alone.
        if (q != 0 && first == count) first = i;
    }
    return first;
}
