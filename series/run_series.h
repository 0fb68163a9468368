// run_series -- the summation loop: sum += term, term /= ++k, until the term is zero,
// in steps that each end on the loop's exact state, so that it can be suspended.
#pragma once

#include <string>

#include "series/run_status.h"
#include "series/series_state.h"
#include "series/suspend_file.h"

// Runs the passes from the state's term until it is zero, with the progress bar over
// the term's leading limb, the run clock, and the interrupt key (and SIGHUP and SIGTERM)
// looked at between steps and while they run. With a suspend path, q saves the loop's
// state after the last step that ended there, with `settings`; a long last step, whose
// state is never saved, is estimated, and a q after it is not read. Returns
// run_status::ok on completion (the state holds the loop's final sum in the places
// `settings` has written, a zero term and the last divisor),
// run_status::suspended once the state was saved, run_status::no_memory when memory ran
// out (the message written).
[[nodiscard]] run_status run_series(series_state& state, const saved_settings& settings,
                                    const std::string* suspend_path);
