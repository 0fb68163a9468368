/* mpfr_e -- e to N decimal places with MPFR: mpfr_e N FILE writes the places after "2.". */
#include <mpfr.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    long n = atol(argv[1]);
    mpfr_prec_t bits = (mpfr_prec_t)(n * 3.3219280948873623) + 64;
    mpfr_t x;
    mpfr_init2(x, bits);
    mpfr_set_ui(x, 1, MPFR_RNDN);
    mpfr_exp(x, x, MPFR_RNDN);
    mpfr_exp_t exp;
    char* s = mpfr_get_str(NULL, &exp, 10, (size_t)n + 20, x, MPFR_RNDZ);
    FILE* f = fopen(argv[2], "w");
    if (!f || exp != 1) return 1;
    fwrite(s + 1, 1, (size_t)n, f);
    fclose(f);
    mpfr_free_str(s);
    mpfr_clear(x);
    return 0;
}
