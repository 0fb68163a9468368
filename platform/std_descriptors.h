// std_descriptors -- what the standard descriptors are connected to.
#pragma once

// True when standard output and standard error are the same terminal, so that what
// is written to either shows on the same screen.
[[nodiscard]] bool output_shares_error_terminal();
