// radix -- numbers between binary (GMP) and base-10^9 digits ("limbs").
//
// A sequence of `count` limbs, limb 0 the most significant, every limb below 10^9,
// stands for the integer sum of limb[i] * 10^(9 (count - 1 - i)), or, read as a fraction,
// for that integer over 10^(9 count).
//
// Binary to limbs goes through a binary fraction f / 2^p in [0, 1): a piece of limbs
// splits into its top 2^level limbs, taken from f cut down to their own precision, and
// the rest, taken from the fraction part of f * 10^(9 * 2^level), cut likewise; the two
// halves convert in parallel, and the smallest pieces are peeled a limb at a time by
// multiplications with 10^9. Limbs to binary goes the other way: value(top) *
// 10^(9 * 2^level) + value(rest).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "bigint/big_int.h"
#include "bigint/divide.h"

inline constexpr std::uint32_t radix_base = 1000000000;

// Guard bits that a fraction carries beyond the precision of its places.
inline constexpr std::uint64_t radix_guard_bits = 64;

// Bits of the binary fraction that gives `len` limbs: 9 len places' worth and the guard.
[[nodiscard]] std::uint64_t fraction_bits(std::size_t len);

// The level at which a piece of len > 1 limbs splits: its top part is 2^level limbs,
// the largest power of two below len.
[[nodiscard]] int split_level(std::size_t len);

// The odd parts of the powers that split pieces of at most `count` limbs: 5^(9 * 2^i)
// for i = 0 .. split_level(count), since 10^(9 * 2^i) = 5^(9 * 2^i) 2^(9 * 2^i) and a
// product with the odd part and a shift is a third smaller than one with the power.
// Each squaring on `threads` CPUs.
[[nodiscard]] std::vector<big_int> radix_powers(std::size_t count, unsigned threads = 1);

// The same, pow made up to those of `count` limbs from the smaller ones it holds, if
// any.
void extend_radix_powers(std::vector<big_int>& pow, std::size_t count, unsigned threads = 1);

// The shift that goes with radix_powers' entry `level`: 9 * 2^level.
[[nodiscard]] inline std::uint64_t radix_power_shift(int level) { return std::uint64_t{9} << level; }

// How a binary fraction is rounded where it is cut to fewer bits.
enum class fraction_cut : std::uint8_t {
    // f is at most 2^-guard units of its last place below the true value, and the
    // places are those of the true value only where the fraction left over at every cut
    // keeps 2^-(guard - 8) away from 0 and 1; `unsettled` is set where it does not.
    checked,
    // f is the true value, or above it by less than 2^-(guard - 2) units of its last
    // place, and the true value has exactly `len` limbs (it is an integer over
    // 10^(9 len)): every cut rounds up, and every place comes out exact.
    from_above,
};

struct fraction_job {
    const std::vector<big_int>* pow;  // radix_powers of at least the limbs converted
    unsigned threads = 1;
    fraction_cut cut = fraction_cut::from_above;
    std::atomic<bool>* unsettled = nullptr;          // checked cuts only
    work_meter meter;                                 // optional: the work, as it ends
};

// Writes out.size() limbs of the fraction f / 2^fraction_bits(out.size()); f is used up.
void fraction_to_limbs(big_int& f, std::span<std::uint32_t> out, const fraction_job& job);

// A piece of a conversion: `len` limbs at `offset` of the output, from the fraction
// f / 2^fraction_bits(len); `last` where the piece ends the number.
struct fraction_piece {
    std::size_t offset = 0;
    std::size_t len = 0;
    bool last = false;
    std::shared_ptr<const big_int> f;
};

// Pieces of a conversion listed by their offset, for a caller that may need to stop it
// and take it up later. A listed piece is never changed, so it may be read while the
// conversion goes on; while frozen, the conversion waits before it lists or drops one.
template <class Piece>
class listed_pieces {
public:
    // Pieces below tracked_piece_limbs (bigint/tuning.h) are made whole, unlisted.

    void seed(std::vector<Piece> pieces) {
        std::lock_guard lock(m_);
        for (auto& p : pieces) at_[p.offset] = std::move(p);
    }
    // Drops the piece at `drop` (unless it is taken over by one of `add`), lists `add`.
    void change(std::size_t drop, std::vector<Piece> add) {
        std::unique_lock lock(m_);
        thawed_.wait(lock, [this] { return !frozen_; });
        at_.erase(drop);
        for (auto& p : add) at_[p.offset] = std::move(p);
    }
    // The piece at `offset` of `len` limbs, if listed.
    [[nodiscard]] std::optional<Piece> find(std::size_t offset, std::size_t len) {
        std::lock_guard lock(m_);
        auto it = at_.find(offset);
        if (it == at_.end() || it->second.len != len) return std::nullopt;
        return it->second;
    }
    // The pieces listed, held still until thaw.
    [[nodiscard]] std::vector<Piece> freeze() {
        std::lock_guard lock(m_);
        frozen_ = true;
        std::vector<Piece> v;
        for (const auto& [offset, p] : at_) v.push_back(p);
        return v;
    }
    void thaw() {
        std::lock_guard lock(m_);
        frozen_ = false;
        thawed_.notify_all();
    }
    // Set by a caller that may stop the work: a piece's making (its split, its merge, or
    // the whole of a small one) holds a token from it until the piece's change is listed,
    // so that a stop that comes meanwhile can give it a little time to end.
    std::function<std::shared_ptr<void>()> hold;
    [[nodiscard]] std::shared_ptr<void> holding() const { return hold ? hold() : nullptr; }

private:
    std::mutex m_;
    std::condition_variable thawed_;
    bool frozen_ = false;
    std::map<std::size_t, Piece> at_;
};

// The pieces of a conversion to limbs still to be made: every limb of the output
// outside them is written. A piece made whole is listed only while it is made, so a
// stop loses at most the work of those under way.
using conversion_progress = listed_pieces<fraction_piece>;

// fraction_to_limbs of the pieces `progress` lists into `out` (for a whole number, the
// one piece {0, out.size(), true, f}), listing its progress as it goes. The pieces'
// fractions are not used up.
void fraction_to_limbs_tracked(conversion_progress& progress, std::span<std::uint32_t> out,
                               const fraction_job& job);

// The integer that limbs stand for, `in.size()` of them or fewer, from radix_powers of
// at least that many.
void limbs_to_integer(big_int& x, std::span<const std::uint32_t> in, const std::vector<big_int>& pow,
                      unsigned threads);

// The integer of the `len` limbs at `offset` of a conversion's input.
struct gathered_piece {
    std::size_t offset = 0;
    std::size_t len = 0;
    std::shared_ptr<const big_int> x;
};

// The pieces a conversion from limbs has made, each until the piece made of it is
// listed.
using gather_progress = listed_pieces<gathered_piece>;

// limbs_to_integer, listing its pieces in `progress` as it goes and taking those
// listed there already.
[[nodiscard]] std::shared_ptr<const big_int> limbs_to_integer_tracked(std::span<const std::uint32_t> in,
                                                                     const std::vector<big_int>& pow,
                                                                     unsigned threads, gather_progress& progress);

// r = 5^(9 len), the odd part of 10^(9 len), from radix_powers of at least len limbs.
void radix_odd_power(big_int& r, std::size_t len, const std::vector<big_int>& pow, unsigned threads);

// The work fraction_to_limbs accounts for `len` limbs, in its own units.
[[nodiscard]] double fraction_work(std::size_t len);

// Exact conversions of integers x < 10^(9 count), for one count.
class decimal_radix {
public:
    // Computes the powers, and 10^(9 count) from them. Throws std::bad_alloc.
    decimal_radix(std::size_t count, unsigned threads);

    // Computes the reciprocal of 10^(9 count) that makes each to_limbs a product, on
    // `threads` CPUs; a caller may run it on a thread of its own beside other work
    // (modulus() and from_limbs stay usable meanwhile), before the first to_limbs.
    // Without it, each to_limbs divides: a reciprocal of half the precision and three
    // products of halves, where the reciprocal costs some three products and each
    // conversion one. Throws std::bad_alloc, and may then be called again.
    void prepare_to_limbs(unsigned threads);

    // Without that reciprocal: computes the one that each to_limbs of count limbs
    // divides by, to half the precision, so that each is then three products of halves
    // (three fifths of the work of its quotient). May run beside other work as
    // prepare_to_limbs may. Throws std::bad_alloc, and may then be called again.
    void prepare_quotients(unsigned threads);

    [[nodiscard]] std::size_t count() const { return count_; }
    // 10^(9 count).
    [[nodiscard]] const big_int& modulus() const { return modulus_; }

    // Writes the count limbs of x, 0 <= x < 10^(9 count). With a meter, adds to it
    // as it goes, to_limbs_work() in all.
    void to_limbs(const big_int& x, std::span<std::uint32_t> out, unsigned threads,
                  const work_meter& meter = {}) const;

    // The work a to_limbs of count limbs accounts, in fraction_work's units: a third more
    // than the fraction's conversion, for the product or quotient before it (at 10^8
    // places 0.31 s, against 0.96 s for the fraction).
    [[nodiscard]] double to_limbs_work() const { return fraction_work(count_) * 4 / 3; }

    // The integer that limbs stand for, count of them or fewer.
    void from_limbs(big_int& x, std::span<const std::uint32_t> in, unsigned threads) const;

private:
    std::size_t count_;
    std::uint64_t shift_;  // bits of the reciprocal's scale beyond fraction_bits(count)
    big_int modulus_;
    big_int reciprocal_;  // 2^(fraction_bits(count) + shift) / 10^(9 count), near, or 0
    quotient_reciprocal ahead_;  // 5^(9 count)'s for the quotients, or none
    std::vector<big_int> pow_;
};
