// limb_count -- limbs needed for a count of decimal places.
#include "base/checks.h"
#include "base/limb.h"

std::int32_t limb_count(std::uint32_t digits) {
    DC_ASSERT(digits <= max_digits);
    return static_cast<std::int32_t>((digits + 8u) / digits_per_limb) + guard_limbs;
}
