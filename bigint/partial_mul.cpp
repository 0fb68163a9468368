// partial_mul -- windows and offsets of products through their residues mod 2^L - 1.
//
// Modulo 2^L - 1, 2^L is 1: a product's bits from L up come back at the bottom, added
// in. The transform of bigint/ntt.h makes such a residue by a cyclic convolution as
// long as the modulus (ntt_mul_wrapped), where the whole product's would be as long as
// both operands. Only products that big_mul would give the transform are taken so: for
// the others the residue saves nothing.
#include "bigint/partial_mul.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "bigint/big_int.h"
#include "bigint/big_memory.h"
#include "bigint/bulk.h"
#include "bigint/multiply.h"
#include "bigint/ntt.h"

namespace {

// v = a b mod (2^L - 1) for the L of ntt_wrapped_bits with at least min_bits, where a b
// would take the transform and the modulus makes it shorter; that L, or 0 (v untouched).
std::size_t wrapped_product(big_int& v, mpz_srcptr a, mpz_srcptr b, std::uint64_t min_bits, unsigned threads) {
    std::size_t na = mpz_size(a), nb = mpz_size(b);
    if (na == 0 || nb == 0 || choose_mul(na, nb, threads) != mul_method::ntt) return 0;
    if (na < nb) {
        std::swap(a, b);
        std::swap(na, nb);
    }
    const std::size_t L = ntt_wrapped_bits(na, nb, min_bits);
    if (L == 0) return 0;
    // The result and three words more, which the transform uses as room.
    const auto n = static_cast<mp_size_t>((L + 63) / 64);
    const std::size_t room = room_for_transform(ntt_wrapped_room(na, nb, min_bits), static_cast<std::size_t>(n) + 3);
    ntt_mul_wrapped(mpz_limbs_write(v.get(), static_cast<mp_size_t>(room)), mpz_limbs_read(a), na, mpz_limbs_read(b),
                    nb, min_bits, threads, room);
    mpz_limbs_finish(v.get(), n);
    if (room > static_cast<std::size_t>(n) + 3) mpz_realloc2(v.get(), static_cast<mp_bitcnt_t>(n) * GMP_NUMB_BITS);
    return L;
}

// x = from mod (2^L - 1), in [0, 2^L - 1), for from >= 0; from may be x.
void fold(big_int& x, mpz_srcptr from, std::uint64_t L, unsigned threads) {
    big_int hi;
    for (; mpz_sizeinbase(from, 2) > L; from = x.get()) {
        big_shift_down(hi.get(), from, L, threads);
        big_low_bits(x.get(), from, L, threads);
        big_add(x.get(), x.get(), hi.get(), threads);
    }
    if (from != x.get()) mpz_set(x.get(), from);
    if (mpz_scan0(x.get(), 0) == L) mpz_set_ui(x.get(), 0);
}

}  // namespace

void big_mul_window(mpz_ptr r, mpz_srcptr a, mpz_srcptr b, std::uint64_t lo, std::uint64_t hi, unsigned threads) {
    threads = std::max(1u, threads);
    if (mpz_sgn(a) == 0 || mpz_sgn(b) == 0) {
        mpz_set_ui(r, 0);
        return;
    }
    // Bits of the product above L come back at the bottom, below lo - 64, for L at
    // least the product's bits less lo - 64.
    const std::uint64_t total = mpz_sizeinbase(a, 2) + mpz_sizeinbase(b, 2);
    const std::uint64_t min_bits = std::max(hi, total > lo ? total - lo + 64 : 0);
    big_int v;
    const std::size_t L = lo >= 128 ? wrapped_product(v, a, b, min_bits, threads) : 0;
    // v = lo_part + hi_part modulo 2^L - 1, the high part below 2^(lo - 64): the bits
    // from lo up are the product's unless adding the high part carried into them, or
    // the sum passed the modulus. Either leaves bits lo - 64 .. lo all zero, and so
    // does a product that merely has them so (one in 2^64): the whole product then.
    if (L == 0 || mpz_scan1(v.get(), lo - 64) >= lo) big_mul(v.get(), a, b, threads);
    big_shift_down(r, v.get(), lo, threads);
    big_low_bits(r, r, hi - lo, threads);
}

void big_mul_offset(mpz_ptr delta, mpz_srcptr a, mpz_srcptr b, mpz_srcptr x, std::int64_t s, std::uint64_t bits,
                    unsigned threads) {
    threads = std::max(1u, threads);
    // Of a b only its residue modulo 2^L - 1 for an L two bits past the offset's: the
    // offset is the one number of its size with that residue less floor(x 2^s)'s.
    big_int v, t;
    const std::size_t L = wrapped_product(v, a, b, bits + 2, threads);
    if (s < 0) {
        big_shift_down(t.get(), x, static_cast<std::uint64_t>(-s), threads);
    } else if (L == 0) {
        big_shift_up(t.get(), x, static_cast<std::uint64_t>(s), threads);
    } else {
        // x 2^s is x's residue turned s places round the L bits: its top r bits come
        // round to the bottom, with no number of twice its length in between.
        fold(t, x, L, threads);
        if (const std::uint64_t r = static_cast<std::uint64_t>(s) % L; r != 0) {
            big_int round;
            big_shift_down(round.get(), t.get(), L - r, threads);
            big_low_bits(t.get(), t.get(), L - r, threads);
            big_shift_up(t.get(), t.get(), r, threads);
            big_add(t.get(), t.get(), round.get(), threads);
        }
    }
    if (L == 0) {
        big_mul(v.get(), a, b, threads);
        big_sub(delta, v.get(), t.get(), threads);
        return;
    }
    fold(t, t.get(), L, threads);
    // v - t modulo 2^L - 1, the representative of least magnitude: v - t lies within
    // the modulus of 0, and of the offset unless the residues wrapped round.
    big_sub(v.get(), v.get(), t.get(), threads);
    if (mpz_sizeinbase(v.get(), 2) >= L) {
        big_int m;
        mpz_setbit(m.get(), L);
        mpz_sub_ui(m.get(), m.get(), 1);
        (mpz_sgn(v.get()) < 0 ? big_add : big_sub)(v.get(), v.get(), m.get(), threads);
    }
    mpz_swap(delta, v.get());
}
