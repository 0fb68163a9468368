// checkpoint -- the binary splitting's own progress, kept after the state in a suspend
// file so that a resumption does only the work that remains.
//
// The loop's state in the file may be older than the work done (a fresh run saves the
// run's start); the checkpoint records how far the splitting of the series from that
// state got: the finished subtrees of its tree, or, once the tree is done and the
// division made, the quotient. It follows the term array, which the file's loader
// never reads past:
//   offset  size  field
//   0       8     magic "dchurnCK"
//   8       4     version (checkpoint_version)
//   12      4     digits of the state it belongs to
//   16      8     hash of the state part (the 24-byte header, the sum, the term)
//   24      8     bytes of the body
//   32      ...   body
//   ...     8     hash of bytes 8 to the body's end
// Body: u32 kind, u32 0, u64 origin, u64 last, u64 entries; for subtrees each entry is
// u64 a, u64 b, then the node's Q and P (the sum first), and after them u64 1 and the state's term in binary, or
// u64 0, u64 pieces of it made so far and each as u64 offset, u64 limbs and its number;
// for the quotient, u64 limbs (the last limbs it is the
// fraction of) and one number; for the division's operands (from a later state: the
// products t Q and P 5^(9 limbs), cut to their top bits), u64 limbs, u64 shift, the
// dividend and the divisor (> 0), each of at most the fraction's bits and four words,
// the quotient floor(dividend 2^shift / divisor) within the fraction's bits; for the
// dividend alone (from a later state: t Q made and cut, the divisor not yet), u64 limbs,
// u64 the words cut from t Q, the cut t Q and the root's P (> 0), t Q within P
// 5^(9 limbs) 2^(9 limbs) and a few bits; for a division under way, the operands as
// above (for a fresh run the root's sum and product, shift the fraction's bits), then
// u64 the reciprocal's scale, the reciprocal, u64 1 and the quotient's top or u64 0;
// for a product under way (from a later state: t Q, with the root and the term as for
// subtrees, one entry; or P 5^(9 limbs), with the dividend as for the dividend alone),
// that layout, then u64 the pieces made, u64 the words of a piece of the longer operand
// and of the other, and the sum of the pieces' products;
// for the division's remainder under way (its operands read no more), u64 limbs, u64
// e, c, m, n, scale and end, u64 the parts left and each one's first word (from the top
// down, below end), u64 1 where x is below 0, and the numbers |x|, low (the divisor's words left),
// q0 and y; for the division's correction, u64 limbs, u64 c, u64
// shift and the numbers q0, u and y, the quotient q0 2^c + floor(u y / 2^shift) - 1,
// each within the fraction's bits and a few words; for a conversion under way,
// u64 flags (1: a place the cuts could not decide), each entry a piece still to make
// (u64 offset, u64 limbs, u64 last, its fraction), then u64 runs of written limbs,
// each u64 offset, u64 limbs and the limbs as u32. A number is a u64 count n of 64-bit
// words, then the n words, least significant first. All little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <vector>

#include "base/limb.h"
#include "bigint/big_int.h"
#include "bigint/divide.h"
#include "bigint/multiply.h"
#include "bigint/radix.h"

inline constexpr std::uint32_t checkpoint_version = 1;

// The tree's node over (a, b]: P = (a+1)(a+2)...b and Q = sum over a < j <= b of b!/j!,
// so that Q / P = sum a!/j!.
struct split_node {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    big_int P;  // the product
    big_int Q;  // the sum
};

enum class checkpoint_kind : std::uint32_t {
    subtrees = 1,  // finished, disjoint subtrees of the tree over (origin, last]
    quotient = 2,  // the tree's root divided
    conversion = 3,  // the quotient's conversion to limbs under way
    operands = 4,    // from a later state: the division's dividend and divisor made
    dividend = 5,    // from a later state: the dividend made, the divisor to make of P
    division = 6,    // the division of the operands (or the root) under way
    correction = 7,  // the division's last product, its operands read no more
    remainder = 8,   // the division's remainder under way, its operands read no more
    product = 9,     // from a later state: the root and the term, and t Q under way
    divisor = 10,    // from a later state: the dividend, and the divisor's product under way
};

struct split_checkpoint {
    checkpoint_kind kind = checkpoint_kind::subtrees;
    std::uint64_t origin = 0;  // the tree's first a: 1 for a fresh run, else the state's k
    std::uint64_t last = 0;    // its last b
    std::vector<std::shared_ptr<const split_node>> subtrees;
    std::shared_ptr<const big_int> term;  // subtrees: the state's term in binary, if made
    std::vector<gathered_piece> gathered;  // subtrees: else the pieces of it made so far
    std::shared_ptr<const big_int> quotient;
    std::size_t quotient_limbs = 0;  // the last limbs the quotient is a fraction of
    // The division's operands: the quotient, of quotient_limbs, is
    // floor(dividend 2^operand_shift / divisor) less at most 2.
    std::shared_ptr<const big_int> dividend, divisor;
    std::uint64_t operand_shift = 0;
    // The dividend alone: t Q less its low dividend_cut words, and the root's P, of
    // which the divisor is made.
    std::uint64_t dividend_cut = 0;
    std::shared_ptr<const big_int> root_product;
    // A product in pieces under way (t Q, or P 5^(9 limbs)): the sum of the pieces made.
    std::shared_ptr<const big_int> product_sum;
    product_pieces product;
    // The division under way, of the operands above: what it made of them.
    quotient_made division;
    // The division's remainder under way, then its correction, of quotient_limbs.
    quotient_remainder remainder;
    quotient_correction correction;
    // A conversion: the pieces still to make, whether a cut found a place it could not
    // decide, and the limbs: all count of them at a save (those outside the pieces are
    // written), those outside the pieces as read (the rest 0, untouched: calloc), all
    // limbs_read_count of them, to be taken up as the run's own.
    std::vector<fraction_piece> pieces;
    bool unsettled = false;
    std::span<const std::uint32_t> limbs;
    limb_array limbs_read;
    std::size_t limbs_read_count = 0;
};

// The bytes of the numbers a checkpoint holds, and of its limbs read.
[[nodiscard]] std::uint64_t checkpoint_number_bytes(const split_checkpoint& c);

// A 64-bit hash of a byte stream, fed in pieces of any size; fast enough to run over a
// whole state as it is written or read. It guards against damage, not against intent.
class stream_hash {
public:
    stream_hash();
    void add(const void* data, std::size_t n);
    // Adds n zero bytes.
    void add_zeros(std::size_t n);
    [[nodiscard]] std::uint64_t value() const;

private:
    void stripe(const unsigned char* p);
    std::uint64_t lane_[4];
    unsigned char pending_[32];
    std::size_t pending_n_ = 0;
    std::uint64_t total_ = 0;
};

// Writes the checkpoint to `sink` for the state of `digits` places whose part of the file
// hashed to `state_hash`; false once a write fails.
class file_sink;
[[nodiscard]] bool write_checkpoint(file_sink& sink, const split_checkpoint& c, std::uint32_t digits,
                                    std::uint64_t state_hash);

enum class checkpoint_read : std::uint8_t {
    none,     // nothing usable follows the state: damaged, cut short, another version
              // or another run's; the state alone is resumed
    found,    // intact and the state's
    damaged,  // intact, but its record of the state does not match the state part
};

// Reads what follows the state in `file`, for a state of `digits` places whose part of
// the file hashed to `state_hash`. Every count is bounded by the numbers such a state
// can need, so that no damage makes it allocate more. Throws std::bad_alloc.
class file_source;
[[nodiscard]] checkpoint_read read_checkpoint(file_source& file, std::uint32_t digits, std::uint64_t state_hash,
                                              split_checkpoint& out);

