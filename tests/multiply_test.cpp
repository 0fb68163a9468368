// big_mul and each of its methods against one mpz_mul: at every switch point of the
// choice, for unbalanced operands, signs, zero, aliasing, several thread counts, products
// running at once, and memory running out.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <flint/thread_support.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "bigint/big_int.h"
#include "bigint/big_memory.h"
#include "bigint/multiply.h"
#include "bigint/partial_mul.h"
#include "platform/cpus.h"
#include "bigint/ntt.h"

// FLINT asks for and gives back its workers through these two (through the PLT, so the
// test's own take their place); they count the workers held at once.
namespace {
std::atomic<long> workers_held{0}, most_workers_held{0};
}  // namespace

extern "C" slong flint_request_threads(thread_pool_handle** handles, slong limit) {
    static const auto next = reinterpret_cast<slong (*)(thread_pool_handle**, slong)>(
        dlsym(RTLD_NEXT, "flint_request_threads"));
    const slong got = next(handles, limit);
    const long now = workers_held += got;
    long most = most_workers_held.load();
    while (now > most && !most_workers_held.compare_exchange_weak(most, now)) {
    }
    return got;
}

extern "C" void flint_give_back_threads(thread_pool_handle* handles, slong count) {
    static const auto next = reinterpret_cast<void (*)(thread_pool_handle*, slong)>(
        dlsym(RTLD_NEXT, "flint_give_back_threads"));
    workers_held -= count;
    next(handles, count);
}

// Allocations by operator new on a thread whose countdown is set fail at its n-th, once,
// so that a product can be made to run out at each of its own allocations in turn.
namespace {
thread_local long allocations_before_failure = 0;  // 0: none fails

void count_allocation() {
    if (allocations_before_failure > 0 && --allocations_before_failure == 0) throw std::bad_alloc();
}
}  // namespace

[[gnu::noinline]] void* operator new(std::size_t n) {
    count_allocation();
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}

[[gnu::noinline]] void* operator new(std::size_t n, std::align_val_t align) {
    count_allocation();
    const auto a = static_cast<std::size_t>(align);
    if (void* p = std::aligned_alloc(a, (n + a - 1) / a * a + (n == 0 ? a : 0))) return p;
    throw std::bad_alloc();
}

[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

struct random_numbers {
    gmp_randstate_t state;
    random_numbers() {
        gmp_randinit_default(state);
        gmp_randseed_ui(state, 1414213562u);
    }
    ~random_numbers() { gmp_randclear(state); }
    // A number of exactly `limbs` limbs (random bits below the top one).
    void fill(big_int& x, std::size_t limbs) {
        if (limbs == 0) {
            mpz_set_ui(x.get(), 0);
            return;
        }
        const std::size_t bits = limbs * GMP_NUMB_BITS;
        mpz_urandomb(x.get(), state, bits - 1);
        mpz_setbit(x.get(), bits - 1);
    }
};

std::vector<unsigned> thread_counts() {
    std::vector<unsigned> t = {1, 2};
    if (usable_cpus() > 2) t.push_back(usable_cpus());
    return t;
}

// Every count at which the choice changes (4 and 8), whatever the CPUs: more threads
// than CPUs are slower, not wrong.
std::vector<unsigned> switching_thread_counts() {
    std::vector<unsigned> t = {1, 2, 4, 8};
    if (usable_cpus() > 8) t.push_back(usable_cpus());
    return t;
}

// The sizes s at which choose_mul(ratio * s, s, threads) differs from s - 1, for s up
// to `top` limbs.
std::vector<std::size_t> switch_points(std::size_t ratio, unsigned threads, std::size_t top) {
    auto at = [&](std::size_t s) { return choose_mul(ratio * s, s, threads); };
    std::vector<std::size_t> points;
    std::size_t lo = 1;
    for (std::size_t hi = 2; hi <= top; hi = hi + hi / 8 + 1) {
        if (at(lo) != at(hi)) {
            // Every switch between lo and hi, by bisection of each.
            std::size_t from = lo;
            while (at(from) != at(hi)) {
                std::size_t a = from, b = hi;
                while (b - a > 1) {
                    const std::size_t m = a + (b - a) / 2;
                    (at(m) == at(from) ? a : b) = m;
                }
                points.push_back(b);
                from = b;
            }
        }
        lo = hi;
    }
    return points;
}

TEST(multiply, equals_one_product_at_every_switch_point) {
    random_numbers rng;
    // Along balanced and unbalanced lines, at every size where the method changes, one
    // limb below it and at it.
    int checked = 0;
    for (unsigned threads : switching_thread_counts()) {
        for (std::size_t ratio : {1u, 4u, 16u}) {
            for (std::size_t s : switch_points(ratio, threads, 4000000 / ratio)) {
                for (std::size_t small : {s - 1, s}) {
                    big_int a, b, want, got;
                    rng.fill(a, ratio * small);
                    rng.fill(b, small);
                    mpz_mul(want.get(), a.get(), b.get());
                    big_mul(got.get(), a.get(), b.get(), threads);
                    EXPECT_EQ(mpz_cmp(got.get(), want.get()), 0)
                        << ratio * small << " x " << small << " limbs on " << threads << " threads, by "
                        << mul_method_name(choose_mul(ratio * small, small, threads));
                    ++checked;
                }
            }
        }
    }
    EXPECT_GT(checked, 0) << "no switch point found";
}

// r = a * b by `method`, with r, a and b distinct or the same numbers as `al` says.
enum class alias { none, r_is_a, r_is_b, square, square_in_place };
big_int product(mul_method method, const big_int& a0, const big_int& b0, alias al, unsigned threads) {
    big_int a, b, r;
    mpz_set(a.get(), a0.get());
    mpz_set(b.get(), b0.get());
    switch (al) {
        case alias::none: mul_by(method, r.get(), a.get(), b.get(), threads); return r;
        case alias::r_is_a: mul_by(method, a.get(), a.get(), b.get(), threads); return a;
        case alias::r_is_b: mul_by(method, b.get(), a.get(), b.get(), threads); return b;
        case alias::square: mul_by(method, r.get(), a.get(), a.get(), threads); return r;
        case alias::square_in_place: mul_by(method, a.get(), a.get(), a.get(), threads); return a;
    }
    return r;
}

constexpr mul_method all_methods[] = {mul_method::gmp, mul_method::fft, mul_method::split, mul_method::ntt};

TEST(multiply, every_method_for_every_shape_and_sign) {
    random_numbers rng;
    struct shape {
        std::size_t a, b;
        bool negate_a, negate_b;
    };
    const shape shapes[] = {
        {150001, 150000, false, false},  // balanced, above every cut-off
        {400000, 25000, true, false},    // 16 : 1
        {25000, 400000, false, true},    // the same, the other way round
        {1000000, 3000, true, true},     // far apart
        {3000, 2999, false, true},       // near the smallest FFT
        {1, 200000, true, false},        // one limb
        {0, 200000, false, true},        // zero
    };
    for (const shape& sh : shapes) {
        big_int a, b, want;
        rng.fill(a, sh.a);
        rng.fill(b, sh.b);
        if (sh.negate_a) mpz_neg(a.get(), a.get());
        if (sh.negate_b) mpz_neg(b.get(), b.get());
        mpz_mul(want.get(), a.get(), b.get());
        for (mul_method m : all_methods)
            for (unsigned threads : thread_counts())
                EXPECT_EQ(mpz_cmp(product(m, a, b, alias::none, threads).get(), want.get()), 0)
                    << mul_method_name(m) << ' ' << sh.a << " x " << sh.b << " limbs, " << threads << " threads";
    }
}

TEST(multiply, a_product_cut_to_a_bound_on_its_buffers_equals_gmps) {
    random_numbers rng;
    struct shape {
        std::size_t a, b;
        std::size_t bound_a, bound_b;  // the bound: buffers of a product of this shape
        bool zero_run;                 // a run of zero words across a's piece boundary
    };
    const shape shapes[] = {
        {200000, 200000, 200000, 200000, false},  // at the bound: one product
        {200000, 200000, 100000, 100000, false},  // both cut in halves
        {200000, 200000, 60000, 50000, true},     // more pieces, uneven last ones
        {300001, 40000, 100000, 40000, false},    // the longer one cut only
        {40000, 300001, 100000, 40000, true},     // the same, the operands swapped
        {150000, 3000, 10000, 3000, false},       // down to GMP's products
        {0, 200000, 1000, 1000, false},           // zero
    };
    for (const shape& sh : shapes) {
        big_int a, b, want;
        rng.fill(a, sh.a);
        rng.fill(b, sh.b);
        if (sh.zero_run && sh.a > 1000) {
            // Words [a/2 - 500, a/2 + 500) zero: pieces that are all or partly zero.
            mp_limb_t* p = mpz_limbs_modify(a.get(), static_cast<mp_size_t>(sh.a));
            std::fill(p + sh.a / 2 - 500, p + sh.a / 2 + 500, mp_limb_t{0});
            mpz_limbs_finish(a.get(), static_cast<mp_size_t>(sh.a));
        }
        mpz_mul(want.get(), a.get(), b.get());
        const std::size_t bound = ntt_mul_bytes(sh.bound_a, sh.bound_b);
        for (unsigned threads : thread_counts()) {
            big_int r;
            big_mul_bounded(r.get(), a.get(), b.get(), bound, threads);
            EXPECT_EQ(mpz_cmp(r.get(), want.get()), 0) << sh.a << " x " << sh.b << ", " << threads << " threads";
        }
        // Listed: r is a sum of pieces whenever `made` names them, never changed
        // outside `adding` and `made`; a product given any of those sums, or one whose
        // pieces are not its own, ends at the same product.
        {
            struct seen {
                product_pieces pieces;
                big_int sum;
            };
            std::vector<seen> sums;
            big_int r;
            int open = 0;
            product_listing l;
            l.adding = [&] { EXPECT_EQ(open++, 0); };
            l.made = [&](const product_pieces& p) {
                EXPECT_EQ(--open, 0);
                if (p.done == 0) return;
                sums.push_back({p, {}});
                mpz_set(sums.back().sum.get(), r.get());
            };
            big_mul_bounded(r.get(), a.get(), b.get(), bound, 2, &l);
            EXPECT_EQ(mpz_cmp(r.get(), want.get()), 0) << sh.a << " x " << sh.b << " listed";
            sums.push_back({{1, sums.empty() ? 1 : sums[0].pieces.a_words + 1, 1}, big_int(1)});
            for (const seen& s : sums) {
                big_int again;
                mpz_set(again.get(), s.sum.get());
                product_listing from;
                from.taken_up = s.pieces;
                from.adding = [] {};
                from.made = [](const product_pieces&) {};
                big_mul_bounded(again.get(), a.get(), b.get(), bound, 2, &from);
                EXPECT_EQ(mpz_cmp(again.get(), want.get()), 0)
                    << sh.a << " x " << sh.b << " from " << s.pieces.done << " pieces";
            }
        }
        // The result in an operand.
        big_mul_bounded(a.get(), a.get(), b.get(), bound, 2);
        EXPECT_EQ(mpz_cmp(a.get(), want.get()), 0) << sh.a << " x " << sh.b << " into a";
    }
}

TEST(ntt, products_equal_gmps_at_every_length_and_digit_pattern) {
    if (!ntt_available()) GTEST_SKIP() << "no AVX2 and FMA here";
    // Lengths on both sides of powers of two and of three times them, where the
    // transform's length steps; operands far apart; all-ones limbs, whose product's
    // coefficients come nearest the bound the primes must keep above.
    struct shape {
        std::size_t a, b;
    };
    const shape shapes[] = {
        {1500, 1500},     {2047, 2049},     {4095, 4097},     {32767, 32769},   {49151, 49153},
        {65536, 65536},   {131071, 131073}, {196607, 196609}, {262143, 262145}, {600000, 600000},
        {1000000, 1600},  {777777, 333333}, {1048577, 1048575},
    };
    enum class digits { random, ones, blocks };
    random_numbers rng;
    auto make = [&](big_int& x, std::size_t limbs, digits d) {
        switch (d) {
            case digits::random: rng.fill(x, limbs); return;
            case digits::ones:
                mpz_set_ui(x.get(), 0);
                mpz_setbit(x.get(), limbs * GMP_NUMB_BITS);
                mpz_sub_ui(x.get(), x.get(), 1);
                return;
            case digits::blocks:  // runs of ones and zeros, 1000 limbs each
                mp_limb_t* p = mpz_limbs_write(x.get(), static_cast<mp_size_t>(limbs));
                for (std::size_t i = 0; i < limbs; ++i) p[i] = (i / 1000) % 2 == 0 ? ~mp_limb_t{0} : 0;
                mpz_limbs_finish(x.get(), static_cast<mp_size_t>(limbs));
                return;
        }
    };
    const unsigned many = std::max(2u, usable_cpus());
    for (const shape& sh : shapes) {
        for (digits d : {digits::random, digits::ones, digits::blocks}) {
            big_int a, b, want;
            make(a, sh.a, d);
            make(b, sh.b, d);
            mpz_mul(want.get(), a.get(), b.get());
            for (unsigned threads : {1u, many}) {
                big_int got;
                mul_by(mul_method::ntt, got.get(), a.get(), b.get(), threads);
                EXPECT_EQ(mpz_cmp(got.get(), want.get()), 0)
                    << sh.a << " x " << sh.b << " limbs, digits " << static_cast<int>(d) << ", " << threads << " threads";
            }
        }
    }
    // Squares take one forward transform fewer.
    for (std::size_t limbs : {100000u, 700001u}) {
        big_int a, want;
        make(a, limbs, digits::ones);
        mpz_mul(want.get(), a.get(), a.get());
        for (unsigned threads : {1u, 3u, many}) {
            big_int got;
            mul_by(mul_method::ntt, got.get(), a.get(), a.get(), threads);
            EXPECT_EQ(mpz_cmp(got.get(), want.get()), 0) << limbs << " limbs squared, " << threads << " threads";
        }
    }
}

TEST(ntt, a_product_short_of_memory_at_any_allocation_throws_or_completes) {
    if (!ntt_available()) GTEST_SKIP() << "no AVX2 and FMA here";
    // Each allocation of a product on four threads fails in turn, on the calling thread,
    // where the threads are started and their barrier made: the product throws
    // bad_alloc or comes out right, and never waits for a thread that will not come.
    alarm(120);  // a wait that never ends fails the test
    random_numbers rng;
    big_int a, b, want;
    rng.fill(a, 40000);
    rng.fill(b, 40000);
    mpz_mul(want.get(), a.get(), b.get());
    std::vector<mp_limb_t> r(80000);
    int thrown = 0;
    for (long n = 1;; ++n) {
        allocations_before_failure = n;
        bool threw = false;
        try {
            ntt_mul(r.data(), mpz_limbs_read(a.get()), 40000, mpz_limbs_read(b.get()), 40000, 4);
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        const bool none_failed = allocations_before_failure > 0;
        allocations_before_failure = 0;
        if (threw) {
            ++thrown;
            continue;
        }
        mpz_t got;  // a view of r, not to be cleared
        mpz_roinit_n(got, r.data(), 80000);
        EXPECT_EQ(mpz_cmp(got, want.get()), 0) << "allocation " << n << " failed";
        if (none_failed) break;
    }
    alarm(0);
    EXPECT_GT(thrown, 0) << "no allocation failed";
}

TEST(ntt, products_modulo_two_to_the_l_less_one_equal_gmps) {
    if (!ntt_available()) GTEST_SKIP() << "no AVX2 and FMA here";
    // Moduli from the longer operand's bits to just short of the whole product's, and
    // all-ones operands, whose cyclic coefficients come nearest the primes' bound.
    struct shape {
        std::size_t a, b;
        double modulus;  // min_bits, in parts of the whole product's bits
    };
    const shape shapes[] = {
        {40000, 20000, 0.67}, {40000, 20000, 0.5}, {65536, 65536, 0.5},  {300000, 150000, 0.7},
        {131073, 70000, 0.7}, {500000, 250000, 0.6}, {20000, 19999, 0.55},
    };
    random_numbers rng;
    const unsigned many = std::max(2u, usable_cpus());
    for (const shape& sh : shapes) {
        for (bool ones : {false, true}) {
            big_int a, b, modulus, want;
            if (ones) {
                mpz_setbit(a.get(), sh.a * GMP_NUMB_BITS);
                mpz_sub_ui(a.get(), a.get(), 1);
                mpz_setbit(b.get(), sh.b * GMP_NUMB_BITS);
                mpz_sub_ui(b.get(), b.get(), 1);
            } else {
                rng.fill(a, sh.a);
                rng.fill(b, sh.b);
            }
            const auto min_bits =
                static_cast<std::uint64_t>(sh.modulus * static_cast<double>((sh.a + sh.b) * GMP_NUMB_BITS));
            const std::size_t L = ntt_wrapped_bits(sh.a, sh.b, min_bits);
            ASSERT_GE(L, min_bits) << sh.a << " x " << sh.b;
            mpz_setbit(modulus.get(), L);
            mpz_sub_ui(modulus.get(), modulus.get(), 1);
            mpz_mul(want.get(), a.get(), b.get());
            mpz_mod(want.get(), want.get(), modulus.get());
            for (unsigned threads : {1u, many}) {
                big_int got;
                const std::size_t n = (L + 63) / 64;
                ntt_mul_wrapped(mpz_limbs_write(got.get(), static_cast<mp_size_t>(n + 3)), mpz_limbs_read(a.get()), sh.a,
                                mpz_limbs_read(b.get()), sh.b, min_bits, threads);
                mpz_limbs_finish(got.get(), static_cast<mp_size_t>(n));
                EXPECT_EQ(mpz_cmp(got.get(), want.get()), 0)
                    << sh.a << " x " << sh.b << " modulo 2^" << L << " - 1, ones " << ones << ", " << threads << " threads";
            }
        }
    }
}

// A window of a product against the whole product's bits: windows that keep the top of
// the product (no shorter transform), that drop most of it (the wrapped one), on and off
// limb edges, and products whose bits just below the window are all zero, where the
// part that wraps round may or may not have carried into the window.
TEST(multiply, a_window_of_a_product_equals_the_same_bits_of_the_whole) {
    random_numbers rng;
    struct shape {
        std::size_t a, b;        // limbs
        std::int64_t lo, hi;     // bits; negative: from the product's top
    };
    const std::int64_t top = -1;
    const shape shapes[] = {
        {30000, 15000, 64 * 15000, 64 * 30000},          {30000, 15000, 64 * 15000 + 13, 64 * 30000 - 7},
        {60000, 30000, 100, 200000},                     {60000, 30000, 64 * 20000, top},
        {200000, 100000, 64 * 100000 - 5, 64 * 200000},  {100000, 2500, 64 * 90000, 64 * 99000},
        {500, 400, 7000, 20000},                         {20000, 20000, 64 * 19000, 64 * 20000 + 1},
    };
    const unsigned many = std::max(2u, usable_cpus());
    for (const shape& sh : shapes) {
        for (int kind = 0; kind < 3; ++kind) {
            big_int a, b, whole, want;
            rng.fill(a, sh.a);
            rng.fill(b, sh.b);
            const std::uint64_t lo = static_cast<std::uint64_t>(sh.lo);
            const std::uint64_t bits = (sh.a + sh.b) * GMP_NUMB_BITS;
            const std::uint64_t hi = sh.hi < 0 ? bits : static_cast<std::uint64_t>(sh.hi);
            if (kind > 0 && lo >= 128) {
                // b = 1 + 2^lo: the product is a + a 2^lo, its bits below lo a's own.
                // kind 1: those bits zero under the window, as if a carry had left them
                // so; kind 2: all ones, so that the part that wraps round carries in.
                if (kind == 1) {
                    for (std::uint64_t i = lo - 64; i < lo; ++i) mpz_clrbit(a.get(), i);
                } else {
                    for (std::uint64_t i = 0; i < lo; ++i) mpz_setbit(a.get(), i);
                }
                mpz_set_ui(b.get(), 1);
                mpz_setbit(b.get(), lo);
            }
            mpz_mul(whole.get(), a.get(), b.get());
            mpz_tdiv_q_2exp(want.get(), whole.get(), lo);
            mpz_fdiv_r_2exp(want.get(), want.get(), hi - lo);
            for (unsigned threads : {1u, many}) {
                big_int got;
                big_mul_window(got.get(), a.get(), b.get(), lo, hi, threads);
                EXPECT_EQ(mpz_cmp(got.get(), want.get()), 0)
                    << sh.a << " x " << sh.b << " bits " << lo << " .. " << hi << ", kind " << kind << ", " << threads
                    << " threads";
            }
            // Into an operand.
            big_mul_window(a.get(), a.get(), b.get(), lo, hi, many);
            EXPECT_EQ(mpz_cmp(a.get(), want.get()), 0) << sh.a << " x " << sh.b << " into its operand";
        }
    }
}

// A product's offset from floor(x 2^s) against the product itself: x a power of two far
// up (as in Newton's step), a number shifted up or down (as in a quotient's remainder),
// offsets of both signs, and sizes with and without the wrapped transform.
TEST(multiply, a_products_offset_equals_the_product_less_the_number) {
    random_numbers rng;
    struct shape {
        std::size_t a, b;  // limbs
        int s;  // x a power of two far up (1), a number shifted up (2) or down (-1), or not (0)
    };
    const shape shapes[] = {
        {40000, 20000, 0},   {40000, 20000, 1}, {40000, 20000, -1}, {40000, 20000, 2}, {100000, 60000, 1},
        {100000, 60000, -1}, {30000, 29000, 0}, {500, 400, 1},      {500, 400, -1},

    };
    const unsigned many = std::max(2u, usable_cpus());
    for (const shape& sh : shapes) {
        for (int sign : {1, -1}) {
            big_int a, b, x, product, want;
            rng.fill(a, sh.a);
            rng.fill(b, sh.b);
            std::int64_t s = 0;
            std::uint64_t bits = 0;
            if (sh.s == 1) {
                // b = floor(2^s / a) (or one more): a b - 2^s lies within a of 0.
                s = static_cast<std::int64_t>((sh.a + sh.b) * GMP_NUMB_BITS);
                mpz_set_ui(x.get(), 1);
                mpz_mul_2exp(b.get(), x.get(), static_cast<mp_bitcnt_t>(s));
                mpz_tdiv_q(b.get(), b.get(), a.get());
                if (sign < 0) mpz_add_ui(b.get(), b.get(), 1);
                bits = mpz_sizeinbase(a.get(), 2) + 1;
            } else {
                // An offset of either sign and a fifth of the product's bits.
                bits = (sh.a + sh.b) * GMP_NUMB_BITS / 5;
                big_int offset;
                mpz_urandomb(offset.get(), rng.state, bits - 1);
                if (sign < 0) mpz_neg(offset.get(), offset.get());
                mpz_mul(x.get(), a.get(), b.get());
                mpz_sub(x.get(), x.get(), offset.get());
                if (sh.s == 2) {
                    // x 2^300 falls short of the product by the offset and x's lost bits.
                    s = 300;
                    mpz_fdiv_q_2exp(x.get(), x.get(), 300);
                }
                if (sh.s < 0) {
                    // floor(x 2^-777) is the same with random bits below.
                    s = -777;
                    big_int low;
                    mpz_urandomb(low.get(), rng.state, 777);
                    mpz_mul_2exp(x.get(), x.get(), 777);
                    mpz_add(x.get(), x.get(), low.get());
                }
            }
            mpz_mul(product.get(), a.get(), b.get());
            if (s >= 0) {
                mpz_mul_2exp(want.get(), x.get(), static_cast<mp_bitcnt_t>(s));
            } else {
                mpz_fdiv_q_2exp(want.get(), x.get(), static_cast<mp_bitcnt_t>(-s));
            }
            mpz_sub(want.get(), product.get(), want.get());
            ASSERT_LT(mpz_sizeinbase(want.get(), 2), bits) << sh.a << " x " << sh.b;
            for (unsigned threads : {1u, many}) {
                big_int got;
                big_mul_offset(got.get(), a.get(), b.get(), x.get(), s, bits, threads);
                EXPECT_EQ(mpz_cmp(got.get(), want.get()), 0)
                    << sh.a << " x " << sh.b << ", s " << s << ", sign " << sign << ", " << threads << " threads";
            }
            big_mul_offset(a.get(), a.get(), b.get(), x.get(), s, bits, many);
            EXPECT_EQ(mpz_cmp(a.get(), want.get()), 0) << sh.a << " x " << sh.b << " into its operand";
        }
    }
    // floor(x 2^s) just short of the wrapped modulus 2^L - 1 in residue, and a positive
    // offset: the product's residue comes round past zero, below x's.
    if (!ntt_available()) return;
    const std::size_t a_limbs = 30000;
    const std::uint64_t bits = 40000 * GMP_NUMB_BITS;
    // b below 2^L, of as many limbs as L takes, for the L of a and such a b.
    std::size_t L = 0, b_limbs = a_limbs;
    for (int i = 0; i < 4; ++i) {
        L = ntt_wrapped_bits(std::max(a_limbs, b_limbs), std::min(a_limbs, b_limbs), bits + 2);
        ASSERT_GT(L, 0u);
        b_limbs = (L + 63) / 64;
    }
    big_int a, b, modulus, x, want, got;
    rng.fill(a, a_limbs);
    mpz_setbit(modulus.get(), L);
    mpz_sub_ui(modulus.get(), modulus.get(), 1);
    // b = 5 / a modulo 2^L - 1: a b leaves 5 modulo 2^L - 1.
    ASSERT_NE(mpz_invert(b.get(), a.get(), modulus.get()), 0);
    mpz_mul_ui(b.get(), b.get(), 5);
    mpz_mod(b.get(), b.get(), modulus.get());
    ASSERT_EQ(ntt_wrapped_bits(std::max(a_limbs, mpz_size(b.get())), std::min(a_limbs, mpz_size(b.get())), bits + 2), L);
    mpz_set_ui(want.get(), 1000);  // the offset, above the product's residue
    mpz_mul(x.get(), a.get(), b.get());
    mpz_sub(x.get(), x.get(), want.get());
    big_mul_offset(got.get(), a.get(), b.get(), x.get(), 0, bits, many);
    EXPECT_EQ(mpz_cmp(got.get(), want.get()), 0) << "a residue that comes round past zero";
}

TEST(multiply, every_method_with_the_result_in_an_operand) {
    random_numbers rng;
    big_int a, b, ab, aa;
    rng.fill(a, 120000);
    rng.fill(b, 90000);
    mpz_neg(b.get(), b.get());
    mpz_mul(ab.get(), a.get(), b.get());
    mpz_mul(aa.get(), a.get(), a.get());
    for (mul_method m : all_methods) {
        for (alias al : {alias::r_is_a, alias::r_is_b, alias::square, alias::square_in_place}) {
            const bool square = al == alias::square || al == alias::square_in_place;
            EXPECT_EQ(mpz_cmp(product(m, a, b, al, usable_cpus()).get(), (square ? aa : ab).get()), 0)
                << mul_method_name(m) << ", alias " << static_cast<int>(al);
        }
    }
}

TEST(multiply, the_fft_holds_no_more_workers_than_its_threads_allow) {
    // From about 4.4 * 10^6 limbs FLINT asks for workers again inside its steps, and
    // would hold twice as many as allowed.
    const unsigned threads = std::min(4u, usable_cpus());
    if (threads < 3) GTEST_SKIP() << "takes 3 CPUs to tell";
    random_numbers rng;
    big_int a, b, want, got;
    rng.fill(a, 4500000);
    rng.fill(b, 4500000);
    mpz_mul(want.get(), a.get(), b.get());
    most_workers_held = 0;
    mul_by(mul_method::fft, got.get(), a.get(), b.get(), threads);
    EXPECT_EQ(mpz_cmp(got.get(), want.get()), 0);
    EXPECT_GT(most_workers_held.load(), 0);
    EXPECT_LE(most_workers_held.load(), threads - 1);
}

TEST(multiply, products_running_at_once_each_within_its_threads) {
    // Four callers share the CPUs, and so FLINT's workers: the allowances sum to the
    // CPUs, then to more than the CPUs.
    const unsigned cpus = usable_cpus();
    for (unsigned share : {std::max(1u, cpus / 4), cpus}) {
        random_numbers rng;
        constexpr int callers = 4, rounds = 3;
        std::vector<big_int> a(callers), b(callers), want(callers);
        for (int i = 0; i < callers; ++i) {
            rng.fill(a[i], 300000 + 70000 * static_cast<std::size_t>(i));
            rng.fill(b[i], 200000);
            mpz_mul(want[i].get(), a[i].get(), b[i].get());
        }
        std::vector<int> right(callers, 0);
        most_workers_held = 0;
        std::vector<std::thread> pool;
        for (int i = 0; i < callers; ++i)
            pool.emplace_back([&, i] {
                for (int k = 0; k < rounds; ++k) {
                    big_int r;
                    mul_by(mul_method::fft, r.get(), a[i].get(), b[i].get(), share);
                    right[i] += mpz_cmp(r.get(), want[i].get()) == 0;
                }
            });
        for (std::thread& t : pool) t.join();
        for (int i = 0; i < callers; ++i) EXPECT_EQ(right[i], rounds) << "caller " << i << ", " << share << " threads";
        EXPECT_LE(most_workers_held.load(), static_cast<long>(callers * (share - 1))) << share << " threads";
    }
}

// ---- memory running out ------------------------------------------------------------
// The child case runs in a process of its own (this binary again, under an environment
// variable), so that FLINT's workers are made there, after the fork.

constexpr const char* child_variable = "DIGIT_CHURN_MULTIPLY_CHILD";

std::size_t address_space_now() {
    unsigned long pages = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr || std::fscanf(f, "%lu", &pages) != 1) std::abort();
    std::fclose(f);
    return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

void set_address_limit(rlim_t bytes) {
    rlimit lim{};
    getrlimit(RLIMIT_AS, &lim);
    lim.rlim_cur = bytes;
    setrlimit(RLIMIT_AS, &lim);
}

// Exit status of the child: 0 when every product by `method` under a limit came out
// right or threw std::bad_alloc, and both happened; 1 for a wrong product, 2 when it
// never threw or never succeeded.
int products_under_tightening_limits(mul_method method) {
    // Big blocks straight from mmap and back, and one arena for all threads: the arenas
    // of other threads hold address space in reserve, which a failed allocation would
    // fall back on. So the room left is the same after every attempt.
    mallopt(M_MMAP_THRESHOLD, 128 << 10);
    mallopt(M_TRIM_THRESHOLD, 128 << 10);
    mallopt(M_ARENA_MAX, 1);
    install_big_memory_functions();
    random_numbers rng;
    big_int a, b, want, warm;
    rng.fill(a, 200000);
    rng.fill(b, 150000);
    mpz_mul(want.get(), a.get(), b.get());
    const unsigned threads = usable_cpus();
    // FLINT's workers and reserve, made before any limit.
    mul_by(mul_method::fft, warm.get(), a.get(), b.get(), threads);
    int thrown = 0, right = 0;
    // From no room at all to enough for the FFT's buffers (about five times the operands'
    // 2.8 MB) in steps of 512 kB, then on to room for the stacks of the Karatsuba split's
    // threads (8 MB each) in steps of 8 MB.
    for (std::size_t room = 0; room <= (128u << 20); room += room < (24u << 20) ? 512u << 10 : 8u << 20) {
        big_int r;
        mpz_realloc2(r.get(), 64);
        set_address_limit(address_space_now() + room);
        bool failed = false;
        try {
            mul_by(method, r.get(), a.get(), b.get(), threads);
        } catch (const std::bad_alloc&) {
            failed = true;
        }
        set_address_limit(RLIM_INFINITY);
        if (failed) {
            ++thrown;
        } else if (mpz_cmp(r.get(), want.get()) == 0) {
            ++right;
        } else {
            std::fprintf(stderr, "%s: a wrong product with %zu bytes of room\n", mul_method_name(method), room);
            return 1;
        }
    }
    std::fprintf(stderr, "%s on %u threads: %d thrown, %d right\n", mul_method_name(method), threads, thrown, right);
    return thrown > 0 && right > 0 ? 0 : 2;
}

// Numbers of a few MB on live on pages of their own, smaller ones on the heap: a
// number's digits must survive every move of its storage between the two, and within
// pages it already has.
TEST(multiply, numbers_keep_their_digits_as_their_storage_grows_and_shrinks) {
    install_big_memory_functions();
    random_numbers rng;
    big_int x, want;
    constexpr std::size_t mb_limbs = (std::size_t{1} << 20) / sizeof(mp_limb_t);
    rng.fill(want, mb_limbs + mb_limbs / 2);
    mpz_set(x.get(), want.get());
    // Room in MB, in turn: heap, pages, the same pages, more pages, fewer (but most of
    // them), heap again, pages again, the same pages, heap, pages, and the heap from
    // pages it would fill most of (its size then tells where it is freed).
    for (const double mb : {2.0, 5.0, 5.5, 20.0, 11.0, 3.0, 8.0, 4.5, 3.0, 5.0, 3.5}) {
        mpz_realloc2(x.get(), static_cast<mp_bitcnt_t>(mb * static_cast<double>(mb_limbs) * GMP_NUMB_BITS));
        ASSERT_EQ(mpz_cmp(x.get(), want.get()), 0) << mb << " MB";
        // The storage is whole: its top limb can be written.
        mpz_setbit(x.get(), static_cast<mp_bitcnt_t>(mb * static_cast<double>(mb_limbs) * GMP_NUMB_BITS) - 1);
        mpz_clrbit(x.get(), static_cast<mp_bitcnt_t>(mb * static_cast<double>(mb_limbs) * GMP_NUMB_BITS) - 1);
        ASSERT_EQ(mpz_cmp(x.get(), want.get()), 0) << mb << " MB";
    }
    // A product far bigger than its destination's room, and its square.
    big_int p, q;
    mpz_mul(p.get(), x.get(), x.get());
    mpz_pow_ui(q.get(), want.get(), 2);
    EXPECT_EQ(mpz_cmp(p.get(), q.get()), 0);
}

TEST(multiply_child, products_under_tightening_limits) {
    const char* method = std::getenv(child_variable);
    if (method == nullptr) GTEST_SKIP() << "runs only as the child of exhausted_memory";
    std::fflush(stdout);
    _exit(products_under_tightening_limits(static_cast<mul_method>(std::atoi(method))));
}

TEST(multiply, exhausted_memory_throws_bad_alloc_never_aborts) {
#if defined(DIGIT_CHURN_SANITIZED)
    GTEST_SKIP() << "the sanitizers need more address space than the limit leaves";
#endif
    for (mul_method m : all_methods) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            setenv(child_variable, std::to_string(static_cast<int>(m)).c_str(), 1);
            execl("/proc/self/exe", "multiply_test", "--gtest_filter=multiply_child.products_under_tightening_limits",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << mul_method_name(m) << ": ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << mul_method_name(m);
    }
}

}  // namespace
