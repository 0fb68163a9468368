// checkpoint_fuzz -- the checkpoint reader on arbitrary bytes after a state. Whatever it
// reads, it must not allocate past the sizes a state of its places bounds, and what it
// accepts must be of that tree: subtrees inside (origin, last], a quotient alone, the
// division's operands with a divisor above 0, the dividend alone with a P above 0, a
// division under way with a reciprocal above 0, a product under way with at least one
// piece made (beside the root and the term, or the dividend), a remainder under way
// with its parts in order, a correction whose quotient stays within the fraction's
// bits, a conversion's pieces in order inside the limbs and its limbs below 10^9.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "fuzz/memory_file.h"
#include "platform/file_source.h"
#include "series/checkpoint.h"
#include "base/limb.h"
#include "bigint/radix.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first 12 bytes choose the state's places and its hash; the rest is the file's
    // tail, as the program reads it.
    if (size < 12) return 0;
    std::uint32_t digits = 0;
    std::uint64_t state_hash = 0;
    std::memcpy(&digits, data, 4);
    std::memcpy(&state_hash, data + 4, 8);
    digits %= 100000000;
    if (digits == 0) digits = 1;
    std::FILE* f = memory_file(data + 12, size - 12);
    if (f == nullptr) return 0;
    split_checkpoint c;
    checkpoint_read r = checkpoint_read::none;
    {
        file_source source(f);
        r = read_checkpoint(source, digits, state_hash, c);
    }
    std::fclose(f);
    if (r == checkpoint_read::found) {
        if (c.origin == 0 || c.last <= c.origin) __builtin_trap();
        if (c.kind == checkpoint_kind::quotient &&
            (!c.quotient || !c.subtrees.empty() || c.quotient_limbs == 0 ||
             c.quotient_limbs > static_cast<std::size_t>(limb_count(digits))))
            __builtin_trap();
        if (c.kind == checkpoint_kind::operands &&
            (!c.dividend || !c.divisor || mpz_sgn(c.divisor->get()) <= 0 || !c.subtrees.empty() || c.quotient ||
             c.quotient_limbs == 0 || c.quotient_limbs > static_cast<std::size_t>(limb_count(digits))))
            __builtin_trap();
        if (c.kind == checkpoint_kind::dividend &&
            (!c.dividend || !c.root_product || mpz_sgn(c.root_product->get()) <= 0 || !c.subtrees.empty() ||
             c.quotient || c.quotient_limbs == 0 || c.quotient_limbs > static_cast<std::size_t>(limb_count(digits))))
            __builtin_trap();
        if (c.kind == checkpoint_kind::division &&
            (!c.dividend || !c.divisor || mpz_sgn(c.divisor->get()) <= 0 || !c.division.y ||
             mpz_sgn(c.division.y->get()) <= 0 || c.division.scale <= mpz_sizeinbase(c.divisor->get(), 2) ||
             !c.subtrees.empty() || c.quotient || c.quotient_limbs == 0 ||
             c.quotient_limbs > static_cast<std::size_t>(limb_count(digits))))
            __builtin_trap();
        if (c.kind == checkpoint_kind::remainder) {
            const quotient_remainder& r = c.remainder;
            if (!r.x || !r.low || !r.q0 || !r.y || c.dividend || c.quotient || c.quotient_limbs == 0 ||
                c.quotient_limbs > static_cast<std::size_t>(limb_count(digits)) || r.n == 0 || r.scale <= r.n ||
                r.m > r.c || r.starts.size() > 8)
                __builtin_trap();
            for (std::size_t i = 0; i < r.starts.size(); ++i)
                if (r.starts[i] >= (i > 0 ? r.starts[i - 1] : r.end)) __builtin_trap();
        }
        if (c.kind == checkpoint_kind::correction) {
            if (!c.correction.q0 || !c.correction.u || !c.correction.y || c.dividend || c.quotient ||
                c.quotient_limbs == 0 || c.quotient_limbs > static_cast<std::size_t>(limb_count(digits)))
                __builtin_trap();
            // Its quotient within the fraction's bits and a word or two.
            const std::uint64_t bits = fraction_bits(c.quotient_limbs);
            auto bits_of = [](const big_int& x) { return mpz_sgn(x.get()) == 0 ? 0 : mpz_sizeinbase(x.get(), 2); };
            if (bits_of(*c.correction.q0) + c.correction.c > bits + 64 ||
                bits_of(*c.correction.u) + bits_of(*c.correction.y) > c.correction.shift + bits + 64)
                __builtin_trap();
        }
        if (c.kind == checkpoint_kind::conversion) {
            const auto count = static_cast<std::size_t>(limb_count(digits));
            if (!c.limbs_read || c.limbs_read_count != count) __builtin_trap();
            std::size_t at = 0;
            for (const auto& p : c.pieces) {
                if (p.offset < at || p.len == 0 || p.offset + p.len > count || !p.f) __builtin_trap();
                at = p.offset + p.len;
            }
            for (std::size_t i = 0; i < count; ++i)
                if (c.limbs_read[i] >= limb_base) __builtin_trap();
        }
        if (c.kind == checkpoint_kind::product &&
            (c.subtrees.size() != 1 || !c.term || !c.product_sum || c.product.done == 0 || c.product.a_words == 0 ||
             c.product.b_words == 0))
            __builtin_trap();
        if (c.kind == checkpoint_kind::divisor &&
            (!c.dividend || !c.root_product || mpz_sgn(c.root_product->get()) <= 0 || !c.product_sum ||
             c.product.done == 0 || c.product.a_words == 0 || c.product.b_words == 0))
            __builtin_trap();
        for (const auto& s : c.subtrees)
            if (s->a < c.origin || s->b <= s->a || s->b > c.last) __builtin_trap();
    }
    return 0;
}
