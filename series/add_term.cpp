// add_term -- fixed-point addition of the term into the sum.
#include "series/add_term.h"

#include "base/checks.h"

// Adds two fixed-point fractions from the last limb to the first: {0, 999999999} plus {0, 1} with
// lead_index 1 stores 0, carries 1 and ends as {1, 0}.
void add_term(std::span<limb> sum, std::span<const limb> term, std::int32_t lead_index) {
    DC_ASSERT(sum.size() == term.size());
    DC_ASSERT(lead_index >= 0);
    limb carry = 0;
    for (std::int64_t i = static_cast<std::int64_t>(sum.size()) - 1; i >= 0; --i) {
        DC_ASSERT(sum[i] < limb_base && term[i] < limb_base);
        limb v = sum[i] + term[i] + carry;
        carry = v >= limb_base ? 1 : 0;
        sum[i] = v - carry * limb_base;
        if (carry == 0 && i <= lead_index) break;
    }
}
