// run_program -- the whole run, from the command line to the result.
#pragma once

#include "series/run_status.h"

[[nodiscard]] run_status run_program(int argc, const char* const* argv);
