// straight_run -- the whole computation on the straight kernels, for comparison with
// digit_churn: straight_run DIGITS FILE writes the places in the raw layout to FILE.
#include <cstdio>
#include <cstdlib>

#include "app/options.h"
#include "output/result_writer.h"
#include "series/add_term.h"
#include "series/divide_term.h"
#include "series/series_state.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: straight_run DIGITS FILE\n");
        return 2;
    }
    run_options o;
    o.digits = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10));
    o.format = 2;
    o.lead = 0;
    o.output_path = argv[2];
    series_state s;
    if (!allocate_limbs(s, limb_count(o.digits))) return 1;
    set_fresh_start(s);
    do {
        add_term(s.sum_limbs(), s.term_limbs(), s.lead_index);
        ++s.k;
        s.lead_index = divide_term(s.term_limbs(), s.k, s.lead_index);
    } while (s.lead_index < s.count);
    std::fprintf(stderr, "k %u\n", s.k);
    return write_result(o, s) == run_status::ok ? 0 : 1;
}
