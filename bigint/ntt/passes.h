// ntt/passes -- the three sweeps of one prime's cyclic convolution over the row X (and
// Y, the second operand's), each split between threads by column groups or by rows.
//
//  * X and Y hold R rows of C residues, row-major. A forward column pass reads its
//    coefficients straight from an operand's words and leaves X transformed down the
//    columns and multiplied by the four-step twiddles; a row pass transforms each row
//    of X (and Y), multiplies them pointwise and transforms back; an inverse column pass
//    undoes the column stages, in X or, with a digit_sink, into the CRT's digit of its
//    prime. So each prime costs four sweeps over memory: columns of a, columns of b,
//    rows, inverse columns.
//  * The column passes of different threads touch different column groups and the row
//    passes different rows: between a column pass and a row pass all threads must have
//    ended the one before (the caller's barrier).
//  * buf and cur are a thread's own, R * group_columns doubles each: the column group
//    being transformed, and the running four-step twiddles of its columns.
//
// Compiled for AVX2 and FMA, and called only where ntt_available() says so.
#pragma once

#include <cstddef>

#include "bigint/ntt/crt.h"
#include "bigint/ntt/plan.h"
#include "bigint/ntt/avx2.h"

NTT_AVX2_BEGIN

namespace ntt {

// An operand of n words, read as ncoef coefficients (those past its words are zero).
struct operand {
    const u64* words;
    size_t n, ncoef;
};

// Forward column pass for column groups [g0, g1): coefficients of `bits` bits ->
// residues mod the prime, length-R DFTs, four-step twiddles, stored to X.
void col_forward(double* X, const operand& a, int bits, const ntt_plan& P, const prime_data& D,
                 size_t g0, size_t g1, double* buf, double* cur);

// Row pass for rows [r0, r1): forward row DFTs of X and Y (of X alone for a square),
// pointwise product, inverse row DFT, result in X.
void row_pass(double* X, double* Y, bool square, const ntt_plan& P, const prime_data& D, size_t r0,
              size_t r1);

// Inverse column pass for column groups [g0, g1): inverse four-step twiddles, inverse
// length-R DFTs, in place where sink is null; else the residues go to the CRT's digit of
// sink's prime instead, and X is left as it was after the row pass.
void col_inverse(double* X, const ntt_plan& P, const prime_data& D, size_t g0, size_t g1,
                 double* buf, double* cur, const digit_sink* sink);

}  // namespace ntt

NTT_AVX2_END
