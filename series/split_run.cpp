// split_run -- the fresh run, the run from a state, and the loop's exact end.
#include "series/split_run.h"

#include <gmp.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>
#include <utility>

#include "bigint/divide.h"
#include "bigint/multiply.h"
#include "bigint/ntt.h"
#include "bigint/radix.h"
#include "platform/threads.h"
#include "series/exact_engine.h"
#include "series/factorials.h"
#include "series/split_tree.h"

namespace {

// log2 of the integer that limbs stand for, from its leading limbs; below 0 for zero.
double log2_of_limbs(std::span<const limb> v) {
    std::size_t i = 0;
    while (i < v.size() && v[i] == 0) ++i;
    if (i == v.size()) return -1;
    double lead = 0, scale = 1;
    for (std::size_t j = i; j < v.size() && j < i + 3; ++j, scale /= limb_base) lead += v[j] * scale;
    return std::log2(lead) + static_cast<double>(v.size() - 1 - i) * std::log2(static_cast<double>(limb_base));
}

// The words of x below its top `keep` bits (none where it has no more).
std::size_t words_below_top(mpz_srcptr x, std::uint64_t keep) {
    const std::uint64_t bits = mpz_sgn(x) == 0 ? 0 : mpz_sizeinbase(x, 2);
    return bits > keep ? static_cast<std::size_t>((bits - keep) / GMP_NUMB_BITS) : 0;
}

// The top bits of the division's operands kept (see compute_from_state): the fraction's
// bits for the last `len` limbs and four more.
std::uint64_t keep_bits(std::size_t len) { return fraction_bits(len) + 4; }

// floor(x / 2^(64 words)) as a number of its own; x itself where words is 0.
std::shared_ptr<big_int> top_words(const std::shared_ptr<big_int>& x, std::size_t words) {
    if (words == 0) return x;
    auto top = std::make_shared<big_int>();
    mpz_t view;
    mpz_set(top->get(), word_view(view, x->get(), words, mpz_size(x->get())));
    return top;
}

// The bound on a piece's buffers for the products of a later state's numbers of up to
// `words` words: those of a product of a half of them by a quarter.
std::size_t piece_bound(std::size_t words) {
    const std::size_t half_words = (words + 1) / 2;
    return std::max<std::size_t>(ntt_mul_bytes(half_words, half_words / 2), 1);
}

// The sum an earlier run listed of a product under way, taken up as this run's; else a
// number of its own.
std::shared_ptr<big_int> product_sum(const split_progress::product& taken) {
    return taken.sum ? std::const_pointer_cast<big_int>(taken.sum) : std::make_shared<big_int>();
}

}  // namespace

template <class Beside, class Then>
void split_run::tree(std::uint64_t a, std::uint64_t b, double divide_work, double convert_work, unsigned beside_cpus,
                     bool beside_first, Beside&& beside, Then&& then) {
    const bool ahead = progress.begin(a, b);
    const double tree_work = split_tree::subtree_work(a, b);
    work.total.store(static_cast<std::uint64_t>(tree_work + divide_work + convert_work));
    // Operands, or the dividend alone, are a later state's only: a fresh run given them
    // (a crafted file) makes its tree.
    const bool operands = ahead && (resume.kind == checkpoint_kind::operands ||
                                    resume.kind == checkpoint_kind::dividend || resume.kind == checkpoint_kind::divisor);
    if ((operands || resume.kind == checkpoint_kind::product) && fresh) progress.forget_operands();
    // A division under way, or its correction, is a fresh run's where it is of all the
    // limbs (and, under way, by the root's shift), as a fresh run's division is.
    const bool remainder = ahead && resume.kind == checkpoint_kind::remainder;
    const bool correction = ahead && (remainder || resume.kind == checkpoint_kind::correction);
    const bool dividing = ahead && (correction || resume.kind == checkpoint_kind::division);
    const bool division_taken =
        dividing && (!fresh || (resume.quotient_limbs == count &&
                                (correction || resume.operand_shift == fraction_bits(count))));
    if (dividing && !division_taken) progress.forget_operands();
    const bool need_tree = !(ahead && (resume.quotient || resume.kind == checkpoint_kind::conversion ||
                                       (operands && !fresh) || division_taken));
    if (division_taken) {
        // The division's meter adds the share of what it takes up.
        work.done.store(static_cast<std::uint64_t>(
            tree_work + (remainder ? 0.7 * divide_work : correction ? 0.8 * divide_work : 0)));
    } else if (operands && !fresh) {
        work.done.store(static_cast<std::uint64_t>(tree_work));
    } else if (ahead && resume.kind == checkpoint_kind::conversion) {
        work.done.store(static_cast<std::uint64_t>(
            std::max(tree_work + divide_work, tree_work + divide_work + convert_work - progress.conversion_left())));
    } else if (!need_tree) {
        work.done.store(static_cast<std::uint64_t>(tree_work + divide_work));
    } else if (ahead) {
        work.done.store(static_cast<std::uint64_t>(tree_work - split_tree::work_left(a, b, resume)));
    }
    resume = split_checkpoint{};
    auto make = [&] {
        std::shared_ptr<const split_node> root;
        if (need_tree) {
            const split_tree job{parallel_depth(threads), threads, work_meter(&work), &progress};
            // The tree's small products share less of the gate than those after it.
            struct narrowed {
                narrowed() { narrow_small_transforms(true); }
                ~narrowed() { narrow_small_transforms(false); }
            } during_tree;
            root = job.node(a, b, 0);
        }
        then(std::move(root));
    };
    if (beside_first) {
        beside(threads);
        make();
        return;
    }
    run_both(threads > 1 && need_tree, make, [&] { beside(need_tree ? beside_cpus : threads); });
}

template <class Drop>
std::shared_ptr<const big_int> split_run::divide_giving_up(split_progress::operands ops, const quotient_made* taken,
                                                           double divide_work, Drop&& drop) {
    // The bar moves through the division too, and stands where its share ends.
    const std::uint64_t divided = work.done.load() + static_cast<std::uint64_t>(divide_work);
    const work_meter meter(&work, divide_work);
    big_int q;
    mpz_srcptr a = ops.dividend->get(), d = ops.divisor->get();
    const std::uint64_t shift = ops.shift;
    const std::size_t limbs = ops.limbs;
    quotient_inputs inputs;
    bool gone = false;
    inputs.release = [&] {
        progress.inputs_gone();
        gone = true;
        ops = {};
        drop();
    };
    inputs.taken_up = taken;
    // What it makes is listed for a save: before the release with the operands, after it
    // alone.
    if (keeps_work) inputs.made = [&](const quotient_made& m) { progress.division_made({ops, m}); };
    list_division(inputs, limbs);
    try {
        big_quotient_below(q.get(), a, shift, d, threads, meter, nullptr, &inputs);
    } catch (...) {
        if (gone) progress.division_abandoned();
        throw;
    }
    work.reach(divided);
    return std::make_shared<const big_int>(std::move(q));
}

product_listing split_run::list_product(const std::shared_ptr<big_int>& sum, const product_pieces& taken) {
    product_listing l;
    l.taken_up = taken;
    l.adding = [this] { progress.product_adding(); };
    l.made = [this, sum](const product_pieces& p) { progress.product_made({sum, p}); };
    l.hold = hold_work();
    return l;
}

std::function<std::shared_ptr<void>()> split_run::hold_work() {
    return [this] { return std::make_shared<split_progress::in_flight>(progress); };
}

void split_run::list_division(quotient_inputs& inputs, std::size_t limbs) {
    if (!keeps_work) return;
    inputs.remaining = [this, limbs](const quotient_remainder& r) { progress.remainder_made({r, limbs}); };
    inputs.correcting = [this, limbs](const quotient_correction& c) { progress.correction_made({c, limbs}); };
    inputs.hold = hold_work();
}

std::shared_ptr<const big_int> split_run::divide_taken_up(double divide_work) {
    // Held here only until the division reads its operands no more, as the registry
    // holds them; what was made is read at the division's start.
    auto under_way = std::make_shared<split_progress::division>(progress.division_under_way());
    if (under_way->ops.dividend)
        return divide_giving_up(under_way->ops, &under_way->made, divide_work, [&] { under_way.reset(); });
    under_way.reset();
    auto rest = progress.division_remainder();
    const auto left = progress.division_correction();
    if (!rest.left.x && !left.left.u) return nullptr;
    const std::uint64_t divided =
        work.done.load() + static_cast<std::uint64_t>((rest.left.x ? 0.3 : 0.2) * divide_work);
    const work_meter meter(&work, divide_work);
    big_int q;
    if (rest.left.x) {
        // The parts left and the correction are listed as they are made, as in the run
        // that saved it.
        quotient_inputs listing;
        list_division(listing, rest.limbs);
        big_quotient_remainder(q.get(), std::move(rest.left), threads, meter, &listing);
    } else {
        big_quotient_corrected(q.get(), left.left, threads, meter);
    }
    work.reach(divided);
    return std::make_shared<const big_int>(std::move(q));
}

void split_run::compute_fresh() {
    const std::uint64_t n = 9 * static_cast<std::uint64_t>(count);
    k = estimate_last_divisor(n);
    while (!factorial_exceeds(k, n)) ++k;
    while (k > 2 && factorial_exceeds(k - 1, n)) --k;
    terms = k;
    above = 1;

    const std::uint64_t s = fraction_bits(count);
    const double divide = 3 * mul_work(2 * static_cast<double>(s));
    std::vector<big_int> pow;
    std::shared_ptr<const big_int> R;  // the quotient, to convert
    quotient_limbs = count;
    // The conversion's smaller powers on a thread of their own beside the tree, the rest
    // after the division; a conversion taken up needs those of its largest piece only.
    const std::size_t powers_for = progress.conversion_seeded() ? progress.largest_piece() : count;
    tree(
        1, k, divide, fraction_work(count), 1, false,
        [&](unsigned cpus) {
            // All but the four largest, some fifteen sixteenths of them all, which wait
            // for the division's end: held beside the tree's top merges and the division,
            // those would add to the run's peak. Where the plan says so, all of them wait.
            if (powers_beside_tree) pow = radix_powers(powers_for / 16, cpus);
        },
        [&](std::shared_ptr<const split_node> root) {
            if (!root && !(R = divide_taken_up(divide))) {
                R = progress.quotient();
                return;
            }
            // Once the division reads P and Q no more they go: the run holds the root here
            // and in the registry of work, and nowhere else.
            if (root)
                R = divide_giving_up({std::shared_ptr<const big_int>(root, &root->Q),
                                      std::shared_ptr<const big_int>(root, &root->P), s, count},
                                     nullptr, divide, [&] { root.reset(); });
            // Without a save to come the registry keeps no quotient, and waits for none.
            if (keeps_work) progress.divided(R, count);
        });
    extend_radix_powers(pow, powers_for, threads);
    convert_quotient(std::move(R), sum, pow);
}

void split_run::convert_quotient(std::shared_ptr<const big_int> f, limb_array& target,
                                 const std::vector<big_int>& pow) {
    // The conversion lists its pieces as it goes, for a save to keep.
    conversion_progress conv;
    if (keeps_work) conv.hold = hold_work();
    std::atomic<bool> unsettled{false};
    if (f)
        conv.seed({fraction_piece{count - quotient_limbs, quotient_limbs, true, std::move(f)}});
    else if (!progress.take_conversion(target, count, conv, unsettled)) {
        // Nothing to convert (only a crafted checkpoint leaves that): undecided.
        settled = false;
        return;
    }
    const std::span<limb> out{target.get(), count};
    progress.converting(&conv, out, &unsettled);
    fraction_job job{&pow, threads, fraction_cut::checked, &unsettled, work_meter(&work)};
    try {
        fraction_to_limbs_tracked(conv, out, job);
    } catch (...) {
        progress.converted();
        throw;
    }
    progress.converted();
    settled = !unsettled.load();
}

void split_run::compute_from_state() {
    // The loop's k after its last pass, from the term's size in its limbs (a zero term
    // makes one pass); the tree's root confirms it.
    const double term_bits = log2_of_limbs(term_limbs());
    k = term_bits < 0 ? k0 + 1 : first_product_over(k0, term_bits);
    const std::uint64_t K = k - 1;  // the last divisor whose term is not zero
    // The written limbs are those of x = floor(t Q / P) or one below (see
    // convert_quotient; two below where the division's inputs are cut, see there), and
    // F lies in (t Q / P - (K - k0), t Q / P].
    terms = (K > k0 ? K - k0 : 0) + 1;
    above = 1;
    written.reset(static_cast<limb*>(std::calloc(count, sizeof(limb))));
    if (!written) throw std::bad_alloc();
    if (K <= k0) {
        // The first pass leaves the term zero: nothing grows past s0 + t0. A term below
        // k0 + 1 < 2^33 stands in the last two limbs.
        std::span<const limb> v = term_limbs();
        confirmed = std::all_of(v.begin(), v.end() - 2, [](limb l) { return l == 0; }) &&
                    std::uint64_t{v[count - 2]} * limb_base + v[count - 1] < k0 + 1;
        return;
    }
    // The term in binary before the tree, on all the threads: beside the tree's top
    // merges its powers and its own products would add to the run's peak.
    std::vector<big_int> pow;
    std::shared_ptr<const big_int> t;  // the term in binary
    big_int odd;
    const std::uint64_t p = fraction_bits(count);
    const double bits = product_log2(k0 + 1, K);
    const double divide = 2 * mul_work(2 * bits) + 3 * mul_work(2 * static_cast<double>(p));
    std::shared_ptr<const split_node> root;
    // The four largest powers, some fifteen sixteenths of them all, go with the term
    // made, until odd is (after the tree), and again until the division's end.
    const std::size_t few_levels = static_cast<std::size_t>(split_level(std::max<std::size_t>(count / 16, 2))) + 1;
    auto make_term = [&](unsigned cpus) {
        const bool taken_up =
            progress.conversion_seeded() || progress.quotient() || progress.division_left_limbs() != 0;
        if (!taken_up && (progress.division_operands().dividend || progress.made_dividend().dividend ||
                          (t = progress.term()))) {
            // The division's operands (or its dividend) or the term taken up: the
            // largest powers wait until they are needed.
            pow = radix_powers(count / 16, cpus);
            return;
        }
        pow = radix_powers(progress.conversion_seeded() ? progress.largest_piece() : count, cpus);
        if (taken_up) return;
        // Its pieces listed as they are made, for a save.
        gather_progress g;
        if (keeps_work) g.hold = hold_work();
        progress.gathering(&g);
        try {
            t = limbs_to_integer_tracked(term_limbs(), pow, cpus, g);
        } catch (...) {
            progress.term_made(nullptr);
            throw;
        }
        progress.term_made(t);
        pow.resize(std::min(pow.size(), few_levels));
    };
    tree(
        k0, K, divide, fraction_work(count), threads, true,
        [&](unsigned cpus) {
            make_term(cpus);
            // The state's arrays are read no more but by a save, until the end.
            set_arrays_aside();
        },
        // The division needs the term too: it waits for both.
        [&](std::shared_ptr<const split_node> made) { root = std::move(made); });
    std::shared_ptr<const big_int> f;
    split_progress::operands ops;  // the division's, made here or taken up
    if (root) {
        // The last pass is confirmed where the estimate put it: the term at K is not
        // zero, (k0+1)...K <= t, and the one after is, (k0+1)...(K+1) > t.
        big_int next;
        mpz_mul_ui(next.get(), root->P.get(), K + 1);
        confirmed = mpz_cmp(root->P.get(), t->get()) <= 0 && mpz_cmp(next.get(), t->get()) > 0;
        next.release();
        if (!confirmed) return;
        // x fills only the last `len` limbs, x < t Q / P < 2^bits <= 10^(9 len): as a
        // fraction of them, floor(2^p' t Q / (P 10^(9 len))) with p' = fraction_bits(len),
        // one quotient, 10^(9 len) being 5^(9 len) 2^(9 len). Leading zero limbs would
        // read as places in doubt.
        const auto x_bits = static_cast<double>(mpz_sizeinbase(t->get(), 2) + mpz_sizeinbase(root->Q.get(), 2) -
                                                mpz_sizeinbase(root->P.get(), 2) + 1);
        const std::size_t len =
            std::min(count, static_cast<std::size_t>(x_bits / std::log2(static_cast<double>(limb_base))) + 2);
        extend_radix_powers(pow, len, threads);
        radix_odd_power(odd, len, pow, threads);
        // Held beside the products and the division, the largest powers would add to
        // the run's peak, as in a fresh run.
        pow.resize(std::min(pow.size(), few_levels));
        // The two products one after the other, each on all the threads: only one
        // product's work buffers are held at a time. t Q first, while odd (the smaller)
        // waits; odd goes as soon as den is made. The root and the term stay listed for
        // a save until t Q is made, then t Q and P until den is (divisor_and_operands).
        //
        // The quotient is wanted to a few units only, so the division takes the top
        // G = p' + 4 bits of each product (to the word), p' = fraction_bits(len): with
        // N = t Q, D = P 5^(9 len), s = p' - 9 len and f* = 2^s N / D < 2^p' (x < 10^(9 len)),
        // it divides N' = floor(N / 2^a) by D' = floor(D / 2^b) + 1, where a is 0 or
        // N >= 2^(G + a - 1), and b likewise for D. Then N' 2^a <= N and D' 2^b > D, so
        // 2^s N' 2^a / (D' 2^b) <= f*, and, as (1 - u) / (1 + v) >= 1 - u - v,
        //   2^s N' 2^a / (D' 2^b) > f* (1 - 2^a / N) / (1 + 2^b / D) >= f* (1 - 2^(2 - G)),
        // which lies below f* by less than 2^(p' + 2 - G) = 1/4 of a unit. The quotient
        // is then floor(f*) less 0 to 3 units rather than 0 to 2: at most a unit of the
        // fraction (below 2^-64 of the last limb's) further down, and so at most one
        // more unit of the written limbs (above, 2). The division of 2 G bits by G is
        // the shorter by as much, and the products' low words go before the next step.
        //
        // Each product cut where its buffers would pass those of a product of a half of
        // P by a quarter (some two thirds of the tree's root merge's, of two halves): t Q,
        // t and Q each about P's size, in 2 by 4 pieces, P odd (odd some 0.7 of P's
        // size) in 4 by 2. Held beside t Q are the root and the term, still listed for a
        // save, and odd; beside P odd, t Q cut, P and odd (bench/results/memory.txt).
        const std::size_t bound =
            piece_bound(std::max({mpz_size(t->get()), mpz_size(root->Q.get()), mpz_size(root->P.get())}));
        std::shared_ptr<const big_int> dividend;
        std::size_t num_cut = 0;
        const std::shared_ptr<const big_int> P(root, &root->P);
        {
            // Its sum listed after each piece (a save that comes meanwhile gives the
            // piece a little time to end), from an earlier run's where one was.
            const split_progress::product taken = progress.product_under_way();
            std::shared_ptr<big_int> num = product_sum(taken);
            const product_listing listing = list_product(num, taken.pieces);
            big_mul_bounded(num->get(), t->get(), root->Q.get(), bound, threads, &listing);
            t.reset();
            num_cut = words_below_top(num->get(), keep_bits(len));
            dividend = top_words(num, num_cut);
            // t Q and P stand for the root, the term and the product's sum in the
            // registry from now on (a save keeps them instead), and the root's sum goes:
            // it is not held beside P odd.
            progress.dividend_made(keeps_work ? split_progress::dividend_and_product{dividend, P, num_cut, len}
                                              : split_progress::dividend_and_product{});
        }
        const_cast<split_node&>(*root).Q.release();
        root.reset();
        ops = divisor_and_operands(dividend, num_cut, P, odd, len);
    } else if (const auto d = progress.made_dividend(); d.dividend) {
        // An earlier run's t Q: the divisor made of its P, as above.
        const std::size_t len = d.limbs;
        extend_radix_powers(pow, len, threads);
        radix_odd_power(odd, len, pow, threads);
        pow.resize(std::min(pow.size(), few_levels));
        ops = divisor_and_operands(d.dividend, d.cut, d.product, odd, len);
        above = 2;
    } else if ((ops = progress.division_operands()).dividend) {
        // An earlier run's operands, cut or not: as for cut ones.
        above = 2;
    } else {
        // An earlier run's division under way, its correction or its quotient, of
        // operands cut or not: as for cut ones.
        above = 2;
        const std::size_t limbs = progress.division_left_limbs();
        if ((f = divide_taken_up(divide))) {
            quotient_limbs = limbs;
            if (keeps_work) progress.divided(f, quotient_limbs);
            extend_radix_powers(pow, count, threads);
        } else {
            f = progress.quotient();
            quotient_limbs = progress.quotient_limbs();
        }
    }
    if (ops.dividend) {
        // The registry lists the operands until the division reads them no more; then
        // they go.
        const std::size_t limbs = ops.limbs;
        f = divide_giving_up(ops, nullptr, divide, [&] { ops = {}; });
        quotient_limbs = limbs;
        if (keeps_work) progress.divided(f, limbs);
        extend_radix_powers(pow, count, threads);
    }
    convert_quotient(std::move(f), written, pow);
}

split_progress::operands split_run::divisor_and_operands(std::shared_ptr<const big_int> dividend,
                                                         std::uint64_t num_cut, std::shared_ptr<const big_int> P,
                                                         big_int& odd, std::size_t len) {
    const std::uint64_t s_len = fraction_bits(len) - 9 * static_cast<std::uint64_t>(len);
    // Its sum listed after each piece beside the dividend, as t Q's was, from an earlier
    // run's where one was. Its bound is of P alone: a run that takes it up has no more,
    // and cuts it into the same pieces.
    const std::size_t bound = piece_bound(mpz_size(P->get()));
    const split_progress::product taken = progress.product_under_way();
    std::shared_ptr<big_int> den = product_sum(taken);
    {
        const product_listing listing = list_product(den, taken.pieces);
        big_mul_bounded(den->get(), P->get(), odd.get(), bound, threads, &listing);
    }
    odd.release();
    P.reset();
    // The shift stays >= 0: D's cut at most what N's and s make up.
    const std::size_t den_cut = std::min(words_below_top(den->get(), keep_bits(len)),
                                         static_cast<std::size_t>((s_len + GMP_NUMB_BITS * num_cut) / GMP_NUMB_BITS));
    std::shared_ptr<big_int> divisor = top_words(den, den_cut);
    if (den_cut > 0) {
        mpz_add_ui(divisor->get(), divisor->get(), 1);
        above = 2;
    }
    if (num_cut > 0) above = 2;
    // The operands stand for t Q and P in the registry from now on (a save keeps them
    // instead), and those go: P is not held beside the division.
    const std::uint64_t shift = s_len + std::uint64_t{GMP_NUMB_BITS} * num_cut - std::uint64_t{GMP_NUMB_BITS} * den_cut;
    split_progress::operands ops{std::move(dividend), std::move(divisor), shift, len};
    progress.operands_made(keeps_work ? ops : split_progress::operands{});
    return ops;
}

void split_run::compute_exact() {
    decimal_radix radix(count, threads);
    exact_state st;
    radix.from_limbs(st.term, term_limbs(), threads);
    radix.from_limbs(st.sum, {sum.get(), count}, threads);
    st.k = k0;
    // In steps of a quarter of the term's bits, which hold less at once than one.
    const auto bits = static_cast<double>(mpz_sizeinbase(st.term.get(), 2));
    const double step_bits = std::max(double{1 << 16}, bits / 4);
    std::uint64_t last = estimate_last_pass(st.term, st.k);
    work.total.store(static_cast<std::uint64_t>(step_work(k0, last, static_cast<std::uint64_t>(bits)) +
                                           radix.to_limbs_work()));
    advance_job job;
    job.modulus = &radix.modulus();
    job.threads = threads;
    job.meter = work_meter(&work);
    // The estimate of the last pass may be one off either way, near a product.
    for (;;) {
        const std::uint64_t k1 = std::max(st.k + 1, step_end(st.k, step_bits, last));
        if (advance_state(st, k1, job) == advance_result::overshot) {
            last = k1 - 1;
            continue;
        }
        if (mpz_sgn(st.term.get()) == 0) break;
        if (st.k >= last) last = st.k + 1;
    }
    k = st.k;
    radix.prepare_to_limbs(threads);
    written.reset(static_cast<limb*>(std::calloc(count, sizeof(limb))));
    if (!written) throw std::bad_alloc();
    radix.to_limbs(st.sum, {written.get(), count}, threads, work_meter(&work));
}

void split_run::set_arrays_aside() {
    if (!source || !source->held()) return;
    std::lock_guard lock(arrays_lock);
    sum.reset();
    term.reset();
}

void split_run::take_arrays_back() {
    if (sum) return;
    series_state back;
    switch (read_limbs_again(*source, back)) {
        case run_status::ok: break;
        case run_status::no_memory: throw std::bad_alloc();
        default: throw source_changed{};
    }
    std::lock_guard lock(arrays_lock);
    sum = std::move(back.sum);
    term = std::move(back.term);
}

void split_run::compute() {
    if (exact) {
        compute_exact();
    } else if (fresh) {
        compute_fresh();
    } else {
        compute_from_state();
        take_arrays_back();
    }
}
