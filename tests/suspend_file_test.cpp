// Suspension by the q key, the suspend file, and resumption from it.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <memory>
#include <filesystem>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <gmp.h>
#include <unistd.h>

#include "bigint/divide.h"
#include "bigint/radix.h"
#include "platform/file_sink.h"
#include "bigint/multiply.h"
#include "bigint/ntt.h"
#include "series/checkpoint.h"
#include "series/series_state.h"
#include "series/suspend_file.h"
#include "tests/support/child_process.h"
#include "tests/support/fixtures.h"
#include "base/limb.h"
#include "tests/support/suspend_image.h"

namespace {

const std::string scale_line = "--------20--------40--------60--------80-------100 [%]\n";

bool all_zero(const std::vector<std::uint32_t>& v) {
    for (auto l : v)
        if (l != 0) return false;
    return true;
}

TEST(suspend, q_from_a_pipe_saves_a_state_that_resumes_to_the_same_digits) {
    temp_folder dir;
    const std::string sav = dir.path("run.sav");
    child_result r = run_with_keys({"-d", "100000", "-r", sav, "-f", "raw", "-e", "no"}, "q");
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(sjis("計算中...\n") + scale_line));
    EXPECT_TRUE(r.err.ends_with("\n" + sjis("現在の状態を書き出しました。\n")));
    EXPECT_EQ(read_file(sav).size(), 24u + 8u * 11117u);
    image_fields f;
    ASSERT_TRUE(parse_image(read_file(sav), f));
    EXPECT_EQ(f.format, 2u);
    EXPECT_EQ(f.lead, 0u);
    EXPECT_FALSE(all_zero(f.term)) << "suspended before the end";
    expect_sound_suspension(100000, sav);

    child_result resumed = run_digit_churn({"-r", sav, "-f", "text"});
    ASSERT_EQ(resumed.status, 0);
    EXPECT_TRUE(resumed.out == e_digits(100000) + "\n") << "the file's layout wins over -f";
    EXPECT_EQ(reported_k(resumed.err), 25219u);
    EXPECT_TRUE(resumed.err.starts_with(sjis("計算中...\n") + scale_line));
}

TEST(resume, the_loops_first_states_resume_like_any_other) {
    // The state after the first pass (what a q before the first step ends saves) is
    // taken up without reading its limbs; the one after it is read. Both must go on to
    // the same places and the same last pass.
    temp_folder dir;
    for (std::uint32_t digits : {1000u, 300000u}) {
        // The last pass as the run without a suspend file finds it, by binary splitting.
        const std::uint32_t last_k = reported_k(run_digit_churn({"-d", std::to_string(digits)}).err);
        for (std::uint64_t passes : {1u, 2u}) {
            image_fields f = straight_state(digits, passes);
            f.format = 2;
            f.lead = 0;
            const std::string sav = dir.path("first.sav");
            write_file(sav, suspend_image(f));
            child_result r = run_digit_churn({"-r", sav});
            ASSERT_EQ(r.status, 0) << digits << " places, " << passes << " passes";
            EXPECT_TRUE(r.out == e_digits(digits) + "\n") << digits << " places, " << passes << " passes";
            EXPECT_EQ(reported_k(r.err), last_k) << digits << " places";
        }
    }
}

TEST(suspend, suspensions_at_many_passes_match_the_straight_loop) {
    temp_folder dir;
    const std::string sav = dir.path("run.sav");
    const std::string digits = "60000";
    // Bytes before the q are other keys, read and ignored one a look at the key.
    for (unsigned cpus : {1u, 2u, 0u}) {
        for (std::size_t before : {0u, 3u, 12u}) {
            child_result r = run_on_cpus(cpus, {"-d", digits, "-r", sav, "-f", "raw"}, std::string(before, 'x') + "q");
            ASSERT_EQ(r.status, 0);
            expect_sound_suspension(60000, sav);
            if (cpus == 1 && before == 0) {
                // One thread still looks at the key while it computes.
                image_fields early;
                ASSERT_TRUE(parse_image(read_file(sav), early));
                EXPECT_FALSE(all_zero(early.term)) << "suspended only after the last pass";
            }
            // Suspend the resumed run again, then finish it.
            child_result again = run_on_cpus(cpus, {"-r", sav}, std::string(before, 'y') + "q");
            ASSERT_EQ(again.status, 0);
            expect_sound_suspension(60000, sav);
            child_result done = run_on_cpus(cpus, {"-r", sav}, "");
            ASSERT_EQ(done.status, 0);
            image_fields saved;
            ASSERT_TRUE(parse_image(read_file(sav), saved));
            EXPECT_EQ(reported_k(done.err), all_zero(saved.term) ? saved.k + 1 : 15936u);
            EXPECT_TRUE(done.out == "2." + e_digits(60000) + "\n");
        }
    }
}

// The count limbs of x < 10^(9 count), by GMP's own decimal conversion.
std::vector<std::uint32_t> limbs_of(const mpz_t x, std::size_t count) {
    std::string text(mpz_sizeinbase(x, 10) + 2, '\0');
    mpz_get_str(text.data(), 10, x);
    text.resize(std::strlen(text.c_str()));
    if (text == "0") text.clear();
    text.insert(0, 9 * count - text.size(), '0');
    std::vector<std::uint32_t> v(count);
    for (std::size_t i = 0; i < count; ++i) v[i] = static_cast<std::uint32_t>(std::stoul(text.substr(9 * i, 9)));
    return v;
}

TEST(resume, a_sum_that_ends_just_short_of_a_carry_gets_the_loops_places) {
    // A long last step's growth is estimated to within a few units, which the guard
    // places take up unless the sum ends within them of a carry into the written ones.
    // A state crafted to end a few units short of one must give the loop's places, not
    // those of the carry. The term is long enough for an estimate, and k far out, so
    // that the loop to check it against is short. The places fill their last limb, so
    // that a carry shows in the last of them.
    const std::uint32_t digits = 699993;
    const std::size_t count = (digits + 8) / 9 + 5;
    const std::uint32_t k0 = 4000000000u;
    gmp_randstate_t rnd;
    gmp_randinit_default(rnd);
    gmp_randseed_ui(rnd, 3);
    mpz_t mod, guard, t0, t, g, x, s0;
    mpz_inits(mod, guard, t0, t, g, x, s0, nullptr);
    mpz_ui_pow_ui(mod, 10, 9 * count);
    mpz_ui_pow_ui(guard, 10, 9 * 5);
    mpz_urandomb(t0, rnd, 1100000);
    mpz_setbit(t0, 1100000 - 1);
    // What the loop adds from the state on, and its last pass.
    std::uint32_t last_k = k0;
    for (mpz_set(t, t0); mpz_sgn(t) != 0;) {
        mpz_add(g, g, t);
        mpz_tdiv_q_ui(t, t, ++last_k);
    }
    // The sum the loop ends on: random leading places, then the guard's 10^45 - 5.
    mpz_tdiv_q(x, mod, guard);
    mpz_urandomm(x, rnd, x);
    mpz_add_ui(x, x, 1);
    mpz_mul(x, x, guard);
    mpz_sub_ui(x, x, 5);
    mpz_sub(s0, x, g);
    mpz_mod(s0, s0, mod);
    image_fields f;
    f.digits = digits;
    f.format = 2;
    f.lead = 0;
    f.k = k0;
    f.sum = limbs_of(s0, count);
    f.term = limbs_of(t0, count);
    const std::string want = sum_digits(limbs_of(x, count), digits) + "\n";
    mpz_clears(mod, guard, t0, t, g, x, s0, nullptr);
    gmp_randclear(rnd);
    temp_folder dir;
    const std::string sav = dir.path("carry.sav");
    for (unsigned cpus : {1u, 0u}) {
        write_file(sav, suspend_image(f));
        child_result r = run_on_cpus(cpus, {"-r", sav});
        ASSERT_EQ(r.status, 0) << cpus << " CPUs";
        EXPECT_TRUE(r.out == want) << cpus << " CPUs";
        EXPECT_EQ(reported_k(r.err), last_k) << cpus << " CPUs";
    }
}

// A run saved with its work: q's at growing delays until one comes after the work is
// done, so that the checkpoint holds subtrees or the quotient. Returns the file's bytes.
std::string saved_with_work(const std::string& sav, std::uint32_t digits) {
    for (std::size_t before = 4; before < 100000; before += before / 2 + 1) {
        child_result r = run_with_keys({"-d", std::to_string(digits), "-r", sav, "-f", "raw", "-e", "no"},
                                       std::string(before, 'x') + "q");
        if (!r.err.ends_with(sjis("現在の状態を書き出しました。\n"))) break;
        image_fields f;
        if (parse_image(read_file(sav), f) && f.tail.size() > 4096) return read_file(sav);
    }
    return {};
}

TEST(suspend, q_at_any_moment_keeps_the_work_and_resumes_to_the_same_places) {
    // The q comes later and later, one byte of other keys read a millisecond, until a run
    // finishes first. Each save holds the state the run started from, exactly, and what
    // was done since; it is resumed and suspended again, then resumed to the end.
    temp_folder dir;
    const std::string sav = dir.path("run.sav");
    const std::uint32_t digits = 300000;
    const std::uint32_t last_k = reported_k(run_digit_churn({"-d", std::to_string(digits)}).err);
    int with_work = 0;
    for (unsigned cpus : {1u, 2u, 0u}) {
        for (std::size_t before = 2; before < 100000; before += before / 2 + 1) {
            child_result r = run_on_cpus(cpus, {"-d", std::to_string(digits), "-r", sav, "-f", "raw", "-e", "no"},
                                         std::string(before, 'x') + "q");
            ASSERT_EQ(r.status, 0);
            if (!r.err.ends_with(sjis("現在の状態を書き出しました。\n"))) break;  // finished first
            expect_sound_suspension(digits, sav);
            image_fields f;
            ASSERT_TRUE(parse_image(read_file(sav), f));
            EXPECT_EQ(f.k, 2u) << "a fresh run keeps its start";
            if (!f.tail.empty()) ++with_work;
            const std::size_t kept = f.tail.size();
            child_result again = run_on_cpus(cpus, {"-r", sav}, std::string(before / 2, 'y') + "q");
            ASSERT_EQ(again.status, 0);
            expect_sound_suspension(digits, sav);
            ASSERT_TRUE(parse_image(read_file(sav), f));
            if (again.err.ends_with(sjis("現在の状態を書き出しました。\n"))) {
                EXPECT_TRUE(kept == 0 || !f.tail.empty()) << "a second save keeps the first one's work";
            }
            child_result done = run_on_cpus(cpus, {"-r", sav}, "");
            ASSERT_EQ(done.status, 0);
            EXPECT_TRUE(done.out == e_digits(digits) + "\n") << cpus << " CPUs, q after " << before;
            EXPECT_EQ(reported_k(done.err), last_k);
        }
    }
    EXPECT_GT(with_work, 0) << "no q came while the work was under way";
}

TEST(resume, a_checkpoint_that_is_not_this_states_is_ignored_or_the_file_is_damaged) {
    temp_folder dir;
    const std::uint32_t digits = 999991;
    const std::string good = saved_with_work(dir.path("good.sav"), digits);
    ASSERT_FALSE(good.empty()) << "no save held work";
    const std::string other = saved_with_work(dir.path("other.sav"), digits - 9);
    ASSERT_FALSE(other.empty());
    const std::size_t state_bytes = 24 + 8 * static_cast<std::size_t>(limb_count(digits));
    const std::size_t other_state_bytes = 24 + 8 * static_cast<std::size_t>(limb_count(digits - 9));
    auto flipped = [&](std::size_t at) {
        std::string b = good;
        b[at] = static_cast<char>(b[at] ^ 0x10);
        return b;
    };
    const std::string version_two = [&] {
        std::string b = good;
        b[state_bytes + 8] = 2;
        return b;
    }();
    struct row {
        const char* what;
        std::string bytes;
        bool damaged;
    };
    const row rows[] = {
        {"a byte of the checkpoint's numbers flipped", flipped(state_bytes + (good.size() - state_bytes) / 2), false},
        {"a byte of its record of the state flipped", flipped(state_bytes + 20), false},
        {"its hash flipped", flipped(good.size() - 1), false},
        {"cut short", good.substr(0, good.size() - 9), false},
        {"cut in its header", good.substr(0, state_bytes + 20), false},
        {"another version", version_two, false},
        {"another run's", good.substr(0, state_bytes) + other.substr(other_state_bytes), false},
        {"a limb of the sum changed", flipped(24 + 4 * 1000), true},
        {"a limb of the term changed", flipped(state_bytes - 4 * 3), true},
    };
    const std::string sav = dir.path("run.sav");
    for (const row& r : rows) {
        write_file(sav, r.bytes);
        child_result c = run_digit_churn({"-r", sav});
        if (r.damaged) {
            EXPECT_EQ(c.status, 1) << r.what;
            EXPECT_EQ(c.err, sjis("中断ファイルが壊れています。\n")) << r.what;
            EXPECT_EQ(c.out, "") << r.what;
        } else {
            EXPECT_EQ(c.status, 0) << r.what << ": " << c.err.substr(c.err.size() > 200 ? c.err.size() - 200 : 0);
            EXPECT_TRUE(c.out == e_digits(digits) + "\n") << r.what;
        }
    }
}

std::string with_checkpoint(const image_fields& f, const split_checkpoint& c, const std::string& path);

// A later state's tree over (k0, K] and the numbers made of it, by GMP: the term t in
// binary, the root's P and Q, and x's last `len` limbs, whose 5^(9 len) is `odd`.
struct later_tree {
    std::uint64_t K = 0;
    std::size_t len = 0;
    big_int t, P, Q, odd;
};

later_tree tree_of(const image_fields& f) {
    const std::size_t count = f.term.size();
    later_tree r;
    mpz_ptr t = r.t.get(), P = r.P.get(), Q = r.Q.get();
    mpz_t j;
    mpz_init(j);
    for (std::uint32_t l : f.term) {
        mpz_mul_ui(t, t, 1000000000u);
        mpz_add_ui(t, t, l);
    }
    // K: the last divisor whose term is not zero, (k0+1)...K <= t.
    std::uint64_t K = f.k;
    mpz_set_ui(P, 1);
    for (;;) {
        mpz_mul_ui(j, P, K + 1);
        if (mpz_cmp(j, t) > 0) break;
        mpz_set(P, j);
        ++K;
    }
    // Q = sum over k0 < i <= K of (i+1)...K.
    mpz_set_ui(j, 1);
    for (std::uint64_t i = K; i > f.k; --i) {
        mpz_add(Q, Q, j);
        mpz_mul_ui(j, j, i);
    }
    mpz_clear(j);
    const std::size_t x_bits = mpz_sizeinbase(t, 2) + mpz_sizeinbase(Q, 2) - mpz_sizeinbase(P, 2) + 1;
    r.K = K;
    r.len = std::min(count, static_cast<std::size_t>(static_cast<double>(x_bits) / std::log2(1e9)) + 2);
    mpz_ui_pow_ui(r.odd.get(), 5, 9 * r.len);
    return r;
}

// A checkpoint of the division's operands for a state, made here by GMP from the tree
// over (k0, K] as a run makes them, cut.
split_checkpoint operands_checkpoint(const image_fields& f) {
    const later_tree tree = tree_of(f);
    const std::size_t len = tree.len;
    split_checkpoint c;
    c.kind = checkpoint_kind::operands;
    c.origin = f.k;
    c.last = tree.K;
    // Cut to their top p' + 4 bits, p' = fraction_bits(len), to the word, the divisor
    // rounded up.
    auto a = std::make_shared<big_int>(), d = std::make_shared<big_int>();
    mpz_mul(a->get(), tree.t.get(), tree.Q.get());
    mpz_mul(d->get(), tree.P.get(), tree.odd.get());
    const std::uint64_t keep = fraction_bits(len) + 4;
    const std::uint64_t cut_a = (mpz_sizeinbase(a->get(), 2) - keep) / 64, cut_d = (mpz_sizeinbase(d->get(), 2) - keep) / 64;
    mpz_tdiv_q_2exp(a->get(), a->get(), 64 * cut_a);
    mpz_tdiv_q_2exp(d->get(), d->get(), 64 * cut_d);
    mpz_add_ui(d->get(), d->get(), 1);
    c.dividend = a;
    c.divisor = d;
    c.operand_shift = fraction_bits(len) - 9 * len + 64 * cut_a - 64 * cut_d;
    c.quotient_limbs = len;
    // For the dividend alone: its cut and the root's P.
    c.dividend_cut = cut_a;
    auto root_P = std::make_shared<big_int>();
    mpz_set(root_P->get(), tree.P.get());
    c.root_product = root_P;
    return c;
}

// A state's file with a checkpoint of the division's operands after it, changed by
// `change`.
std::string with_operands(const image_fields& f, void (*change)(split_checkpoint&), const std::string& path) {
    split_checkpoint c = operands_checkpoint(f);
    if (change) change(c);
    return with_checkpoint(f, c, path);
}

// The end K of a fresh run's tree over (1, K] for `count` limbs: the least with
// K! > 10^(9 count).
std::uint64_t fresh_tree_end(std::size_t count) {
    mpz_t bound, fact;
    mpz_inits(bound, fact, nullptr);
    mpz_ui_pow_ui(bound, 10, 9 * count);
    mpz_set_ui(fact, 1);
    std::uint64_t K = 1;
    while (mpz_cmp(fact, bound) <= 0) mpz_mul_ui(fact, fact, ++K);
    mpz_clears(bound, fact, nullptr);
    return K;
}

// The state's file with the checkpoint c after it.
std::string with_checkpoint(const image_fields& f, const split_checkpoint& c, const std::string& path) {
    const std::string state = suspend_image(f);
    stream_hash h;
    h.add(state.data(), state.size());
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        file_sink sink(fd, true, false);
        EXPECT_TRUE(write_checkpoint(sink, c, f.digits, h.value()) && sink.finish());
        ::close(fd);
    }
    return state + read_file(path);
}

// A saved file but for the time in its header and the hashes that cover it: the state's
// arrays, and the checkpoint's head and body after the state's `state_bytes`.
std::string saved_body(const std::string& b, std::size_t state_bytes) {
    return b.substr(24, state_bytes - 24) + b.substr(state_bytes + 32, b.size() - state_bytes - 40);
}

TEST(resume, the_divisions_operands_are_taken_up_or_ignored_where_no_run_writes_them) {
    // From a later state the registry lists t Q and the root's P in place of the root
    // and the term once t Q is made, and the division's dividend and divisor once both
    // are; a file with either resumes from there. One whose divisor (or P) is 0, or
    // whose quotient would pass the fraction's bits, is not a structure a run writes: the
    // state alone is resumed. Either way the places are the loop's; a q at once keeps
    // what was taken up (or what came of it), never the tree's subtrees.
    const std::uint32_t digits = 200000;
    image_fields f = straight_state(digits, 20000);
    f.digits = digits;
    f.format = 2;
    const std::string want = "2." + e_digits(digits) + "\n";
    struct row {
        const char* what;
        void (*change)(split_checkpoint&);
        bool taken_up;
    };
    const row rows[] = {
        {"as a run makes them", nullptr, true},
        {"the divisor 0", [](split_checkpoint& c) { c.divisor = std::make_shared<big_int>(); }, false},
        {"a quotient past the fraction's bits", [](split_checkpoint& c) { c.operand_shift += 64; }, false},
        {"t Q made, P kept", [](split_checkpoint& c) { c.kind = checkpoint_kind::dividend; }, true},
        {"t Q, P 0",
         [](split_checkpoint& c) {
             c.kind = checkpoint_kind::dividend;
             c.root_product = std::make_shared<big_int>();
         },
         false},
        {"t Q cut past P 10^(9 limbs)",
         [](split_checkpoint& c) {
             c.kind = checkpoint_kind::dividend;
             c.dividend_cut += 1;
         },
         false},
    };
    temp_folder dir;
    const std::string sav = dir.path("run.sav");
    const std::size_t state_bytes = 24 + 8 * f.term.size();
    for (const row& r : rows) {
        const std::string file = with_operands(f, r.change, dir.path("tail"));
        write_file(sav, file);
        child_result done = run_digit_churn({"-r", sav});
        ASSERT_EQ(done.status, 0) << r.what;
        EXPECT_TRUE(done.out == want) << r.what;
        write_file(sav, file);
        child_result stopped = run_with_keys({"-r", sav}, "q");
        ASSERT_EQ(stopped.status, 0) << r.what;
        const std::string saved = read_file(sav);
        if (r.taken_up) {
            // The key waiting from the start is read before any work: what was taken up
            // is saved again as it came, but for the time in the header and the hashes
            // that cover it.
            ASSERT_EQ(saved.size(), file.size()) << r.what;
            EXPECT_TRUE(saved_body(saved, state_bytes) == saved_body(file, state_bytes)) << r.what;
        }
        if (!r.taken_up) {
            // Saved afresh (nothing yet, or the tree's work), or finished first.
            EXPECT_TRUE(saved.size() <= state_bytes + 40 || saved == file ||
                        saved[state_bytes + 32] == static_cast<char>(checkpoint_kind::subtrees))
                << r.what;
        }
        child_result again = run_digit_churn({"-r", sav});
        EXPECT_TRUE(again.out == want) << r.what;
    }
    // Operands of a fresh run's tree over (1, K], K! > 10^(9 count): no run writes them;
    // the fresh run makes its tree.
    image_fields start = straight_state(digits, 0);
    start.format = 2;
    split_checkpoint c;
    c.kind = checkpoint_kind::operands;
    c.origin = 1;
    c.last = fresh_tree_end(start.term.size());
    c.dividend = std::make_shared<big_int>(1);
    c.divisor = std::make_shared<big_int>(1);
    c.quotient_limbs = 1;
    write_file(sav, with_checkpoint(start, c, dir.path("tail")));
    child_result fresh = run_digit_churn({"-r", sav});
    EXPECT_TRUE(fresh.out == want) << "a fresh run's";
}

// The sums of pieces a product of a by b in pieces lists as it goes, each with its
// pieces, cut as a run from a later state cuts it: a piece's buffers at most those of a
// product of a half of `words` words by a quarter.
std::vector<std::pair<product_pieces, std::shared_ptr<const big_int>>> listed_sums(mpz_srcptr a, mpz_srcptr b,
                                                                                    std::size_t words) {
    const std::size_t half = (words + 1) / 2;
    std::vector<std::pair<product_pieces, std::shared_ptr<const big_int>>> sums;
    big_int r;
    product_listing l;
    l.adding = [] {};
    l.made = [&](const product_pieces& p) {
        if (p.done == 0) return;
        auto x = std::make_shared<big_int>();
        mpz_set(x->get(), r.get());
        sums.emplace_back(p, std::move(x));
    };
    big_mul_bounded(r.get(), a, b, std::max<std::size_t>(ntt_mul_bytes(half, half / 2), 1), 2, &l);
    return sums;
}

TEST(resume, a_product_stopped_part_way_is_taken_up_where_it_stood) {
    // From a later state t Q, then P 5^(9 len), are made in pieces, and a save in either
    // keeps the sum of the pieces made, beside the root and the term or beside the
    // dividend. A file with any of these resumes to the loop's places, and a q at once
    // saves it again as it came. A sum of pieces of another size is not of this product:
    // the product is made from its first piece, to the same places. One of the right
    // pieces is taken as it stands (not made again): changed in its top words, it changes
    // the places.
    const std::uint32_t digits = 400000;  // products past the size that is cut in pieces
    image_fields f = straight_state(digits, 2000);
    f.digits = digits;
    f.format = 2;
    const std::string want = "2." + e_digits(digits) + "\n";
    const later_tree tree = tree_of(f);
    const std::size_t largest =
        std::max({mpz_size(tree.t.get()), mpz_size(tree.Q.get()), mpz_size(tree.P.get())});
    const auto num = listed_sums(tree.t.get(), tree.Q.get(), largest);
    const auto den = listed_sums(tree.P.get(), tree.odd.get(), mpz_size(tree.P.get()));
    ASSERT_GE(num.size(), 3u);
    ASSERT_GE(den.size(), 2u);
    auto root = std::make_shared<split_node>();
    root->a = f.k;
    root->b = tree.K;
    mpz_set(root->P.get(), tree.P.get());
    mpz_set(root->Q.get(), tree.Q.get());
    auto term = std::make_shared<big_int>();
    mpz_set(term->get(), tree.t.get());
    auto of_num = [&](std::size_t i) {
        split_checkpoint c;
        c.kind = checkpoint_kind::product;
        c.origin = f.k;
        c.last = tree.K;
        c.subtrees = {root};
        c.term = term;
        c.product = num[i].first;
        c.product_sum = num[i].second;
        return c;
    };
    auto of_den = [&](std::size_t i) {
        split_checkpoint c = operands_checkpoint(f);
        c.kind = checkpoint_kind::divisor;
        c.product = den[i].first;
        c.product_sum = den[i].second;
        return c;
    };
    split_checkpoint other_size = of_num(1);
    other_size.product.a_words += 1;
    // The sum plus 2^(bits - 16), bits those of the whole product of a and b.
    auto changed = [](split_checkpoint c, const big_int& a, const big_int& b) {
        auto x = std::make_shared<big_int>();
        mpz_set_ui(x->get(), 1);
        mpz_mul_2exp(x->get(), x->get(), mpz_sizeinbase(a.get(), 2) + mpz_sizeinbase(b.get(), 2) - 16);
        mpz_add(x->get(), x->get(), c.product_sum->get());
        c.product_sum = x;
        return c;
    };
    struct row {
        const char* what;
        split_checkpoint c;
        bool same_places = true;
    };
    const row rows[] = {
        {"t Q's first piece made", of_num(0)},
        {"t Q made but its last piece", of_num(num.size() - 2)},
        {"t Q made", of_num(num.size() - 1)},
        {"the divisor's first piece made", of_den(0)},
        {"the divisor's pieces all made", of_den(den.size() - 1)},
        {"t Q's pieces of another size", std::move(other_size)},
        {"t Q's sum changed", changed(of_num(0), tree.t, tree.Q), false},
        {"the divisor's sum changed", changed(of_den(0), tree.P, tree.odd), false},
    };
    temp_folder dir;
    const std::string sav = dir.path("run.sav");
    const std::size_t state_bytes = 24 + 8 * f.term.size();
    for (const row& r : rows) {
        const std::string file = with_checkpoint(f, r.c, dir.path("tail"));
        write_file(sav, file);
        child_result done = run_digit_churn({"-r", sav});
        ASSERT_EQ(done.status, 0) << r.what;
        EXPECT_EQ(done.out == want, r.same_places) << r.what;
        if (!r.same_places) continue;
        write_file(sav, file);
        child_result stopped = run_with_keys({"-r", sav}, "q");
        ASSERT_EQ(stopped.status, 0) << r.what;
        const std::string saved = read_file(sav);
        ASSERT_EQ(saved.size(), file.size()) << r.what;
        EXPECT_TRUE(saved_body(saved, state_bytes) == saved_body(file, state_bytes)) << r.what;
        child_result again = run_digit_churn({"-r", sav});
        EXPECT_TRUE(again.out == want) << r.what;
    }
}

// P and Q over (a, b] by GMP's products, halves first.
void gmp_split(std::uint64_t a, std::uint64_t b, mpz_ptr P, mpz_ptr Q) {
    if (b - a == 1) {
        mpz_set_ui(P, b);
        mpz_set_ui(Q, 1);
        return;
    }
    const std::uint64_t m = a + (b - a) / 2;
    mpz_t P2, Q2;
    mpz_inits(P2, Q2, nullptr);
    gmp_split(a, m, P, Q);
    gmp_split(m, b, P2, Q2);
    mpz_mul(Q, Q, P2);
    mpz_add(Q, Q, Q2);
    mpz_mul(P, P, P2);
    mpz_clears(P2, Q2, nullptr);
}

// What a division of the checkpoint's operands hands out as it goes: the reciprocal,
// the reciprocal with the quotient's top, the remainder under way after each of its
// parts, then the correction.
struct division_parts {
    quotient_made reciprocal, top;
    std::vector<quotient_remainder> remaining;
    quotient_correction left;
};
// The operands and what a division made of them, in a checkpoint of their own.
split_checkpoint division_copy(const split_checkpoint& c) {
    split_checkpoint x;
    x.kind = c.kind;
    x.origin = c.origin;
    x.last = c.last;
    x.dividend = c.dividend;
    x.divisor = c.divisor;
    x.operand_shift = c.operand_shift;
    x.quotient_limbs = c.quotient_limbs;
    x.division = c.division;
    x.remainder = c.remainder;
    x.correction = c.correction;
    return x;
}

division_parts parts_of(const split_checkpoint& c) {
    division_parts p;
    quotient_inputs inputs;
    inputs.release = [] {};
    inputs.made = [&](const quotient_made& m) { (m.q0 ? p.top : p.reciprocal) = m; };
    inputs.remaining = [&](const quotient_remainder& r) { p.remaining.push_back(r); };
    inputs.correcting = [&](const quotient_correction& x) { p.left = x; };
    big_int q;
    big_quotient_below(q.get(), c.dividend->get(), c.operand_shift, c.divisor->get(), 4, {}, nullptr, &inputs);
    return p;
}

TEST(resume, a_division_stopped_part_way_is_taken_up_where_it_stood) {
    // A save in the division keeps its operands (a fresh run's root, or a later state's
    // operands) with the reciprocal, then with the quotient's top too, and, once they
    // are read no more, the remainder under way, part by part, then the correction. A
    // file with any of these resumes to the loop's places, and a q at once saves it
    // again as it came. Ones no run writes are ignored: a fresh run's division of fewer
    // limbs than the count, a correction whose quotient would pass the fraction's bits.
    const std::uint32_t digits = 400000;  // a divisor past the size the threaded division takes
    const std::string want = "2." + e_digits(digits) + "\n";
    image_fields start = straight_state(digits, 0), later = straight_state(digits, 2000);
    start.format = later.format = 2;
    split_checkpoint fresh;
    fresh.origin = 1;
    fresh.last = fresh_tree_end(start.term.size());
    auto P = std::make_shared<big_int>(), Q = std::make_shared<big_int>();
    gmp_split(1, fresh.last, P->get(), Q->get());
    fresh.dividend = Q;
    fresh.divisor = P;
    fresh.operand_shift = fraction_bits(start.term.size());
    fresh.quotient_limbs = start.term.size();
    const split_checkpoint from_state = operands_checkpoint(later);
    struct source {
        const char* what;
        const image_fields& f;
        const split_checkpoint& ops;
    };
    const source sources[] = {{"a fresh run's", start, fresh}, {"a later state's", later, from_state}};
    temp_folder dir;
    const std::string sav = dir.path("run.sav");
    for (const source& src : sources) {
        const division_parts parts = parts_of(src.ops);
        ASSERT_TRUE(parts.reciprocal.y && parts.top.q0 && parts.remaining.size() >= 3 && parts.left.u) << src.what;
        const std::size_t state_bytes = 24 + 8 * src.f.term.size();
        auto under_way = [&](const quotient_made& m) {
            split_checkpoint c = division_copy(src.ops);
            c.kind = checkpoint_kind::division;
            c.division = m;
            return c;
        };
        auto remainder = [&](const quotient_remainder& r) {
            split_checkpoint c = division_copy(src.ops);
            c.kind = checkpoint_kind::remainder;
            c.dividend = c.divisor = nullptr;
            c.remainder = r;
            return c;
        };
        // The remainder made with a top one above, as the reciprocal may leave it: it is
        // below 0, and the quotient still at most two short.
        quotient_remainder over = parts.remaining.back();
        {
            ASSERT_GE(over.c, over.e + over.m) << src.what;
            auto q0 = std::make_shared<big_int>(), x = std::make_shared<big_int>();
            mpz_add_ui(q0->get(), over.q0->get(), 1);
            mpz_mul_2exp(x->get(), src.ops.divisor->get(), over.c - over.e - over.m);
            mpz_sub(x->get(), over.x->get(), x->get());
            ASSERT_LT(mpz_sgn(x->get()), 0) << src.what;
            over.q0 = q0;
            over.x = x;
        }
        split_checkpoint left = division_copy(src.ops);
        left.kind = checkpoint_kind::correction;
        left.dividend = left.divisor = nullptr;
        left.correction = parts.left;
        split_checkpoint fewer_limbs = under_way(parts.top);
        fewer_limbs.quotient_limbs -= 1;
        split_checkpoint past_the_bits = division_copy(left);
        past_the_bits.correction.c = fraction_bits(left.quotient_limbs) + 1;
        struct row {
            const char* what;
            split_checkpoint c;
            bool taken_up;
        };
        const row rows[] = {
            {"the reciprocal made", under_way(parts.reciprocal), true},
            {"the quotient's top made", under_way(parts.top), true},
            {"the remainder's top part made", remainder(parts.remaining.front()), true},
            {"the remainder's next part made", remainder(parts.remaining[1]), true},
            {"the remainder made, below 0", remainder(over), true},
            {"the correction left", division_copy(left), true},
            // (A later state's division is of the limbs its operands name.)
            {"the division of fewer limbs", std::move(fewer_limbs), false},
            {"a correction past the fraction's bits", std::move(past_the_bits), false},
        };
        for (const row& r : rows) {
            if (r.c.quotient_limbs != src.ops.quotient_limbs && &src.f != &start) continue;
            const std::string where = std::string(src.what) + ", " + r.what;
            const std::string file = with_checkpoint(src.f, r.c, dir.path("tail"));
            write_file(sav, file);
            child_result done = run_digit_churn({"-r", sav});
            ASSERT_EQ(done.status, 0) << where;
            EXPECT_TRUE(done.out == want) << where;
            if (!r.taken_up) continue;
            write_file(sav, file);
            child_result stopped = run_with_keys({"-r", sav}, "q");
            ASSERT_EQ(stopped.status, 0) << where;
            const std::string saved = read_file(sav);
            ASSERT_EQ(saved.size(), file.size()) << where;
            EXPECT_TRUE(saved_body(saved, state_bytes) == saved_body(file, state_bytes)) << where;
            child_result again = run_digit_churn({"-r", sav});
            EXPECT_TRUE(again.out == want) << where;
        }
    }
}

// The descriptor this process holds on a file in `folder` that has no name, or -1.
int unnamed_file_in(const std::string& folder) {
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
        if (!ec && target.starts_with(folder + "/") && target.ends_with(" (deleted)"))
            return std::stoi(e.path().filename().string());
    }
    return -1;
}

TEST(resume, a_later_states_arrays_set_aside_read_back_as_they_were_or_not_at_all) {
    // A run from a later state sets its arrays aside in a file of its own beside the
    // suspend file, and reads them again for a save and for its end; a copy that reads
    // otherwise than it was written (a failing disk) is refused rather than computed
    // from, and fails the save with the previous file intact.
    temp_folder dir;
    const image_fields f = straight_state(9000, 600);
    const std::string image = suspend_image(f);
    const std::string from = dir.path("run.sav"), to = dir.path("to.sav");
    for (const bool spoiled : {false, true}) {
        write_file(from, image);
        write_file(to, "the previous file");
        std::FILE* file = std::fopen(from.c_str(), "rb");
        ASSERT_NE(file, nullptr);
        result_settings settings;
        series_state state;
        ASSERT_EQ(load_state(file, settings, state), run_status::ok);
        std::fclose(file);
        state_source source;
        ASSERT_TRUE(set_state_aside(state, settings, from, source));
        ASSERT_TRUE(source.held());
        const std::string folder = std::filesystem::path(from).parent_path().string();
        const int copy = unnamed_file_in(folder);
        ASSERT_GE(copy, 0) << "the copy has no name";
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 2) << "nothing left behind";
        if (spoiled) {
            const std::string fd_path = "/proc/self/fd/" + std::to_string(copy);
            const int w = ::open(fd_path.c_str(), O_WRONLY);
            ASSERT_GE(w, 0);
            ASSERT_EQ(::pwrite(w, "\x01", 1, static_cast<off_t>(image.size() - 7)), 1);
            ::close(w);
        }
        series_state again;
        const run_status read = read_limbs_again(source, again);
        const save_result saved = save_state_from(source, state, settings, to);
        if (!spoiled) {
            ASSERT_EQ(read, run_status::ok);
            EXPECT_TRUE(std::equal(again.sum.get(), again.sum.get() + state.count, state.sum.get()));
            EXPECT_TRUE(std::equal(again.term.get(), again.term.get() + state.count, state.term.get()));
            EXPECT_EQ(saved, save_result::saved);
            EXPECT_TRUE(read_file(to) == image);
        } else {
            EXPECT_EQ(read, run_status::damaged_file);
            EXPECT_FALSE(again.sum);
            EXPECT_EQ(saved, save_result::write_failed);
            EXPECT_EQ(read_file(to), "the previous file");
        }
    }
    // No folder to put it in: nothing held, and the run keeps its arrays.
    series_state state;
    ASSERT_TRUE(allocate_limbs(state, limb_count(9000)));
    state_source none;
    EXPECT_FALSE(set_state_aside(state, result_settings{}, dir.path("missing/run.sav"), none));
    EXPECT_FALSE(none.held());
}

// The image written with a hole wherever 64 KB of it are zeros (a fresh run's saves
// are so, made by the program's writer), at the same length.
void write_sparse(const std::string& path, const std::string& image) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    constexpr std::size_t chunk = 65536;
    for (std::size_t at = 0; at < image.size(); at += chunk) {
        const std::size_t n = std::min(chunk, image.size() - at);
        if (std::all_of(image.begin() + static_cast<std::ptrdiff_t>(at),
                        image.begin() + static_cast<std::ptrdiff_t>(at + n), [](char c) { return c == 0; }))
            continue;
        ASSERT_EQ(::pwrite(fd, image.data() + at, n, static_cast<off_t>(at)), static_cast<ssize_t>(n));
    }
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(image.size())), 0);
    ::close(fd);
}

TEST(resume, a_state_reads_alike_from_holes_data_and_a_pipe_and_tells_the_loops_start) {
    // Some 7 blocks of limbs per array: the loop's start, the start but for one limb far
    // into an array, the start's arrays at another k, and a later state. Written whole,
    // with holes (whose blocks the loader does not read), and through a pipe, each reads
    // to the image's limbs, and the loader's word on the loop's start is the arrays' own.
    temp_folder dir;
    const std::uint32_t digits = 1000000;
    const image_fields start = straight_state(digits, 0);
    struct row {
        const char* what;
        image_fields f;
        bool start;
    };
    std::vector<row> rows = {{"the start", start, true}, {"a later state", straight_state(digits, 40), false}};
    rows.push_back({"the sum's last limb", start, false});
    rows.back().f.sum.back() = 1;
    // At file offset 2^17, where a hole ends inside the loader's block of limbs.
    rows.push_back({"a sum's limb at a hole's end", start, false});
    rows.back().f.sum[2 * 16384 - 6] = 1;
    rows.push_back({"a term's limb in its fourth block", start, false});
    rows.back().f.term[3 * 16384 + 5] = 3;
    rows.push_back({"the start's arrays at k 3", start, false});
    rows.back().f.k = 3;
    const std::string sav = dir.path("run.sav");
    for (const row& r : rows) {
        const std::string image = suspend_image(r.f);
        for (const char* how : {"whole", "with holes", "piped"}) {
            const std::string w = how;
            std::FILE* file = nullptr;
            std::thread writer;
            if (w == "piped") {
                int ends[2];
                ASSERT_EQ(::pipe(ends), 0);
                file = ::fdopen(ends[0], "rb");
                writer = std::thread([&image, fd = ends[1]] {
                    for (std::size_t at = 0; at < image.size();) {
                        const ssize_t n = ::write(fd, image.data() + at, image.size() - at);
                        if (n <= 0) break;
                        at += static_cast<std::size_t>(n);
                    }
                    ::close(fd);
                });
            } else {
                if (w == "whole") write_file(sav, image);
                else write_sparse(sav, image);
                file = std::fopen(sav.c_str(), "rb");
            }
            ASSERT_NE(file, nullptr);
            result_settings settings;
            series_state state;
            split_checkpoint none;
            bool is_start = !r.start;
            const run_status s = load_state(file, settings, state, &none, &is_start);
            std::fclose(file);
            if (writer.joinable()) writer.join();
            ASSERT_EQ(s, run_status::ok) << r.what << ", " << how;
            EXPECT_TRUE(std::equal(r.f.sum.begin(), r.f.sum.end(), state.sum.get())) << r.what << ", " << how;
            EXPECT_TRUE(std::equal(r.f.term.begin(), r.f.term.end(), state.term.get())) << r.what << ", " << how;
            EXPECT_EQ(state.k, r.f.k) << r.what << ", " << how;
            EXPECT_EQ(is_start, r.start) << r.what << ", " << how;
            EXPECT_EQ(is_fresh_start(state), r.start) << r.what << ", " << how;
        }
    }
}

// A run from a later state holds its arrays where memory allows, else sets them aside
// in a file of its own and copies them from there for a save and at its end; `aside`
// forces the second way, as a run short of memory takes it.
child_result run_holding_or_aside(bool aside, std::vector<std::string> args, std::string keys) {
    child_launch launch = keyed_launch(std::move(args), std::move(keys));
    launch.in_child = [aside] {
        if (aside) setenv("DIGIT_CHURN_SET_ASIDE", "1", 1);
    };
    return run_child(launch);
}

TEST(suspend, a_q_at_the_start_saves_the_state_the_run_was_given) {
    // Ten million places: the q waiting in the pipe is read before any work is done,
    // fresh and resumed, and the state saved is the one the run started from.
    temp_folder dir;
    const std::string sav = dir.path("run.sav");
    const std::uint32_t digits = 10000000;
    for (unsigned cpus : {2u, 0u}) {
        child_result r = run_on_cpus(cpus, {"-d", std::to_string(digits), "-r", sav}, "q");
        ASSERT_EQ(r.status, 0);
        ASSERT_TRUE(r.err.ends_with(sjis("現在の状態を書き出しました。\n")));
        expect_sound_suspension(digits, sav);
        image_fields f;
        ASSERT_TRUE(parse_image(read_file(sav), f));
        EXPECT_EQ(f.k, 2u) << cpus << " CPUs";
        child_result again = run_on_cpus(cpus, {"-r", sav}, "q");
        ASSERT_EQ(again.status, 0);
        expect_sound_suspension(digits, sav);
    }
    for (const bool aside : {false, true}) {
        image_fields f = straight_state(digits, 40);
        write_file(sav, suspend_image(f));
        child_result r = run_holding_or_aside(aside, {"-r", sav}, "q");
        ASSERT_EQ(r.status, 0);
        // The same state and nothing after it; only the computing time in the header moves.
        image_fields saved;
        ASSERT_TRUE(parse_image(read_file(sav), saved));
        f.elapsed_ms = saved.elapsed_ms;
        EXPECT_TRUE(read_file(sav) == suspend_image(f)) << "the same state, no work to keep; set aside: " << aside;
    }
}

TEST(resume, a_finished_state_resumes_one_pass_later) {
    // The loop's state after its last pass, as a q read there saves it: the sum done,
    // the term zero. Its resumption makes the one pass a resumed loop always makes.
    image_fields f = straight_state(1000, 468);
    ASSERT_EQ(f.k, 470u);
    ASSERT_TRUE(all_zero(f.term));
    f.format = 2;
    f.lead = 0;
    temp_folder dir;
    const std::string sav = dir.path("run.sav");
    write_file(sav, suspend_image(f));
    child_result resumed = run_digit_churn({"-r", sav});
    EXPECT_EQ(resumed.status, 0);
    EXPECT_EQ(resumed.out, e_digits(1000) + "\n");
    EXPECT_EQ(reported_k(resumed.err), 471u);
}

TEST(suspend, other_keys_and_q_without_a_suspend_path_are_ignored) {
    temp_folder dir;
    const std::string sav = dir.path("run.sav");
    child_result upper = run_with_keys({"-d", "1000", "-r", sav, "-f", "raw"}, "Qx\033[A ");
    EXPECT_EQ(upper.status, 0);
    EXPECT_EQ(upper.out, "2." + e_digits(1000) + "\n");
    EXPECT_FALSE(file_exists(sav));
    child_result no_path = run_with_keys({"-d", "1000", "-f", "raw"}, "qqq");
    EXPECT_EQ(no_path.status, 0);
    EXPECT_EQ(no_path.out, "2." + e_digits(1000) + "\n");
    EXPECT_EQ(reported_k(no_path.err), 470u);
}

TEST(suspend, a_digit_count_starts_afresh_without_reading_the_file) {
    temp_folder dir;
    const std::string sav = dir.path("run.sav");
    write_file(sav, "damaged");
    child_result r = run_digit_churn({"-d", "50", "-r", sav, "-f", "raw"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "2." + e_digits(50) + "\n");
    EXPECT_EQ(read_file(sav), "damaged");
}

TEST(resume, a_file_from_another_writer_resumes_with_its_time_and_layout) {
    temp_folder dir;
    const std::string sav = dir.path("run.sav");
    image_fields f = straight_state(1000, 100);
    f.format = 2;
    f.lead = 0;
    f.elapsed_ms = 40000;
    for (const bool aside : {false, true}) {
        write_file(sav, suspend_image(f));
        std::filesystem::remove(dir.path("e.txt"));
        child_result r = run_holding_or_aside(aside, {"-r", sav, "-o", dir.path("e.txt"), "-e", "yes"}, "");
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(read_file(dir.path("e.txt")), e_digits(1000)) << "set aside: " << aside;
        EXPECT_EQ(reported_k(r.err), 470u);
        EXPECT_NE(r.err.find(sjis("所要時間 : 40秒")), std::string::npos) << "time carried on";
    }
}

TEST(resume, damaged_files_are_refused) {
    image_fields good = straight_state(1000, 10);
    auto with = [&](auto change) {
        image_fields f = good;
        change(f);
        return suspend_image(f);
    };
    const std::string valid = suspend_image(good);
    struct row {
        const char* what;
        std::string bytes;
    };
    const row rows[] = {
        {"empty", ""},
        {"shorter than the header", valid.substr(0, 23)},
        {"header only", valid.substr(0, 24)},
        {"cut inside the term", valid.substr(0, valid.size() - 1)},
        {"format 4", with([](image_fields& f) { f.format = 4; })},
        {"zero digits", with([](image_fields& f) { f.digits = 0; })},
        {"digits that overflow the limb count", with([](image_fields& f) { f.digits = 4294967288u; })},
        {"k that would wrap the divisor", with([](image_fields& f) { f.k = 0xFFFFFFFFu - 117 - 1; })},
        {"k of 2^32 - 1", with([](image_fields& f) { f.k = 0xFFFFFFFFu; })},
        // Refused before its 3.8 GB of limbs are asked for.
        {"the largest count in a short file", with([](image_fields& f) { f.digits = 4294967287u; })},
        {"a sum limb of 10^9", with([](image_fields& f) { f.sum[3] = 1000000000; })},
        {"a term limb of 2^32 - 1", with([](image_fields& f) { f.term.back() = 0xFFFFFFFFu; })},
    };
    temp_folder dir;
    const std::string sav = dir.path("run.sav");
    for (const row& r : rows) {
        write_file(sav, r.bytes);
        child_result c = run_digit_churn({"-r", sav});
        EXPECT_EQ(c.status, 1) << r.what;
        EXPECT_EQ(c.out, "") << r.what;
        EXPECT_EQ(c.err, sjis("中断ファイルが壊れています。\n")) << r.what;
    }
    // Values left as they come: bytes after the term, any non-zero lead, the largest k.
    for (const std::string& ok : {valid + "extra",
                                  with([](image_fields& f) { f.lead = 7; }),
                                  with([](image_fields& f) { f.k = 0xFFFFFFFFu - 117 - 2; })}) {
        write_file(sav, ok);
        child_result c = run_digit_churn({"-r", sav});
        EXPECT_EQ(c.status, 0);
    }
}

TEST(suspend, a_save_that_cannot_open_its_file_keeps_computing) {
    temp_folder dir;
    const std::string sav = dir.path("missing/run.sav");
    child_result r = run_with_keys({"-d", "1000", "-r", sav, "-f", "raw"}, "q");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "2." + e_digits(1000) + "\n");
    EXPECT_NE(r.err.find("\n" + sjis("ファイルオープンに失敗しました。\n") + scale_line),
              std::string::npos);
    EXPECT_EQ(r.err.find(sjis("状態は消滅します。")), std::string::npos);
    EXPECT_EQ(reported_k(r.err), 470u);
}

TEST(suspend, a_save_that_fails_part_way_leaves_the_old_file_intact) {
    temp_folder dir;
    const std::string sav = dir.path("run.sav");
    // The old file with something after its state, as a checkpoint would be: all of it
    // is left as it was.
    const std::string old = suspend_image(straight_state(10, 3)) + std::string(3000, 'c');
    write_file(sav, old);
    child_launch launch;
    launch.args = {"-d", "10000", "-r", sav, "-f", "raw", "-e", "no"};
    launch.input = child_stdin::data;
    launch.stdin_data = "q";
    launch.in_child = [] {
        signal(SIGXFSZ, SIG_IGN);
        rlimit lim{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &lim);
    };
    child_result r = run_child(launch);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out == e_digits(10000) + "\n");
    EXPECT_NE(r.err.find(sjis("ファイルへの書き込みに失敗しました。\n") + scale_line), std::string::npos);
    EXPECT_EQ(read_file(sav), old);
    std::size_t entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.root())) ++entries;
    EXPECT_EQ(entries, 1u) << "no temporary file is left behind";
}

TEST(suspend, saves_failing_all_through_a_run_leave_its_places_right) {
    // A q every six milliseconds or so, every save cut short by the file size limit:
    // each failure lets the work go on where it was held. Fresh, and resumed from a
    // state part-way.
    temp_folder dir;
    const std::uint32_t digits = 1000000;
    const std::string sav = dir.path("run.sav");
    image_fields f = straight_state(digits, 3000);
    f.format = 2;  // raw
    f.lead = 0;
    const std::string part_way = suspend_image(f);
    std::string keys;
    for (int i = 0; i < 100; ++i) keys += std::string(5, 'x') + "q";
    for (unsigned cpus : {2u, 0u}) {
        for (bool resumed : {false, true}) {
            if (resumed) write_file(sav, part_way);
            child_launch launch;
            launch.args = {"-r", sav, "-f", "raw", "-e", "no"};
            if (!resumed) launch.args.insert(launch.args.begin(), {"-d", std::to_string(digits)});
            launch.input = child_stdin::data;
            launch.stdin_data = keys;
            launch.in_child = [cpus] {
                signal(SIGXFSZ, SIG_IGN);
                rlimit lim{4096, 4096};
                setrlimit(RLIMIT_FSIZE, &lim);
                if (cpus == 0) return;
                cpu_set_t set;
                CPU_ZERO(&set);
                for (unsigned c = 0; c < cpus; ++c) CPU_SET(c, &set);
                sched_setaffinity(0, sizeof set, &set);
            };
            const child_result r = run_child(launch);
            const std::string what = std::to_string(cpus) + " CPUs" + (resumed ? ", resumed" : ", fresh");
            EXPECT_EQ(r.status, 0) << what;
            EXPECT_TRUE(r.out == e_digits(digits) + "\n") << what;
            EXPECT_NE(r.err.find(sjis("ファイルへの書き込みに失敗しました。\n")), std::string::npos) << what;
        }
    }
}

TEST(suspend, a_link_is_followed_and_a_device_written_in_place) {
    temp_folder dir;
    const std::string target = dir.path("real.sav"), link = dir.path("link.sav");
    write_file(target, "old");
    std::filesystem::create_symlink("real.sav", link);
    child_result r = run_with_keys({"-d", "1000", "-r", link}, "q");
    ASSERT_EQ(r.status, 0);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    expect_sound_suspension(1000, target);

    child_result dev = run_with_keys({"-d", "1000", "-r", "/dev/null"}, "q");
    EXPECT_EQ(dev.status, 0);
    EXPECT_TRUE(dev.err.ends_with(sjis("現在の状態を書き出しました。\n")));
    struct stat st{};
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));

    child_result full = run_with_keys({"-d", "1000", "-r", "/dev/full", "-f", "raw"}, "q");
    EXPECT_EQ(full.status, 0);
    EXPECT_NE(full.err.find(sjis("ファイルへの書き込みに失敗しました。\n")), std::string::npos);
    EXPECT_EQ(full.out, "2." + e_digits(1000) + "\n");
}

TEST(suspend, without_a_standard_input_nothing_is_polled) {
    temp_folder dir;
    child_launch launch;
    launch.args = {"-d", "1000", "-r", dir.path("run.sav"), "-f", "raw"};
    launch.input = child_stdin::closed;
    child_result r = run_child(launch);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "2." + e_digits(1000) + "\n");
}

TEST(terminal, q_at_a_terminal_suspends_and_restores_the_mode) {
    temp_folder dir;
    const std::string sav = dir.path("run.sav");
    terminal_result t = run_in_terminal({"-d", "200000", "-r", sav, "-o", dir.path("e.txt")},
                                        "[%]", "q");
    EXPECT_EQ(t.run.status, 0);
    EXPECT_TRUE(t.mode_was_changed);
    EXPECT_TRUE(t.mode_restored);
    EXPECT_NE(t.run.out.find(sjis("現在の状態を書き出しました。")), std::string::npos);
    image_fields f;
    ASSERT_TRUE(parse_image(read_file(sav), f));
    EXPECT_EQ(f.digits, 200000u);
}

TEST(terminal, the_interrupt_key_ends_the_run_unsaved_with_the_mode_restored) {
    temp_folder dir;
    const std::string sav = dir.path("run.sav");
    terminal_result t = run_in_terminal({"-d", "200000", "-r", sav, "-o", dir.path("e.txt")},
                                        "[%]", "\003");
    EXPECT_EQ(t.run.signal, SIGINT);
    EXPECT_TRUE(t.mode_was_changed);
    EXPECT_TRUE(t.mode_restored);
    EXPECT_FALSE(file_exists(sav));
}

}  // namespace
