// write_usage -- the eight-line usage text.
#include "app/options.h"
#include "output/console.h"

// Writes the lines in the order listed, with one write_console call for each.
void write_usage() {
    for (text t : {text::usage_1, text::usage_2, text::usage_3, text::usage_4, text::usage_5,
                   text::usage_6, text::usage_7, text::usage_8})
        write_console(t);
}
