// multiply -- big_mul: which method takes a product, and the methods themselves but the
// FFT's (bigint/flint_fft.cpp).
//
// The choice depends only on the operands' sizes in words, the threads allowed and the
// CPU: where it has the transform of bigint/ntt.h, every product past GMP's sizes takes
// it; the FFT and the split are for CPUs without it.
//
// A result is made in a number of its own and swapped into r at the end: r may be an
// operand, and keeps its value when the product throws.
#include "bigint/multiply.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "bigint/big_int.h"
#include "bigint/big_memory.h"
#include "bigint/flint_fft.h"
#include "bigint/ntt.h"
#include "bigint/split_product.h"
#include "bigint/tuning.h"

namespace {

// Which method serves a product is decided by the sizes of its smaller and larger
// operands, at the thresholds of bigint/tuning.h. Without the transform, FLINT's FFT
// gains little from threads beyond about 4 below 10^6 words and beyond 8 at 10^7, and
// on unbalanced operands it transforms at the length of the whole product; the split
// method runs smaller products side by side instead, at the cost of the extra
// additions and of pieces that each use fewer threads.

// r = a * b by one mpz_mul into a number already big enough for the product: mpz_mul
// gives up the destination's digits before it allocates the new ones, and so leaves it
// pointing at freed memory when that allocation throws.
void gmp_mul(mpz_ptr r, mpz_srcptr a, mpz_srcptr b) {
    big_int out;
    mpz_realloc2(out.get(), (mpz_size(a) + mpz_size(b)) * GMP_NUMB_BITS);
    mpz_mul(out.get(), a, b);
    mpz_swap(r, out.get());
}

// A product of the split: by GMP or the FFT, as big_mul would choose, but never split
// again (the thresholds were measured on splits of one level).
void piece_mul(mpz_ptr r, mpz_srcptr a, mpz_srcptr b, unsigned threads) {
    const mul_method m = choose_mul(mpz_size(a), mpz_size(b), threads);
    mul_by(m == mul_method::gmp ? m : mul_method::fft, r, a, b, threads);
}

// r = a * b by the transform on `threads` CPUs; a has at least as many words as b.
void ntt_mpz_mul(mpz_ptr r, mpz_srcptr a, mpz_srcptr b, unsigned threads) {
    const std::size_t na = mpz_size(a), nb = mpz_size(b);
    big_int out;
    // Room for the transform to work in where that spares a buffer of its own; cut back
    // to the product after.
    const std::size_t room = room_for_transform(ntt_mul_room(na, nb), na + nb);
    mp_limb_t* rp = mpz_limbs_write(out.get(), static_cast<mp_size_t>(room));
    // The same number twice comes as the same words: the transform takes it as a square.
    ntt_mul(rp, mpz_limbs_read(a), na, mpz_limbs_read(b), nb, threads, room);
    mpz_limbs_finish(out.get(), static_cast<mp_size_t>(na + nb));
    if (room > na + nb) mpz_realloc2(out.get(), (na + nb) * GMP_NUMB_BITS);
    if ((mpz_sgn(a) < 0) != (mpz_sgn(b) < 0)) mpz_neg(out.get(), out.get());
    mpz_swap(r, out.get());
}

// The split method (see mul_method); a has at least as many words as b.
void split_mul(mpz_ptr r, mpz_srcptr a, mpz_srcptr b, unsigned threads) {
    if (threads < 2 || mpz_size(b) < fft_min_words) {
        gmp_mul(r, a, b);
        return;
    }
    // The halves share the threads out evenly; Karatsuba's three products as evenly as
    // they go (on two, z0 and z1 one after the other).
    const unsigned half_hi = threads / 2, half_lo = threads - half_hi;
    const unsigned t2 = std::max(1u, threads / 3), rest = threads - t2;
    const unsigned t1 = std::max(1u, rest / 2), t0 = rest >= 2 ? rest - t1 : rest;
    split_product(r, a, b, rest >= 2, [&](mpz_ptr out, mpz_srcptr x, mpz_srcptr y, split_piece piece) {
        switch (piece) {
            case split_piece::high: piece_mul(out, x, y, half_hi); break;
            case split_piece::low: piece_mul(out, x, y, half_lo); break;
            case split_piece::z2: piece_mul(out, x, y, t2); break;
            case split_piece::z0: piece_mul(out, x, y, t0); break;
            case split_piece::z1: piece_mul(out, x, y, t1); break;
        }
    });
}

}  // namespace

const char* mul_method_name(mul_method method) {
    switch (method) {
        case mul_method::gmp: return "gmp";
        case mul_method::fft: return "fft";
        case mul_method::split: return "split";
        case mul_method::ntt: return "ntt";
    }
    return "?";
}

mul_method choose_mul(std::size_t a_words, std::size_t b_words, unsigned threads) {
    const std::size_t small = std::min(a_words, b_words), large = std::max(a_words, b_words);
    const std::size_t total = small + large;
    if (small < fft_min_words || total < fft_min_total_words) return mul_method::gmp;
    // The transform beats everything else above GMP's sizes, on any number of threads
    // and for operands of any shape.
    if (ntt_available()) return mul_method::ntt;
    if (threads >= 2 && large > 2 * small) {
        if (threads >= 8 || large >= halves_min_ratio * small || small < halves_max_words)
            return mul_method::split;
    } else if (threads >= 8) {
        if (total >= thirds_min_total_words && total <= thirds_max_total_words) return mul_method::split;
    } else if (threads >= 4) {
        if (total >= thirds_few_min_total_words && total <= thirds_few_max_total_words) return mul_method::split;
    }
    return mul_method::fft;
}

void mul_by(mul_method method, mpz_ptr r, mpz_srcptr a, mpz_srcptr b, unsigned threads) {
    threads = std::max(1u, threads);
    if (mpz_size(a) < mpz_size(b)) std::swap(a, b);
    switch (method) {
        case mul_method::fft:
            if (mpz_size(b) >= fft_min_words) {
                flint_fft_mul(r, a, b, threads);
                return;
            }
            break;
        case mul_method::split:
            split_mul(r, a, b, threads);
            return;
        case mul_method::ntt:
            if (mpz_size(b) == 0) break;
            if (!ntt_available()) {
                mul_by(mul_method::fft, r, a, b, threads);
                return;
            }
            ntt_mpz_mul(r, a, b, threads);
            return;
        case mul_method::gmp:
            break;
    }
    gmp_mul(r, a, b);
}

void big_mul(mpz_ptr r, mpz_srcptr a, mpz_srcptr b, unsigned threads) {
    threads = std::max(1u, threads);
    mul_by(choose_mul(mpz_size(a), mpz_size(b), threads), r, a, b, threads);
}

void prepare_fft_products(std::size_t words) {
    // Where the transform is at hand, the FFT is not taken.
    if (words >= fft_min_words && !ntt_available()) start_flint_fft_workers();
}

void big_mul_bounded(mpz_ptr r, mpz_srcptr a, mpz_srcptr b, std::size_t max_buffer_bytes, unsigned threads,
                     const product_listing* listing) {
    std::size_t na = mpz_size(a), nb = mpz_size(b);
    if (na < nb) {
        std::swap(a, b);
        std::swap(na, nb);
    }
    // The pieces' words: the longer of the two halved until a product of a piece of
    // each holds no more than the bound (GMP's products, below the transform, hold none).
    std::size_t pa = na, pb = nb;
    auto bytes = [](std::size_t x, std::size_t y) { return ntt_mul_bytes(std::max(x, y), std::min(x, y)); };
    while (bytes(pa, pb) > max_buffer_bytes) {
        std::size_t& longer = pa >= pb ? pa : pb;
        if (longer == 1) break;
        longer = (longer + 1) / 2;
    }
    if (pa == na && pb == nb) {
        // One piece: r is no sum of pieces until the product is made.
        std::shared_ptr<void> token;
        if (listing) {
            listing->adding();
            listing->made({0, pa, pb});
            if (listing->hold) token = listing->hold();
        }
        big_mul(r, a, b, threads);
        return;
    }
    // The pieces read a's and b's words in place; each product is added into the
    // result's words at its offset. The sum of all fits in na + nb words, so no carry
    // leaves them. Listed, the result is r itself, a valid number between the pieces.
    const std::size_t words = na + nb;
    big_int out;
    mpz_ptr sum = listing ? r : out.get();
    std::size_t start = 0;
    auto clear_above = [words](mpz_ptr x) {
        const auto size = static_cast<std::size_t>(mpz_size(x));
        mp_limb_t* xp = mpz_limbs_modify(x, static_cast<mp_size_t>(words));
        std::fill(xp + size, xp + words, mp_limb_t{0});
    };
    if (listing) {
        // r changes only between `adding` and `made`, which a throw does not skip: r then
        // holds what it held, and is listed as no pieces.
        listing->adding();
        product_pieces now{0, pa, pb};
        struct report {
            const product_listing* l;
            const product_pieces* p;
            ~report() { l->made(*p); }
        } listed{listing, &now};
        const product_pieces& t = listing->taken_up;
        const std::size_t pieces = ((na + pa - 1) / pa) * ((nb + pb - 1) / pb);
        const bool taken = t.done > 0 && t.done <= pieces && t.a_words == pa && t.b_words == pb &&
                           mpz_sgn(r) >= 0 && mpz_size(r) <= words;
        if (!taken) mpz_set_ui(r, 0);
        // The words above the sum's size are 0 from here on: its room is never
        // reallocated again, and each piece's sum stays within it.
        clear_above(r);
        if (taken) start = t.done;
        now.done = start;
    } else {
        clear_above(sum);
    }
    big_int piece;
    std::size_t index = 0;
    for (std::size_t i = 0; i < na; i += pa) {
        for (std::size_t j = 0; j < nb; j += pb, ++index) {
            if (index < start) continue;
            const std::shared_ptr<void> token = listing && listing->hold ? listing->hold() : nullptr;
            mpz_t va, vb;
            big_mul(piece.get(), word_view(va, a, i, std::min(na, i + pa)), word_view(vb, b, j, std::min(nb, j + pb)),
                    threads);
            const std::size_t n = mpz_size(piece.get());
            if (listing) listing->adding();
            mp_limb_t* sp = mpz_limbs_modify(sum, static_cast<mp_size_t>(words));
            if (n > 0)
                (void)mpn_add(sp + i + j, sp + i + j, static_cast<mp_size_t>(words - i - j),
                              mpz_limbs_read(piece.get()), static_cast<mp_size_t>(n));
            mpz_limbs_finish(sum, static_cast<mp_size_t>(words));
            if (listing) listing->made({index + 1, pa, pb});
            // Its room goes before the next piece's product, which would not reuse it.
            piece.release();
        }
    }
    if (!listing) mpz_swap(r, out.get());
}
