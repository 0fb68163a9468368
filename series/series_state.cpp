// series_state -- allocation and the fresh start values.
#include "series/series_state.h"

#include "base/checks.h"

bool allocate_limbs(series_state& state, std::int32_t count) {
    DC_ASSERT(count > 0);
    auto n = static_cast<std::size_t>(count);
    // calloc leaves the zero pages untouched until the loop reaches them.
    limb_array sum(static_cast<limb*>(std::calloc(n, sizeof(limb))));
    limb_array term(static_cast<limb*>(std::calloc(n, sizeof(limb))));
    if (!sum || !term) return false;
    // Nothing in the state has changed before this point, so a failed request leaves it as it was.
    state.count = count;
    state.sum = std::move(sum);
    state.term = std::move(term);
    return true;
}

// count stays set, so restart_limbs can still size new arrays after this.
void release_limbs(series_state& state) {
    state.sum.reset();
    state.term.reset();
}

bool restart_limbs(series_state& state) {
    series_state renewed;
    // The old arrays are still held here, so both pairs exist until the moves below.
    if (!allocate_limbs(renewed, state.count)) return false;
    state.sum = std::move(renewed.sum);
    state.term = std::move(renewed.term);
    // 1/2 in base 10^9 is 500000000 in the first limb and zeros after it, so one store completes
    // the term.
    state.term[0] = limb_base / 2;
    state.k = 2;
    state.lead_index = 0;
    return true;
}

void set_fresh_start(series_state& state) {
    DC_ASSERT(state.sum && state.term && state.count > 0);
    state.term[0] = limb_base / 2;
    state.k = 2;
    state.lead_index = 0;
    state.elapsed_ms = 0;
}

// Elapsed time and lead_index are not compared, so a restarted state counts as fresh too.
bool is_fresh_start(const series_state& state) {
    if (state.k != 2 || state.term[0] != limb_base / 2 || state.sum[0] != 0) return false;
    for (std::int32_t i = 1; i < state.count; ++i)
        if (state.sum[i] != 0 || state.term[i] != 0) return false;
    return true;
}
