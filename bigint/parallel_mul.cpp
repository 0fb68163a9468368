// parallel_mul -- Karatsuba's split at the top, GMP below.
#include "bigint/parallel_mul.h"

#include <algorithm>
#include <utility>

#include "bigint/big_int.h"

void parallel_mul(mpz_ptr r, mpz_srcptr a, mpz_srcptr b, int levels) {
    std::size_t na = mpz_sizeinbase(a, 2), nb = mpz_sizeinbase(b, 2);
    if (levels <= 0 || std::min(na, nb) < parallel_mul_bits) {
        // Into a number big enough beforehand: mpz_mul gives up the destination's digits
        // before it allocates new ones, and leaves them dangling when that throws.
        big_int out;
        mpz_realloc2(out.get(), (mpz_size(a) + mpz_size(b)) * GMP_NUMB_BITS);
        mpz_mul(out.get(), a, b);
        mpz_swap(r, out.get());
        return;
    }
    if (na < nb) std::swap(a, b);
    split_product(r, a, b, true, [&](mpz_ptr out, mpz_srcptr x, mpz_srcptr y, split_piece) {
        parallel_mul(out, x, y, levels - 1);
    });
}
