// Integers to base-10^9 limbs and back, against GMP's own decimal strings: random
// limbs, and the shapes where a conversion by fractions is most easily wrong (zeros,
// nines, runs of either across a split, the largest value).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "bigint/radix.h"

namespace {

using limbs = std::vector<std::uint32_t>;

void gmp_from_limbs(const limbs& in, big_int& x) {
    std::string text;
    char buf[16];
    for (std::uint32_t v : in) {
        std::snprintf(buf, sizeof buf, "%09u", v);
        text += buf;
    }
    mpz_set_str(x.get(), text.c_str(), 10);
}

struct shape {
    const char* name;
    limbs (*make)(std::size_t count, std::mt19937_64& rnd);
};

limbs random_limbs(std::size_t n, std::mt19937_64& rnd) {
    limbs v(n);
    for (auto& x : v) x = static_cast<std::uint32_t>(rnd() % radix_base);
    return v;
}

const shape shapes[] = {
    {"random", random_limbs},
    {"zero", [](std::size_t n, std::mt19937_64&) { return limbs(n, 0); }},
    {"largest", [](std::size_t n, std::mt19937_64&) { return limbs(n, radix_base - 1); }},
    {"one half", [](std::size_t n, std::mt19937_64&) {
         limbs v(n, 0);
         v[0] = radix_base / 2;
         return v;
     }},
    {"last limb only", [](std::size_t n, std::mt19937_64&) {
         limbs v(n, 0);
         v[n - 1] = 7;
         return v;
     }},
    {"nines after each power of two", [](std::size_t n, std::mt19937_64& rnd) {
         limbs v = random_limbs(n, rnd);
         for (std::size_t p = 1; p < n; p *= 2)
             for (std::size_t i = p; i < std::min(n, p + 3); ++i) v[i] = radix_base - 1;
         return v;
     }},
    {"zeros after each power of two", [](std::size_t n, std::mt19937_64& rnd) {
         limbs v = random_limbs(n, rnd);
         for (std::size_t p = 1; p < n; p *= 2)
             for (std::size_t i = p; i < std::min(n, p + 3); ++i) v[i] = 0;
         return v;
     }},
    {"leading zeros", [](std::size_t n, std::mt19937_64& rnd) {
         limbs v = random_limbs(n, rnd);
         std::fill(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n * 2 / 3), 0);
         return v;
     }},
};

TEST(radix, integers_to_limbs_and_back_match_gmp) {
    std::mt19937_64 rnd(5);
    // The last count's 5^(9 count) is long enough to be divided by on threads.
    for (std::size_t count : {1u, 2u, 5u, 256u, 257u, 300u, 513u, 1000u, 4099u, 20000u, 60000u}) {
        // With the reciprocal each conversion is a product, without it a quotient, by a
        // reciprocal of its own or by one made ahead.
        decimal_radix by_quotient(count, 2), by_product(count, 2), ahead(count, 2);
        by_product.prepare_to_limbs(2);
        ahead.prepare_quotients(2);
        for (const shape& sh : shapes) {
            const limbs want = sh.make(count, rnd);
            big_int x, back;
            gmp_from_limbs(want, x);
            for (unsigned threads : {1u, 4u}) {
                for (const decimal_radix* radix : {&by_product, &by_quotient, &ahead}) {
                    limbs got(count + 1, 0xDEADBEEF);  // a sentinel past the end
                    radix->to_limbs(x, std::span(got).first(count), threads);
                    EXPECT_EQ(got[count], 0xDEADBEEF);
                    got.pop_back();
                    ASSERT_EQ(got, want) << sh.name << ", " << count << " limbs, " << threads << " threads, by "
                                         << (radix == &by_product ? "product"
                                             : radix == &ahead     ? "quotient, reciprocal ahead"
                                                                   : "quotient");
                }
                by_product.from_limbs(back, want, threads);
                ASSERT_EQ(mpz_cmp(back.get(), x.get()), 0) << sh.name << ", " << count << " limbs";
            }
        }
    }
}

TEST(radix, powers_made_in_two_goes_are_the_powers_of_five) {
    // The smaller powers first, the rest later, as a run makes them beside its tree.
    for (std::size_t count : {2u, 3u, 256u, 257u, 4097u, 70000u}) {
        std::vector<big_int> pow = radix_powers(count / 4, 2);
        extend_radix_powers(pow, count, 2);
        ASSERT_EQ(pow.size(), static_cast<std::size_t>(split_level(count)) + 1) << count << " limbs";
        for (std::size_t i = 0; i < pow.size(); ++i) {
            big_int want;
            mpz_ui_pow_ui(want.get(), 5, radix_power_shift(static_cast<int>(i)));
            EXPECT_EQ(mpz_cmp(pow[i].get(), want.get()), 0) << count << " limbs, level " << i;
        }
    }
}

TEST(radix, the_modulus_is_a_power_of_ten) {
    // Counts whose top bit lies in the powers' table or one level past it.
    for (std::size_t count : {1u, 2u, 3u, 4u, 7u, 8u, 255u, 256u, 257u, 1024u, 1025u, 4097u}) {
        decimal_radix radix(count, 2);
        big_int want;
        mpz_ui_pow_ui(want.get(), 10, 9 * count);
        EXPECT_EQ(mpz_cmp(radix.modulus().get(), want.get()), 0) << count << " limbs";
    }
}

}  // namespace

namespace {

TEST(radix, a_tracked_conversion_stopped_anywhere_is_taken_up_to_the_same_limbs) {
    // A fraction of 300 000 limbs converted whole, against the same converted with its
    // progress listed: stopped at a moment (a freeze from another thread), the pieces
    // it had left and the limbs outside them are taken up by a second conversion,
    // which must end on the same limbs. Early stops, late ones, and one after the end.
    const std::size_t n = 300000;
    big_int f;
    {
        gmp_randstate_t state;
        gmp_randinit_default(state);
        gmp_randseed_ui(state, 11);
        mpz_urandomb(f.get(), state, fraction_bits(n));
        gmp_randclear(state);
    }
    const std::vector<big_int> pow = radix_powers(n, 4);
    limbs want(n);
    {
        big_int copy;
        mpz_set(copy.get(), f.get());
        const fraction_job job{&pow, 4, fraction_cut::checked, nullptr, {}};
        fraction_to_limbs(copy, want, job);
    }
    for (int delay_us : {0, 200, 1000, 3000, 10000, 200000}) {
        limbs out(n, 0);
        conversion_progress progress;
        auto whole = std::make_shared<big_int>();
        mpz_set(whole->get(), f.get());
        progress.seed({fraction_piece{0, n, true, whole}});
        whole.reset();
        const fraction_job job{&pow, 4, fraction_cut::checked, nullptr, {}};
        std::thread t([&] { fraction_to_limbs_tracked(progress, out, job); });
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
        std::vector<fraction_piece> left = progress.freeze();
        limbs taken(n, 0);
        std::size_t at = 0;
        for (const auto& p : left) {
            ASSERT_GE(p.offset, at) << delay_us << " us: pieces in order, apart";
            std::copy(out.begin() + static_cast<std::ptrdiff_t>(at), out.begin() + static_cast<std::ptrdiff_t>(p.offset),
                      taken.begin() + static_cast<std::ptrdiff_t>(at));
            at = p.offset + p.len;
        }
        std::copy(out.begin() + static_cast<std::ptrdiff_t>(at), out.end(), taken.begin() + static_cast<std::ptrdiff_t>(at));
        progress.thaw();
        t.join();
        EXPECT_TRUE(out == want) << delay_us << " us: the conversion itself";
        conversion_progress again;
        again.seed(left);
        fraction_to_limbs_tracked(again, taken, job);
        EXPECT_TRUE(taken == want) << delay_us << " us: taken up from " << left.size() << " pieces";
    }
}

TEST(radix, pieces_taken_up_give_the_same_limbs_on_any_number_of_cpus) {
    // Pieces of a conversion taken up, each its own random fraction: on one CPU one
    // after the other; on three and four, the twenty pieces taken by each CPU in turn,
    // the fewer all at once, each with CPUs by its work. Every way must write the same
    // limbs and find the same places in doubt.
    struct row {
        const char* what;
        std::vector<std::size_t> lens;  // side by side from offset 0, a gap of 3 limbs after each
    };
    const std::vector<row> rows = {
        {"twenty pieces, uneven", {40000, 3000, 17, 25000, 9000, 1, 60000, 512, 4096, 7000,
                                   12000, 800, 33000, 2, 5000, 18000, 640, 21000, 100, 14000}},
        {"five pieces", {50000, 20000, 30000, 1000, 45000}},
        {"two pieces, one large", {120000, 900}},
    };
    for (const row& r : rows) {
        std::size_t count = 0;
        for (std::size_t len : r.lens) count += len + 3;
        std::vector<fraction_piece> pieces;
        gmp_randstate_t state;
        gmp_randinit_default(state);
        gmp_randseed_ui(state, r.lens.size());
        std::size_t at = 0;
        for (std::size_t i = 0; i < r.lens.size(); ++i) {
            auto f = std::make_shared<big_int>();
            mpz_urandomb(f->get(), state, fraction_bits(r.lens[i]));
            const bool last = i + 1 == r.lens.size();
            const std::size_t len = last ? r.lens[i] + 3 : r.lens[i];  // the last runs to the end
            pieces.push_back({at, len, last, std::move(f)});
            at += r.lens[i] + 3;
        }
        gmp_randclear(state);
        const std::vector<big_int> pow = radix_powers(count, 4);
        limbs want;
        bool want_unsettled = false;
        for (unsigned threads : {1u, 3u, 4u}) {
            limbs out(count, 7);
            conversion_progress progress;
            progress.seed(pieces);
            std::atomic<bool> unsettled{false};
            const fraction_job job{&pow, threads, fraction_cut::checked, &unsettled, {}};
            fraction_to_limbs_tracked(progress, out, job);
            EXPECT_TRUE(progress.freeze().empty()) << r.what << ", " << threads << " CPUs: nothing left";
            progress.thaw();
            if (threads == 1) {
                want = out;
                want_unsettled = unsettled.load();
                continue;
            }
            EXPECT_TRUE(out == want) << r.what << ", " << threads << " CPUs";
            EXPECT_EQ(unsettled.load(), want_unsettled) << r.what << ", " << threads << " CPUs";
        }
    }
}

}  // namespace
