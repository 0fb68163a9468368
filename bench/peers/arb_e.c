/* arb_e -- e to N decimal places with Arb: arb_e N FILE writes the places after "2.". */
#include <arb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    long n = atol(argv[1]);
    slong bits = (slong)(n * 3.3219280948873623) + 64;
    arb_t x;
    arb_init(x);
    arb_const_e(x, bits);
    char* s = arb_get_str(x, n + 20, ARB_STR_NO_RADIUS);
    FILE* f = fopen(argv[2], "w");
    if (!f || strncmp(s, "2.", 2) != 0) return 1;
    fwrite(s + 2, 1, (size_t)n, f);
    fclose(f);
    flint_free(s);
    arb_clear(x);
    flint_cleanup();
    return 0;
}
