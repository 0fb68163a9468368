// run_program -- the whole run, from the command line to the result.
#pragma once

#include "base/run_status.h"

[[nodiscard]] run_status run_program(int argc, const char* const* argv);
