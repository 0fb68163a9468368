// checkpoint -- writer and reader of the splitting's progress.
#include "series/checkpoint.h"

#include <gmp.h>

#include <bit>
#include <cmath>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/cpus.h"
#include "platform/file_sink.h"
#include "platform/file_source.h"
#include "platform/threads.h"
#include "series/tuning.h"
#include "base/limb.h"

// Stores a split_checkpoint as a 32-byte head, a body whose layout depends on the kind, and an
// 8-byte hash of all that follows the magic, and reads it back. The body's length goes into the
// head before the body is written, so checkpoint_bytes, write_checkpoint and read_checkpoint must
// agree field by field: a change to one needs the same change in the other two. The reader acts on
// lengths before it can verify the hash, which comes last, so it bounds them first. It fills a
// local checkpoint and hands it over only once the hash and the state both match.
static_assert(sizeof(mp_limb_t) == 8, "numbers are stored as 64-bit words");
static_assert(std::endian::native == std::endian::little, "numbers are stored as they lie in memory");

namespace {

// Compared before any other field is looked at, and kept out of the hash by the writer and the
// reader alike.
constexpr unsigned char magic[8] = {'d', 'c', 'h', 'u', 'r', 'n', 'C', 'K'};
// Magic 8, version 4, digits 4, state hash 8, body length 8: 32 bytes in all.
constexpr std::size_t head_bytes = 32;

// All three constants are odd, so multiplying by one modulo 2^64 can be undone and loses no bits.
// A changed value changes the hashes, and files written before the change then fail the reader's
// last check.
constexpr std::uint64_t prime1 = 0x9E3779B185EBCA87u;
constexpr std::uint64_t prime2 = 0xC2B2AE3D27D4EB4Fu;
constexpr std::uint64_t prime3 = 0x165667B19E3779F9u;

// Takes one word into a lane, modulo 2^64. The multiplications, the addition and the rotation can
// each be undone, so for the same acc two different words give two different results.
std::uint64_t mix(std::uint64_t acc, std::uint64_t w) { return std::rotl(acc + w * prime2, 31) * prime1; }

// Copied rather than read through a cast pointer, since p may have any alignment, as when it
// points into a caller's buffer.
std::uint64_t load64(const unsigned char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

void put64(unsigned char* p, std::uint64_t v) { std::memcpy(p, &v, 8); }
void put32(unsigned char* p, std::uint32_t v) { std::memcpy(p, &v, 4); }

// The most 64-bit words a number of the tree of a state of `digits` places can have:
// every P divides K!, a little over 10^(9 count), and Q < 2 P; the quotient is below
// 10^(9 count) or 2^fraction_bits.
std::uint64_t word_bound(std::uint32_t digits) {
    const auto count = static_cast<std::uint64_t>(limb_count(digits));
    // Thirty bits a limb cover the 29.9 bits of 10^9, and 64 words are added as slack: 1000 limbs
    // give 30000 / 64 = 468, plus 64, so 532 words.
    return count * 30 / 64 + 64;
}

// Whether the file has at least n bytes left, where it can tell (a regular file).
bool may_hold(const file_source& file, std::uint64_t n) {
    const std::optional<std::uint64_t> left = file.left();
    // A source that can't tell its length passes here, so what is then allocated is limited by the
    // caller's own bound alone. Asking before an allocation keeps a cut-off file from claiming
    // memory for data it doesn't have.
    return !left || *left >= n;
}

// Writes what it is given, hashed.
struct hashed_out {
    file_sink& sink;
    stream_hash hash;
    // Once false it stays false: later puts are still hashed but no longer reach the sink. That
    // lets write_checkpoint make its calls unchecked and look at the result once, at the end.
    bool ok = true;

    void put(const void* p, std::size_t n) {
        hash.add(p, n);
        ok = ok && sink.put(p, n);
    }
    void put_u64(std::uint64_t v) {
        unsigned char b[8];
        put64(b, v);
        put(b, 8);
    }
    // Writes a count of words, then the words from the least significant up; 2^64 becomes 2, 0, 1
    // and takes 24 bytes, and zero is a lone count of 0. The sign isn't stored, so a number that
    // may be negative needs a flag beside it, as the remainder's x has.
    void put_number(const big_int& x) {
        const std::size_t n = mpz_size(x.get());
        put_u64(n);
        if (n > 0) put(mpz_limbs_read(x.get()), n * sizeof(mp_limb_t));
    }
};

// f(offset, len) for each run of limbs outside a conversion's pieces, in order.
template <class F>
void for_written(const split_checkpoint& c, F&& f) {
    // With 10 limbs and pieces at 2 and 7 of 3 limbs each, f gets (0, 2) and (5, 2), and nothing
    // at the end. Adjoining pieces give no empty run, so there is at most one run more than there
    // are pieces, which the reader relies on.
    std::size_t at = 0;
    for (const auto& p : c.pieces) {  // in order of offset
        if (p.offset > at) f(at, p.offset - at);
        at = p.offset + p.len;
    }
    if (c.limbs.size() > at) f(at, c.limbs.size() - at);
}

// The size of what put_number writes: the count, then the words.
std::uint64_t number_bytes(const big_int& x) { return 8 + 8 * std::uint64_t{mpz_size(x.get())}; }

// The bits of |x|, 0 for 0.
std::uint64_t bits_of(const big_int& x) { return mpz_sgn(x.get()) == 0 ? 0 : mpz_sizeinbase(x.get(), 2); }

// Reads what it is asked for, hashed; `left` bytes of the body may still be read.
struct hashed_in {
    file_source& file;
    stream_hash hash;
    std::uint64_t left;

    bool get(void* p, std::size_t n) {
        // A request past the body is refused before the file is touched, so no field can run on
        // into the hash that follows the body. Only bytes really read are hashed and taken off
        // left.
        if (n > left || !file.get(p, n)) return false;
        left -= n;
        hash.add(p, n);
        return true;
    }
    bool get_u64(std::uint64_t& v) {
        unsigned char b[8];
        if (!get(b, 8)) return false;
        v = load64(b);
        return true;
    }
    bool get_number(big_int& x, std::uint64_t max_words) {
        std::uint64_t n = 0;
        // The bound comes first: it keeps n * 8 from overflowing in the tests after it. Both tests
        // of the remaining length come before memory for the words is asked for.
        if (!get_u64(n) || n > max_words || n * 8 > left || !may_hold(file, n * 8)) return false;
        if (n == 0) {
            // Zero has no words to read, and mpz_limbs_write must be given a positive size.
            mpz_set_ui(x.get(), 0);
            return true;
        }
        mp_limb_t* w = mpz_limbs_write(x.get(), static_cast<mp_size_t>(n));
        // A large number's pages first touched on all the CPUs, before the read fills
        // them on this one (see touch_pages).
        if (n * 8 >= touched_bytes) touch_pages(w, static_cast<std::size_t>(n) * 8, usable_cpus());
        if (!get(w, static_cast<std::size_t>(n) * 8)) {
            // After mpz_limbs_write the number is not valid until mpz_limbs_finish is called, so
            // the failing path finishes it too, as zero, before its owner destroys it.
            mpz_limbs_finish(x.get(), 0);
            return false;
        }
        // Drops zero words at the top, so the number is in normal form even if the stored count
        // was larger than needed. The result is never negative.
        mpz_limbs_finish(x.get(), static_cast<mp_size_t>(n));
        return true;
    }
};

// The body's size in bytes.
std::uint64_t checkpoint_bytes(const split_checkpoint& c) {
    // The branches below mirror those of write_checkpoint. The reader demands that the body be
    // used up exactly, so a sum wrong by even one field makes it refuse the file.
    std::uint64_t n = 32;  // kind, 0, origin, last, entries
    if (c.kind == checkpoint_kind::quotient) {
        n += 8 + number_bytes(*c.quotient);
    } else if (c.kind == checkpoint_kind::operands) {
        n += 16 + number_bytes(*c.dividend) + number_bytes(*c.divisor);
    } else if (c.kind == checkpoint_kind::dividend || c.kind == checkpoint_kind::divisor) {
        n += 16 + number_bytes(*c.dividend) + number_bytes(*c.root_product);
    } else if (c.kind == checkpoint_kind::division) {
        // 16 for the quotient's limbs and the shift, 8 for the scale, 8 for the flag that tells
        // whether q0 follows.
        n += 16 + number_bytes(*c.dividend) + number_bytes(*c.divisor) + 8 + number_bytes(*c.division.y) + 8 +
             (c.division.q0 ? number_bytes(*c.division.q0) : 0);
    } else if (c.kind == checkpoint_kind::correction) {
        n += 24 + number_bytes(*c.correction.q0) + number_bytes(*c.correction.u) + number_bytes(*c.correction.y);
    } else if (c.kind == checkpoint_kind::remainder) {
        const quotient_remainder& r = c.remainder;
        // In order: the quotient's limbs, six plain values (48), the count of starts, the starts
        // themselves, and the sign flag of x.
        n += 8 + 48 + 8 + 8 * std::uint64_t{r.starts.size()} + 8 + number_bytes(*r.x) + number_bytes(*r.low) +
             number_bytes(*r.q0) + number_bytes(*r.y);
    } else if (c.kind == checkpoint_kind::conversion) {
        n += 8 + 8;  // flags, runs
        for (const auto& p : c.pieces) n += 24 + number_bytes(*p.f);
        for_written(c, [&](std::size_t, std::size_t len) { n += 16 + 4 * std::uint64_t{len}; });
    } else {
        for (const auto& s : c.subtrees) n += 16 + number_bytes(s->Q) + number_bytes(s->P);
        // The flag, then either the term or the 8-byte count of gathered pieces, whose entries are
        // added below.
        n += 8 + (c.term ? number_bytes(*c.term) : 8);
        if (!c.term)
            for (const auto& g : c.gathered) n += 16 + number_bytes(*g.x);
    }
    // Two kinds end with a product under way: one has the tree's layout before it, the other the
    // dividend's. Keeping this part last lets both share it.
    if (c.kind == checkpoint_kind::product || c.kind == checkpoint_kind::divisor) n += 24 + number_bytes(*c.product_sum);
    return n;
}

}  // namespace

// The four lanes start from different values, so the same word put first into two lanes leaves
// them different. The sum and the difference wrap modulo 2^64.
stream_hash::stream_hash() : lane_{prime1 + prime2, prime2, 0, 0 - prime1} {}

// Takes exactly 32 bytes, one 8-byte word to each lane.
void stream_hash::stripe(const unsigned char* p) {
    for (int i = 0; i < 4; ++i) lane_[i] = mix(lane_[i], load64(p + 8 * i));
}

// The hash depends on the bytes alone, not on how calls divide them, so the reader may fetch in
// other portions than the writer put. For example, the 24 head bytes after the magic wait in
// pending_; the 8 bytes of the kind fill it to 32, and one stripe is taken.
void stream_hash::add(const void* data, std::size_t n) {
    auto p = static_cast<const unsigned char*>(data);
    total_ += n;
    if (pending_n_ > 0) {
        const std::size_t m = std::min(n, sizeof pending_ - pending_n_);
        std::memcpy(pending_ + pending_n_, p, m);
        pending_n_ += m;
        p += m;
        n -= m;
        // Here n is 0 and the buffer isn't full yet. Going on would set pending_n_ to 0 below and
        // lose the bytes that wait.
        if (pending_n_ < sizeof pending_) return;
        stripe(pending_);
        pending_n_ = 0;
    }
    for (; n >= 32; p += 32, n -= 32) stripe(p);
    // Fewer than 32 bytes are left, and pending_ is empty at this point, so they go to its start.
    std::memcpy(pending_, p, n);
    pending_n_ = n;
}

// Gives the same hash as add would for n zero bytes, without the caller holding a buffer of that
// size: 10000 goes in as 4096, 4096 and 1808.
void stream_hash::add_zeros(std::size_t n) {
    static const unsigned char zeros[4096] = {};
    while (n > 0) {
        const std::size_t m = std::min(n, sizeof zeros);
        add(zeros, m);
        n -= m;
    }
}

// Works on a copy of the state, so it can be called midway and more data added afterwards.
std::uint64_t stream_hash::value() const {
    std::uint64_t h = std::rotl(lane_[0], 1) + std::rotl(lane_[1], 7) + std::rotl(lane_[2], 12) +
                      std::rotl(lane_[3], 18);
    // The length takes part by itself, and the bytes still waiting for a full stripe are then
    // mixed in one at a time.
    h ^= total_ * prime3;
    for (std::size_t i = 0; i < pending_n_; ++i) h = std::rotl(h ^ (pending_[i] * prime3), 11) * prime1;
    // A multiplication carries differences only toward higher bits; the shifts between them bring
    // the high bits back down, so that the low bits of the result depend on them too.
    h ^= h >> 33;
    h *= prime2;
    h ^= h >> 29;
    h *= prime3;
    h ^= h >> 32;
    return h;
}


// Writes front to back in a single pass and never returns to an earlier byte. On false the sink
// may already have taken part of the file; such a beginning fails to read back, for want of its
// full length or its hash.
bool write_checkpoint(file_sink& sink, const split_checkpoint& c, std::uint32_t digits, std::uint64_t state_hash) {
    unsigned char head[head_bytes];
    std::memcpy(head, magic, 8);
    put32(head + 8, checkpoint_version);
    put32(head + 12, digits);
    put64(head + 16, state_hash);
    // Known before the body is written only because checkpoint_bytes adds it up in advance. The
    // reader uses it as the limit of its reads.
    put64(head + 24, checkpoint_bytes(c));
    if (!sink.put(head, 8)) return false;
    hashed_out out{sink, {}};
    // The rest of the head is hashed, so a changed version, digits, state hash or length is
    // noticed as a changed body is.
    out.put(head + 8, head_bytes - 8);
    unsigned char kind[8] = {};
    // Four bytes of kind and four of zero keep the body in 8-byte steps. The reader looks at the
    // first four only, but hashes all eight.
    put32(kind, static_cast<std::uint32_t>(c.kind));
    out.put(kind, 8);
    out.put_u64(c.origin);
    out.put_u64(c.last);
    if (c.kind == checkpoint_kind::quotient) {
        // The count of entries, which the reader's get_limbs requires to be 1 for the kinds that
        // go through it.
        out.put_u64(1);
        out.put_u64(c.quotient_limbs);
        out.put_number(*c.quotient);
    } else if (c.kind == checkpoint_kind::operands) {
        out.put_u64(1);
        out.put_u64(c.quotient_limbs);
        out.put_u64(c.operand_shift);
        out.put_number(*c.dividend);
        out.put_number(*c.divisor);
    } else if (c.kind == checkpoint_kind::dividend || c.kind == checkpoint_kind::divisor) {
        out.put_u64(1);
        out.put_u64(c.quotient_limbs);
        out.put_u64(c.dividend_cut);
        out.put_number(*c.dividend);
        out.put_number(*c.root_product);
    } else if (c.kind == checkpoint_kind::division) {
        out.put_u64(1);
        out.put_u64(c.quotient_limbs);
        out.put_u64(c.operand_shift);
        out.put_number(*c.dividend);
        out.put_number(*c.divisor);
        out.put_u64(c.division.scale);
        out.put_number(*c.division.y);
        out.put_u64(c.division.q0 ? 1 : 0);
        if (c.division.q0) out.put_number(*c.division.q0);
    } else if (c.kind == checkpoint_kind::remainder) {
        const quotient_remainder& r = c.remainder;
        out.put_u64(1);
        out.put_u64(c.quotient_limbs);
        // The reader takes these six in the same order, so a reordering here would swap values
        // without changing the body's length.
        for (const std::uint64_t v : {r.e, r.c, r.m, r.n, r.scale, r.end}) out.put_u64(v);
        out.put_u64(r.starts.size());
        for (const std::uint64_t w : r.starts) out.put_u64(w);
        // put_number keeps only the magnitude, and x can be negative; the reader negates it again
        // when this is 1.
        out.put_u64(mpz_sgn(r.x->get()) < 0 ? 1 : 0);
        out.put_number(*r.x);
        out.put_number(*r.low);
        out.put_number(*r.q0);
        out.put_number(*r.y);
    } else if (c.kind == checkpoint_kind::correction) {
        out.put_u64(1);
        out.put_u64(c.quotient_limbs);
        out.put_u64(c.correction.c);
        out.put_u64(c.correction.shift);
        out.put_number(*c.correction.q0);
        out.put_number(*c.correction.u);
        out.put_number(*c.correction.y);
    } else if (c.kind == checkpoint_kind::conversion) {
        out.put_u64(c.pieces.size());
        out.put_u64(c.unsettled ? 1 : 0);
        for (const auto& p : c.pieces) {
            out.put_u64(p.offset);
            out.put_u64(p.len);
            out.put_u64(p.last ? 1 : 0);
            out.put_number(*p.f);
        }
        std::uint64_t runs = 0;
        // A first pass only counts, because the number of runs has to stand before the runs; the
        // second pass writes them.
        for_written(c, [&](std::size_t, std::size_t) { ++runs; });
        out.put_u64(runs);
        for_written(c, [&](std::size_t at, std::size_t len) {
            out.put_u64(at);
            out.put_u64(len);
            out.put(c.limbs.data() + at, len * sizeof(std::uint32_t));
        });
    } else {
        out.put_u64(c.subtrees.size());
        for (const auto& s : c.subtrees) {
            out.put_u64(s->a);
            out.put_u64(s->b);
            out.put_number(s->Q);
            out.put_number(s->P);
        }
        // Either the finished term follows or the gathered pieces do, never both. For a product
        // under way the reader accepts only 1.
        out.put_u64(c.term ? 1 : 0);
        if (c.term) {
            out.put_number(*c.term);
        } else {
            out.put_u64(c.gathered.size());
            for (const auto& g : c.gathered) {
                out.put_u64(g.offset);
                out.put_u64(g.len);
                out.put_number(*g.x);
            }
        }
    }
    if (c.kind == checkpoint_kind::product || c.kind == checkpoint_kind::divisor) {
        for (const std::uint64_t v : {c.product.done, c.product.a_words, c.product.b_words}) out.put_u64(v);
        out.put_number(*c.product_sum);
    }
    unsigned char check[8];
    put64(check, out.hash.value());
    // The hash itself goes to the sink directly, as it can't cover itself. The result is true only
    // if every put before it succeeded as well.
    return out.ok && sink.put(check, 8);
}

checkpoint_read read_checkpoint(file_source& file, std::uint32_t digits, std::uint64_t state_hash,
                                split_checkpoint& out) {
    unsigned char head[head_bytes];
    // A file too short for a head and one with another magic give the same answer, none.
    if (!file.get(head, head_bytes) || std::memcmp(head, magic, 8) != 0)
        return checkpoint_read::none;
    std::uint32_t version = 0, its_digits = 0;
    std::memcpy(&version, head + 8, 4);
    std::memcpy(&its_digits, head + 12, 4);
    const std::uint64_t its_state = load64(head + 16);
    const std::uint64_t body = load64(head + 24);
    // Computed from the caller's digits, not the file's, so the bounds below don't depend on what
    // was read.
    const std::uint64_t words = word_bound(digits);
    if (version != checkpoint_version || its_digits != digits) return checkpoint_read::none;
    // At most a few numbers of the tree's size, and two of its words for each entry.
    if (body > 16 * words * 8 + (std::uint64_t{1} << 28) || !may_hold(file, body + 8)) return checkpoint_read::none;

    // The head was fetched before the hash existed, so its part after the magic is added by hand,
    // which matches what the writer hashed.
    hashed_in in{file, {}, body};
    in.hash.add(head + 8, head_bytes - 8);
    unsigned char kind_bytes[8];
    std::uint64_t origin = 0, last = 0, entries = 0;
    if (!in.get(kind_bytes, 8) || !in.get_u64(origin) || !in.get_u64(last) || !in.get_u64(entries))
        return checkpoint_read::none;
    std::uint32_t kind = 0;
    std::memcpy(&kind, kind_bytes, 4);
    if (origin == 0 || last <= origin) return checkpoint_read::none;
    // Filled step by step and moved to out only at the very end, so each early return leaves the
    // caller's checkpoint as it was.
    split_checkpoint c;
    c.origin = origin;
    c.last = last;
    // The one entry of a kind past the tree: the last limbs its quotient is a fraction of.
    auto get_limbs = [&](std::uint64_t& limbs) {
        // With limbs between 1 and the limb count for digits, the sizes derived from it below,
        // such as fraction_bits(limbs), are bounded too.
        return entries == 1 && in.get_u64(limbs) && limbs != 0 &&
               limbs <= static_cast<std::uint64_t>(limb_count(digits));
    };
    if (kind == static_cast<std::uint32_t>(checkpoint_kind::quotient)) {
        std::uint64_t limbs = 0;
        if (!get_limbs(limbs))
            return checkpoint_read::none;
        auto q = std::make_shared<big_int>();
        if (!in.get_number(*q, fraction_bits(limbs) / 64 + 2)) return checkpoint_read::none;
        c.kind = checkpoint_kind::quotient;
        c.quotient = std::move(q);
        c.quotient_limbs = limbs;
    } else if (kind == static_cast<std::uint32_t>(checkpoint_kind::operands)) {
        std::uint64_t limbs = 0, shift = 0;
        // The shift is in bits, hence the limit of 64 times the words. It also keeps the sum with
        // the dividend's bits, tested below, from wrapping.
        if (!get_limbs(limbs) || !in.get_u64(shift) || shift > 64 * words)
            return checkpoint_read::none;
        // A run cuts both to the fraction's bits and a few more (series/split_run.cpp).
        const std::uint64_t operand_words = fraction_bits(limbs) / 64 + 4;
        auto a = std::make_shared<big_int>(), d = std::make_shared<big_int>();
        // get_number gives no negative value, so the sign test on the divisor refuses zero, which
        // nothing can be divided by.
        if (!in.get_number(*a, operand_words) || !in.get_number(*d, operand_words) || mpz_sgn(d->get()) <= 0)
            return checkpoint_read::none;
        // The quotient within the fraction's bits, as a run makes it: no more is ever
        // allocated for it.
        if (mpz_sgn(a->get()) > 0 &&
            mpz_sizeinbase(a->get(), 2) + shift > mpz_sizeinbase(d->get(), 2) + fraction_bits(limbs) + 2)
            return checkpoint_read::none;
        c.kind = checkpoint_kind::operands;
        c.dividend = std::move(a);
        c.divisor = std::move(d);
        c.operand_shift = shift;
        c.quotient_limbs = limbs;
    } else if (kind == static_cast<std::uint32_t>(checkpoint_kind::dividend) ||
               kind == static_cast<std::uint32_t>(checkpoint_kind::divisor)) {
        std::uint64_t limbs = 0, cut = 0;
        if (!get_limbs(limbs) || !in.get_u64(cut) || cut > words)
            return checkpoint_read::none;
        auto a = std::make_shared<big_int>(), P = std::make_shared<big_int>();
        if (!in.get_number(*a, fraction_bits(limbs) / 64 + 4) || !in.get_number(*P, words) || mpz_sgn(P->get()) <= 0)
            return checkpoint_read::none;
        // t Q below P 10^(9 limbs), as x = t Q / P < 10^(9 limbs) in a run: the quotient
        // that the divisor P 5^(9 limbs) will give stays within the fraction's bits.
        const double ten_bits = static_cast<double>(9 * limbs) * std::log2(10.0);
        // The cut counts whole 64-bit words dropped from the dividend, so its bits are added back
        // before comparing. For 10 limbs ten_bits is 90 * 3.3219, about 299: the full dividend may
        // then have at most some 303 bits more than P.
        if (mpz_sgn(a->get()) > 0 && static_cast<double>(mpz_sizeinbase(a->get(), 2) + 64 * cut) >
                                         static_cast<double>(mpz_sizeinbase(P->get(), 2)) + ten_bits + 4)
            return checkpoint_read::none;
        // Both kinds are read by this branch; what the divisor kind has in addition, its product
        // under way, is read after the whole chain of kinds.
        c.kind = static_cast<checkpoint_kind>(kind);
        c.dividend = std::move(a);
        c.root_product = std::move(P);
        c.dividend_cut = cut;
        c.quotient_limbs = limbs;
    } else if (kind == static_cast<std::uint32_t>(checkpoint_kind::division)) {
        std::uint64_t limbs = 0, shift = 0, scale = 0, has_top = 0;
        if (!get_limbs(limbs) || !in.get_u64(shift) || shift > 64 * words)
            return checkpoint_read::none;
        // The operands: a later state's, cut to the fraction's bits, or a fresh run's
        // root, of the tree's size; the quotient within the fraction's bits, as for the
        // operands alone. The reciprocal and the quotient's top have at most half the
        // quotient's bits and a few words.
        const std::uint64_t part_words = fraction_bits(limbs) / 64 + 4;
        auto a = std::make_shared<big_int>(), d = std::make_shared<big_int>();
        if (!in.get_number(*a, words) || !in.get_number(*d, words) || mpz_sgn(d->get()) <= 0)
            return checkpoint_read::none;
        // Taken after the test for zero, as both the limit on the quotient and the range allowed
        // for the scale are measured from it.
        const std::uint64_t d_bits = mpz_sizeinbase(d->get(), 2);
        if (mpz_sgn(a->get()) > 0 && mpz_sizeinbase(a->get(), 2) + shift > d_bits + fraction_bits(limbs) + 2)
            return checkpoint_read::none;
        auto y = std::make_shared<big_int>();
        if (!in.get_u64(scale) || scale <= d_bits || scale > d_bits + fraction_bits(limbs) + 256 ||
            !in.get_number(*y, part_words) || mpz_sgn(y->get()) <= 0 || !in.get_u64(has_top) || has_top > 1)
            return checkpoint_read::none;
        std::shared_ptr<big_int> top;
        // Allocated only when the flag is set. A null pointer means there is no top yet, and
        // write_checkpoint turns it back into a flag of 0.
        if (has_top == 1 && !in.get_number(*(top = std::make_shared<big_int>()), part_words))
            return checkpoint_read::none;
        c.kind = checkpoint_kind::division;
        c.dividend = std::move(a);
        c.divisor = std::move(d);
        c.operand_shift = shift;
        c.quotient_limbs = limbs;
        c.division = {std::move(y), scale, std::move(top)};
    } else if (kind == static_cast<std::uint32_t>(checkpoint_kind::remainder)) {
        std::uint64_t limbs = 0, e = 0, at = 0, m = 0, n = 0, scale = 0, end = 0, parts = 0, negative = 0;
        // The value called at here is the field c of the remainder; the name c is taken by the
        // checkpoint being filled.
        if (!get_limbs(limbs) || !in.get_u64(e) || !in.get_u64(at) ||
            !in.get_u64(m) || !in.get_u64(n) || !in.get_u64(scale) || !in.get_u64(end) || !in.get_u64(parts))
            return checkpoint_read::none;
        const std::uint64_t bits = fraction_bits(limbs), part_words = bits / 64 + 4;
        // As a run makes them: d of at most the tree's bits, the reciprocal's scale past
        // them by at most half the quotient's, a few parts, each below the one before.
        if (n == 0 || n > 64 * words || scale <= n || scale > n + bits + 256 || at > bits + 64 || m > at ||
            e > 64 * words || end > words || parts > 8)
            return checkpoint_read::none;
        quotient_remainder r;
        for (std::uint64_t i = 0; i < parts; ++i) {
            std::uint64_t w = 0;
            // The starts must fall strictly, the first one below end: with end 100, 60 then 25 is
            // accepted, 60 then 60 is not.
            if (!in.get_u64(w) || w >= (i > 0 ? r.starts.back() : end)) return checkpoint_read::none;
            r.starts.push_back(w);
        }
        auto x = std::make_shared<big_int>(), low = std::make_shared<big_int>();
        auto q0 = std::make_shared<big_int>(), y = std::make_shared<big_int>();
        if (!in.get_u64(negative) || negative > 1 || !in.get_number(*x, 2 * words) || !in.get_number(*low, words) ||
            !in.get_number(*q0, part_words) || !in.get_number(*y, part_words))
            return checkpoint_read::none;
        if (negative == 1) mpz_neg(x->get(), x->get());
        // What is left within the dividend's size, the quotient within the fraction's
        // bits and a word, as in a run: no more is ever allocated for it.
        if (bits_of(*low) > n || bits_of(*x) + e + m > n + bits + 68 || bits_of(*q0) + at > bits + 64)
            return checkpoint_read::none;
        r.x = std::move(x);
        r.low = std::move(low);
        r.q0 = std::move(q0);
        r.y = std::move(y);
        r.e = e;
        r.c = at;
        r.m = m;
        r.n = n;
        r.scale = scale;
        r.end = end;
        c.kind = checkpoint_kind::remainder;
        c.quotient_limbs = limbs;
        c.remainder = std::move(r);
    } else if (kind == static_cast<std::uint32_t>(checkpoint_kind::correction)) {
        std::uint64_t limbs = 0, at = 0, shift = 0;
        if (!get_limbs(limbs) || !in.get_u64(at) || !in.get_u64(shift))
            return checkpoint_read::none;
        const std::uint64_t bits = fraction_bits(limbs), part_words = bits / 64 + 4;
        auto q0 = std::make_shared<big_int>(), u = std::make_shared<big_int>(), y = std::make_shared<big_int>();
        if (at > bits || shift > 2 * bits + 256 || !in.get_number(*q0, part_words) ||
            !in.get_number(*u, part_words) || !in.get_number(*y, part_words))
            return checkpoint_read::none;
        // The quotient within the fraction's bits and a word, as a run makes it: no more
        // is ever allocated for it.
        if (bits_of(*q0) + at > bits + 64 || bits_of(*u) + bits_of(*y) > shift + bits + 64)
            return checkpoint_read::none;
        c.kind = checkpoint_kind::correction;
        c.quotient_limbs = limbs;
        // The order is that of the file, q0, u, y, then the two plain values, which were read
        // first.
        c.correction = {std::move(q0), std::move(u), std::move(y), at, shift};
    } else if (kind == static_cast<std::uint32_t>(checkpoint_kind::conversion)) {
        const auto count = static_cast<std::uint64_t>(limb_count(digits));
        std::uint64_t flags = 0;
        // The pieces listed at once are a few for each level of the conversion's split
        // on each CPU, far fewer than this.
        if (entries > count || entries > 65536 || !in.get_u64(flags) || flags > 1) return checkpoint_read::none;
        c.kind = checkpoint_kind::conversion;
        c.unsettled = flags == 1;
        std::uint64_t at = 0;  // pieces in order, apart, inside the count limbs
        for (std::uint64_t i = 0; i < entries; ++i) {
            std::uint64_t offset = 0, len = 0, last = 0;
            // The order of the tests matters: offset is known to be below count before count -
            // offset is formed, and len is known to fit before offset + len is. The last flag must
            // be set exactly when the piece reaches the end: of 100 limbs, offset 90 with len 10
            // needs 1, with len 5 needs 0.
            if (!in.get_u64(offset) || !in.get_u64(len) || !in.get_u64(last) || offset < at || offset >= count ||
                len == 0 || len > count - offset || last > 1 || (last == 1) != (offset + len == count))
                return checkpoint_read::none;
            auto f = std::make_shared<big_int>();
            // The bound follows the piece's own length, so a short piece can't bring a number of
            // the whole fraction's size.
            if (!in.get_number(*f, fraction_bits(len) / 64 + 2)) return checkpoint_read::none;
            c.pieces.push_back({offset, len, last == 1, std::move(f)});
            at = offset + len;
        }
        std::uint64_t runs = 0;
        // The gaps before, between and after the pieces number at most one more than the pieces.
        // Each run has 16 bytes of offset and length ahead of its limbs.
        if (!in.get_u64(runs) || runs > entries + 1 || !may_hold(file, 16 * runs)) return checkpoint_read::none;
        // The limbs outside the pieces, all of them, in runs: what the conversion wrote.
        std::uint64_t written = 0;
        for (const auto& p : c.pieces) written += p.len;
        // Can't go below zero, as the pieces were found to lie apart and within count.
        written = count - written;
        if (!may_hold(file, 4 * written)) return checkpoint_read::none;
        // calloc leaves zeros in the limbs that belong to pieces, which no run below may fill.
        c.limbs_read.reset(static_cast<limb*>(std::calloc(count, sizeof(limb))));
        // Running out of memory is thrown, not returned as none, so that it isn't taken for a file
        // without a usable checkpoint.
        if (!c.limbs_read) throw std::bad_alloc();
        c.limbs_read_count = count;
        std::uint64_t covered = 0, end = 0;
        std::size_t next = 0;  // the first piece that ends after the run's start
        for (std::uint64_t i = 0; i < runs; ++i) {
            std::uint64_t offset = 0, len = 0;
            // Tested as offset > count - len, after len is known to fit, so that no sum can wrap.
            // A run that begins before the end of the last one is refused.
            if (!in.get_u64(offset) || !in.get_u64(len) || len > count || offset > count - len || offset < end)
                return checkpoint_read::none;
            end = offset + len;
            while (next < c.pieces.size() && c.pieces[next].offset + c.pieces[next].len <= offset) ++next;
            // Pieces wholly before the run have been passed, so only the next one can overlap it.
            // With a piece at 20, a run of 10 limbs from 10 ends at 20 and is accepted; one of 11
            // reaches into the piece and is refused.
            if (next < c.pieces.size() && c.pieces[next].offset < end) return checkpoint_read::none;
            limb* run = c.limbs_read.get() + offset;
            // Its pages first touched on all the CPUs, as a number's are.
            if (len * 4 >= touched_bytes) touch_pages(run, len * 4, usable_cpus());
            if (!in.get(run, len * 4)) return checkpoint_read::none;
            // A limb of 10^9 or more is not a digit group in this base, and the arithmetic on
            // limbs, add_term's among it, requires smaller ones.
            for (std::uint64_t j = offset; j < offset + len; ++j)
                if (c.limbs_read[j] >= limb_base) return checkpoint_read::none;
            covered += len;
        }
        // The runs don't overlap each other or the pieces, so equal totals mean that each limb
        // outside the pieces was read.
        if (covered != written) return checkpoint_read::none;
    } else if (kind == static_cast<std::uint32_t>(checkpoint_kind::subtrees) ||
               kind == static_cast<std::uint32_t>(checkpoint_kind::product)) {
        // Each entry takes at least 32 bytes, which the body's size bounds. A product
        // under way is of the root, the one entry, and the term.
        if (entries > in.left / 32) return checkpoint_read::none;
        c.kind = static_cast<checkpoint_kind>(kind);
        if (c.kind == checkpoint_kind::product && entries != 1) return checkpoint_read::none;
        for (std::uint64_t i = 0; i < entries; ++i) {
            auto s = std::make_shared<split_node>();
            // Each subtree's range must be non-empty and lie within origin to last; both numbers
            // are held to the tree's bound.
            if (!in.get_u64(s->a) || !in.get_u64(s->b) || s->a < origin || s->b <= s->a || s->b > last ||
                !in.get_number(s->Q, words) || !in.get_number(s->P, words))
                return checkpoint_read::none;
            c.subtrees.push_back(std::move(s));
        }
        std::uint64_t has_term = 0;
        // A product under way has the term as one of its operands, so it can't come with gathered
        // pieces in the term's place.
        if (!in.get_u64(has_term) || has_term > 1 || (c.kind == checkpoint_kind::product && has_term != 1))
            return checkpoint_read::none;
        if (has_term == 1) {
            auto t = std::make_shared<big_int>();
            if (!in.get_number(*t, words)) return checkpoint_read::none;
            c.term = std::move(t);
        } else {
            const auto count = static_cast<std::uint64_t>(limb_count(digits));
            std::uint64_t pieces = 0, at = 0;
            // An entry takes at least 24 bytes, its offset, its length and the word count of its
            // number, so the bytes left limit how many there can be.
            if (!in.get_u64(pieces) || pieces > count || pieces > in.left / 24) return checkpoint_read::none;
            for (std::uint64_t i = 0; i < pieces; ++i) {
                std::uint64_t offset = 0, len = 0;
                if (!in.get_u64(offset) || !in.get_u64(len) || offset < at || offset >= count || len == 0 ||
                    len > count - offset)
                    return checkpoint_read::none;
                auto x = std::make_shared<big_int>();
                if (!in.get_number(*x, fraction_bits(len) / 64 + 2)) return checkpoint_read::none;
                c.gathered.push_back({offset, len, std::move(x)});
                // The next piece may start here at the earliest, which keeps the pieces in order
                // and apart.
                at = offset + len;
            }
        }
    } else {
        return checkpoint_read::none;
    }
    if (c.kind == checkpoint_kind::product || c.kind == checkpoint_kind::divisor) {
        // A piece of each operand, at least one made; the sum within both operands' words,
        // each of at most the tree's.
        product_pieces& p = c.product;
        std::uint64_t done = 0, a_words = 0, b_words = 0;
        auto sum = std::make_shared<big_int>();
        // done runs from 1 to 2^20. Zero is refused for the word counts as well, since a product
        // under way has two operands that aren't empty.
        if (!in.get_u64(done) || !in.get_u64(a_words) || !in.get_u64(b_words) || done == 0 || a_words == 0 ||
            a_words > words || b_words == 0 || b_words > words || done > (std::uint64_t{1} << 20) ||
            !in.get_number(*sum, 2 * words))
            return checkpoint_read::none;
        p = {static_cast<std::size_t>(done), static_cast<std::size_t>(a_words), static_cast<std::size_t>(b_words)};
        c.product_sum = std::move(sum);
    }
    unsigned char check[8];
    // The body must be used up to the last byte. The stored hash lies past it, so it is read from
    // the file directly and stays out of the hash it is compared with.
    if (in.left != 0 || !file.get(check, 8) || load64(check) != in.hash.value())
        return checkpoint_read::none;
    // Compared only after the hash has matched, so damaged means a file that is whole in itself
    // but carries another state hash than the caller's; a file with altered bytes has already
    // given none.
    if (its_state != state_hash) return checkpoint_read::damaged;
    out = std::move(c);
    return checkpoint_read::found;
}

// Adds up the words that the numbers use, not what is allocated for them. Null pointers count as
// 0, so one sum serves all kinds without looking at c.kind. Of the conversion's limbs only those
// the reader allocated are counted, not the ones that c.limbs refers to.
std::uint64_t checkpoint_number_bytes(const split_checkpoint& c) {
    auto bytes = [](const big_int* x) -> std::uint64_t { return x ? mpz_size(x->get()) * sizeof(mp_limb_t) : 0; };
    std::uint64_t n = bytes(c.term.get()) + bytes(c.quotient.get()) + bytes(c.dividend.get()) +
                      bytes(c.divisor.get()) + bytes(c.root_product.get()) + bytes(c.division.y.get()) +
                      bytes(c.division.q0.get()) + bytes(c.correction.q0.get()) + bytes(c.correction.u.get()) +
                      bytes(c.correction.y.get()) + bytes(c.remainder.x.get()) + bytes(c.remainder.low.get()) +
                      bytes(c.remainder.q0.get()) + bytes(c.remainder.y.get()) + bytes(c.product_sum.get()) +
                      c.limbs_read_count * sizeof(limb);
    for (const auto& t : c.subtrees) n += bytes(&t->Q) + bytes(&t->P);
    for (const auto& g : c.gathered) n += bytes(g.x.get());
    for (const auto& p : c.pieces) n += bytes(p.f.get());
    return n;
}
