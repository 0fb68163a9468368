// run_series -- the summation loop: sum += term, term /= ++k, until the term is zero.
#pragma once

#include "app/options.h"
#include "series/run_status.h"
#include "series/series_state.h"

// Runs the passes from the state's term until it is zero, with the progress bar over
// the term's leading limb, the run clock, and the interrupt poll after every pass.
// Returns run_status::ok on completion (k is then the last divisor) and
// run_status::suspended when the q key saved the state.
[[nodiscard]] run_status run_series(series_state& state, const run_options& options);
