// split_progress -- what a run of the splitting has done, as it is done, for a save to
// keep: the finished subtrees, the division's operands, the quotient, the conversion's
// progress.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "bigint/big_int.h"
#include "bigint/radix.h"
#include "series/checkpoint.h"
#include "series/tuning.h"
#include "base/limb.h"

// The finished subtrees of a run's tree, until their parent is made of them, the
// quotient once the root is divided, then the progress of its conversion: what a
// suspension saves of the work done. An entry is never changed once it is here, so a
// save reads it while the work goes on; while a save is being made (frozen), a thread
// that would add or drop an entry waits.
class split_progress {
public:
    // An earlier run's progress, kept as it came until the tree's range is known.
    void seed(split_checkpoint& c) {
        std::lock_guard lock(m_);
        origin_ = c.origin;
        last_ = c.last;
        for (const auto& n : c.subtrees) subtrees_[{n->a, n->b}] = n;
        quotient_ = c.quotient;
        quotient_limbs_ = c.quotient_limbs;
        if (c.kind == checkpoint_kind::operands) operands_ = {c.dividend, c.divisor, c.operand_shift, c.quotient_limbs};
        if (c.kind == checkpoint_kind::dividend || c.kind == checkpoint_kind::divisor)
            dividend_ = {c.dividend, c.root_product, c.dividend_cut, c.quotient_limbs};
        if (c.kind == checkpoint_kind::product || c.kind == checkpoint_kind::divisor)
            product_ = {c.product_sum, c.product};
        if (c.kind == checkpoint_kind::division)
            division_ = {{c.dividend, c.divisor, c.operand_shift, c.quotient_limbs}, c.division};
        if (c.kind == checkpoint_kind::correction) correction_ = {c.correction, c.quotient_limbs};
        if (c.kind == checkpoint_kind::remainder) remainder_ = {c.remainder, c.quotient_limbs};
        term_ = c.term;
        gathered_ = c.gathered;
        if (c.kind == checkpoint_kind::conversion) {
            seeded_conversion_ = true;
            pieces_ = c.pieces;
            unsettled_ = c.unsettled;
            limbs_read_ = std::move(c.limbs_read);
            limbs_read_count_ = c.limbs_read_count;
        }
    }
    // A conversion seeded, taken up: its limbs as read become `out`, the run's (of
    // `count` limbs, the rest 0), with no copy; its pieces go to `conv`.
    bool take_conversion(limb_array& out, std::size_t count, conversion_progress& conv, std::atomic<bool>& unsettled) {
        std::lock_guard lock(m_);
        if (!seeded_conversion_) return false;
        if (limbs_read_ && limbs_read_count_ == count) {
            out = std::move(limbs_read_);
            out_ = {out.get(), count};
        }
        conv.seed(pieces_);
        unsettled.store(unsettled_);
        return true;
    }
    // The quotient's conversion into `out` begins: from now on what is done is its
    // progress.
    void converting(conversion_progress* conv, std::span<const limb> out, const std::atomic<bool>* unsettled) {
        std::unique_lock lock(m_);
        thawed_.wait(lock, [this] { return !frozen_; });
        subtrees_.clear();
        quotient_.reset();
        drop_division_inputs();
        correction_ = {};
        remainder_ = {};
        seeded_conversion_ = true;
        conv_ = conv;
        out_ = out;
        live_unsettled_ = unsettled;
        pieces_.clear();
        limbs_read_.reset();
    }
    // The conversion has ended, done or given up on: what it had left stays listed.
    void converted() {
        std::unique_lock lock(m_);
        thawed_.wait(lock, [this] { return !frozen_; });
        pieces_ = conv_->freeze();
        conv_->thaw();
        unsettled_ = live_unsettled_->load();
        conv_ = nullptr;
        live_unsettled_ = nullptr;
    }
    // The tree is over (a, b]: whether what was seeded is of that tree; if not it is
    // dropped.
    bool begin(std::uint64_t a, std::uint64_t b) {
        std::unique_lock lock(m_);
        thawed_.wait(lock, [this] { return !frozen_; });
        if (origin_ == a && last_ == b) return true;
        origin_ = a;
        last_ = b;
        drop_tree_entries();
        quotient_.reset();
        drop_division_inputs();
        correction_ = {};
        remainder_ = {};
        seeded_conversion_ = false;
        pieces_.clear();
        limbs_read_.reset();
        return false;
    }
    // The node over exactly (a, b], where one is here from an earlier run.
    std::shared_ptr<const split_node> take(std::uint64_t a, std::uint64_t b) {
        std::lock_guard lock(m_);
        auto it = subtrees_.find({a, b});
        return it == subtrees_.end() ? nullptr : it->second;
    }
    [[nodiscard]] std::shared_ptr<const big_int> quotient() {
        std::lock_guard lock(m_);
        return quotient_;
    }
    // `node` over (a, b] is made from its halves over (a, m] and (m, b], which went
    // before (halves_gone): a save now waits no more for this one.
    void merged(std::shared_ptr<const split_node> node, std::uint64_t m) {
        std::unique_lock lock(m_);
        thawed_.wait(lock, [this] { return !frozen_; });
        // A save waits no more even when the entry cannot be made (out of memory).
        struct listed {
            split_progress* p;
            ~listed() { p->result_listed(); }
        } end{this};
        subtrees_.erase({node->a, m});
        subtrees_.erase({m, node->b});
        subtrees_[{node->a, node->b}] = std::move(node);
    }
    // Work whose result a save keeps once it is listed (a merge, a product of the
    // division's), from its start to its end: a save that comes meanwhile gives it a
    // little time to be listed (save_waits_for_work) rather than lose it, and none
    // starts while a save waits or is written.
    class in_flight {
    public:
        explicit in_flight(split_progress& p) : p_(p) {
            std::unique_lock lock(p_.m_);
            p_.thawed_.wait(lock, [this] { return !p_.frozen_ && !p_.save_waiting_; });
            ++p_.running_;
        }
        ~in_flight() {
            std::lock_guard lock(p_.m_);
            --p_.running_;
            p_.result_listed_.notify_all();
        }
        in_flight(const in_flight&) = delete;
        in_flight& operator=(const in_flight&) = delete;

    private:
        split_progress& p_;
    };
    // A merge over (a, m] and (m, b] reads its halves' sums for the last time: they go
    // from here (and the merge frees them), and until the merge is listed (merged) or
    // given up (abandoned), a save waits for it rather than lose them.
    // It waits before it holds the work still (freeze), so the work never waits for it;
    // a save being written, or past its time for work in flight, is waited for first.
    void halves_gone(std::uint64_t a, std::uint64_t m, std::uint64_t b) {
        std::unique_lock lock(m_);
        thawed_.wait(lock, [this] { return !frozen_ && !closing_; });
        subtrees_.erase({a, m});
        subtrees_.erase({m, b});
        ++awaited_;
    }
    // The division has read the root (and the term) for the last time: they go, and a
    // save waits for the quotient (divided) or the end of the division (abandoned), as
    // for halves_gone.
    void inputs_gone() {
        std::unique_lock lock(m_);
        thawed_.wait(lock, [this] { return !frozen_ && !save_waiting_; });
        drop_tree_entries();
        drop_division_inputs();
        ++awaited_;
        division_awaited_ = true;
    }
    // From a later state: the division's operands, made of the root and the term, stand
    // for them (a save keeps these instead), or, without a save to come (null), the
    // root and the term just go. One change: a save has the one or the other.
    struct operands {
        std::shared_ptr<const big_int> dividend, divisor;
        std::uint64_t shift = 0;
        std::size_t limbs = 0;
    };
    void operands_made(operands ops) {
        std::unique_lock lock(m_);
        thawed_.wait(lock, [this] { return !frozen_; });
        drop_tree_entries();
        dividend_ = {};
        if (ops.dividend) operands_ = std::move(ops);
    }
    // From a later state, before the operands: t Q made and cut by `cut` words, and the
    // root's P, stand for the root and the term (a save keeps these), after which the
    // root's sum and the term are read no more.
    struct dividend_and_product {
        std::shared_ptr<const big_int> dividend, product;
        std::uint64_t cut = 0;
        std::size_t limbs = 0;
    };
    void dividend_made(dividend_and_product d) {
        std::unique_lock lock(m_);
        thawed_.wait(lock, [this] { return !frozen_; });
        drop_tree_entries();
        dividend_ = std::move(d);
    }
    [[nodiscard]] dividend_and_product made_dividend() {
        std::lock_guard lock(m_);
        return dividend_;
    }
    // From a later state, a product in pieces under way: t Q beside the root and the
    // term, or P 5^(9 len) beside the dividend. Its sum changes only between
    // product_adding and product_made, which a save never falls between: it waits for
    // the one begun, and holds off the next. The entry goes with the root, or with the
    // dividend, once the product stands for them.
    struct product {
        std::shared_ptr<const big_int> sum;
        product_pieces pieces;
    };
    void product_adding() {
        std::unique_lock lock(m_);
        thawed_.wait(lock, [this] { return !frozen_ && !closing_; });
        ++awaited_;
    }
    void product_made(product p) {
        std::lock_guard lock(m_);
        product_ = p.pieces.done > 0 ? std::move(p) : product{};
        result_listed();
    }
    [[nodiscard]] product product_under_way() {
        std::lock_guard lock(m_);
        return product_;
    }
    void forget_operands() {
        std::unique_lock lock(m_);
        thawed_.wait(lock, [this] { return !frozen_; });
        drop_division_inputs();
        correction_ = {};
        remainder_ = {};
    }
    [[nodiscard]] operands division_operands() {
        std::lock_guard lock(m_);
        return operands_;
    }
    // The division under way, of `ops` (for a fresh run the root's sum and product),
    // has made `made`: a save keeps both in place of the operands alone or the root.
    struct division {
        operands ops;
        quotient_made made;
    };
    void division_made(division d) {
        std::unique_lock lock(m_);
        thawed_.wait(lock, [this] { return !frozen_; });
        drop_tree_entries();
        drop_division_inputs();
        division_ = std::move(d);
    }
    // What is left of the division once its inputs went: a save keeps it, and waits for
    // the division no more.
    struct correction {
        quotient_correction left;
        std::size_t limbs = 0;
    };
    void correction_made(correction c) {
        std::unique_lock lock(m_);
        thawed_.wait(lock, [this] { return !frozen_; });
        remainder_ = {};
        correction_ = std::move(c);
        division_listed();
    }
    // Before it, the remainder under way, once the inputs went and after each part of
    // it: a save keeps it, and waits for the division no more.
    struct remainder {
        quotient_remainder left;
        std::size_t limbs = 0;
    };
    void remainder_made(remainder r) {
        std::unique_lock lock(m_);
        thawed_.wait(lock, [this] { return !frozen_; });
        remainder_ = std::move(r);
        division_listed();
    }
    [[nodiscard]] remainder division_remainder() {
        std::lock_guard lock(m_);
        return remainder_;
    }
    [[nodiscard]] division division_under_way() {
        std::lock_guard lock(m_);
        return division_;
    }
    [[nodiscard]] correction division_correction() {
        std::lock_guard lock(m_);
        return correction_;
    }
    // The limbs of the division under way, its remainder or its correction, where one is
    // listed; else 0.
    [[nodiscard]] std::size_t division_left_limbs() {
        std::lock_guard lock(m_);
        return division_.ops.dividend ? division_.ops.limbs
               : remainder_.left.x    ? remainder_.limbs
               : correction_.left.u   ? correction_.limbs
                                      : 0;
    }
    // A merge that gave its halves up failed: what they held is lost, and a save keeps
    // nothing of it.
    void abandoned() {
        std::lock_guard lock(m_);
        result_listed();
    }
    // Likewise the division that gave its inputs up; a save keeps its correction, if it
    // got that far.
    void division_abandoned() {
        std::lock_guard lock(m_);
        division_listed();
    }
    // The root is divided: the quotient, a fraction of the last `limbs` limbs, stands for
    // all the subtrees. The division's inputs went before (inputs_gone).
    void divided(std::shared_ptr<const big_int> q, std::size_t limbs) {
        std::unique_lock lock(m_);
        thawed_.wait(lock, [this] { return !frozen_; });
        drop_tree_entries();
        drop_division_inputs();
        correction_ = {};
        remainder_ = {};
        quotient_ = std::move(q);
        quotient_limbs_ = limbs;
        division_listed();
    }
    // The state's term goes to binary beside the tree, listing its progress in `g`,
    // which starts from what was seeded.
    void gathering(gather_progress* g) {
        std::unique_lock lock(m_);
        thawed_.wait(lock, [this] { return !frozen_; });
        g->seed(gathered_);
        gathered_.clear();
        gather_ = g;
    }
    // The state's term in binary, made (or given up on: null), until the quotient.
    void term_made(std::shared_ptr<const big_int> t) {
        std::unique_lock lock(m_);
        thawed_.wait(lock, [this] { return !frozen_; });
        if (gather_ && !t) gathered_ = gather_->freeze(), gather_->thaw();
        gather_ = nullptr;
        term_ = std::move(t);
    }
    [[nodiscard]] std::shared_ptr<const big_int> term() {
        std::lock_guard lock(m_);
        return term_;
    }
    [[nodiscard]] std::size_t quotient_limbs() {
        std::lock_guard lock(m_);
        return quotient_limbs_;
    }
    // What is done, held still until thaw; origin 0 before the tree's range is known.
    split_checkpoint freeze() {
        std::unique_lock lock(m_);
        // No work starts while it waits. What is in flight has a little time to be
        // listed; then no more inputs go, and it waits for the work whose inputs went.
        save_waiting_ = true;
        result_listed_.wait_for(lock, save_waits_for_work, [this] { return running_ == 0; });
        closing_ = true;
        result_listed_.wait(lock, [this] { return awaited_ == 0; });
        save_waiting_ = false;
        closing_ = false;
        frozen_ = true;
        split_checkpoint c;
        c.origin = origin_;
        c.last = last_;
        if (seeded_conversion_) {
            c.kind = checkpoint_kind::conversion;
            if (conv_) {
                c.pieces = conv_->freeze();
                c.unsettled = live_unsettled_->load();
                c.limbs = out_;
            } else {
                c.pieces = pieces_;
                c.unsettled = unsettled_;
                c.limbs = out_.empty() ? std::span<const limb>(limbs_read_.get(), limbs_read_count_) : out_;
            }
        } else if (quotient_) {
            c.kind = checkpoint_kind::quotient;
            c.quotient = quotient_;
            c.quotient_limbs = quotient_limbs_;
        } else if (correction_.left.u) {
            c.kind = checkpoint_kind::correction;
            c.correction = correction_.left;
            c.quotient_limbs = correction_.limbs;
        } else if (remainder_.left.x) {
            c.kind = checkpoint_kind::remainder;
            c.remainder = remainder_.left;
            c.quotient_limbs = remainder_.limbs;
        } else if (division_.ops.dividend) {
            c.kind = checkpoint_kind::division;
            c.dividend = division_.ops.dividend;
            c.divisor = division_.ops.divisor;
            c.operand_shift = division_.ops.shift;
            c.quotient_limbs = division_.ops.limbs;
            c.division = division_.made;
        } else if (dividend_.dividend) {
            c.kind = checkpoint_kind::dividend;
            c.dividend = dividend_.dividend;
            c.root_product = dividend_.product;
            c.dividend_cut = dividend_.cut;
            c.quotient_limbs = dividend_.limbs;
            if (product_.sum) {
                c.kind = checkpoint_kind::divisor;
                c.product_sum = product_.sum;
                c.product = product_.pieces;
            }
        } else if (operands_.dividend) {
            c.kind = checkpoint_kind::operands;
            c.dividend = operands_.dividend;
            c.divisor = operands_.divisor;
            c.operand_shift = operands_.shift;
            c.quotient_limbs = operands_.limbs;
        } else {
            for (const auto& [range, n] : subtrees_) c.subtrees.push_back(n);
            c.term = term_;
            if (!term_) c.gathered = gather_ ? gather_->freeze() : gathered_;
            // t Q under way beside the root alone and the term.
            if (product_.sum && term_ && c.subtrees.size() == 1) {
                c.kind = checkpoint_kind::product;
                c.product_sum = product_.sum;
                c.product = product_.pieces;
            }
        }
        return c;
    }
    [[nodiscard]] bool holds_work() {
        std::lock_guard lock(m_);
        return quotient_ || operands_.dividend || dividend_.dividend || division_.ops.dividend || correction_.left.u ||
               remainder_.left.x || !subtrees_.empty() || seeded_conversion_;
    }
    void thaw() {
        std::lock_guard lock(m_);
        if (conv_) conv_->thaw();
        if (gather_) gather_->thaw();
        frozen_ = false;
        thawed_.notify_all();
    }
    // The most limbs of a seeded conversion's pieces.
    [[nodiscard]] std::size_t largest_piece() {
        std::lock_guard lock(m_);
        std::size_t n = 1;
        for (const auto& p : pieces_) n = std::max(n, p.len);
        return n;
    }
    [[nodiscard]] bool conversion_seeded() {
        std::lock_guard lock(m_);
        return seeded_conversion_;
    }
    // The work a seeded conversion has left, in fraction_work's units.
    [[nodiscard]] double conversion_left() {
        std::lock_guard lock(m_);
        double w = 0;
        for (const auto& p : pieces_) w += fraction_work(p.len);
        return w;
    }

private:
    std::mutex m_;
    std::condition_variable thawed_;
    bool frozen_ = false;
    // The merges and the division whose inputs are gone and whose results are not yet
    // listed (see halves_gone); result_listed_ tells when one is.
    int awaited_ = 0;
    int running_ = 0;  // work in flight (in_flight)
    bool save_waiting_ = false;  // a save waits (freeze): no work starts, and no division's inputs go, till it ends
    bool closing_ = false;  // past its time for work in flight: no more merges' halves go either
    std::condition_variable result_listed_;
    void result_listed() {
        --awaited_;
        result_listed_.notify_all();
    }
    bool division_awaited_ = false;  // the division gave its inputs up, and is waited for
    void division_listed() {
        if (!division_awaited_) return;
        division_awaited_ = false;
        result_listed();
    }
    // The division's inputs listed (a later state's operands, or t Q and P, or the
    // division under way); under m_.
    void drop_division_inputs() {
        operands_ = {};
        dividend_ = {};
        division_ = {};
        product_ = {};
    }
    // The tree's entries and the term's, which the work past them now stands for; under m_.
    void drop_tree_entries() {
        subtrees_.clear();
        term_.reset();
        gathered_.clear();
        product_ = {};
    }
    std::uint64_t origin_ = 0, last_ = 0;
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::shared_ptr<const split_node>> subtrees_;
    std::shared_ptr<const big_int> quotient_;
    std::size_t quotient_limbs_ = 0;
    std::shared_ptr<const big_int> term_;
    operands operands_;  // from a later state, once made, until the division reads them no more
    dividend_and_product dividend_;  // from a later state, from t Q made until the operands are
    product product_;  // from a later state, t Q or the divisor's product under way
    division division_;  // the division under way, until it reads its inputs no more
    remainder remainder_;    // then its remainder under way
    correction correction_;  // then what is left of it, until the quotient
    gather_progress* gather_ = nullptr;  // the term's conversion to binary under way
    std::vector<gathered_piece> gathered_;  // else what it had made, or what was seeded
    // A conversion: the one under way (conv_, out_, live_unsettled_), else one seeded
    // from a file or one done (its pieces, whether a place was in doubt, its limbs).
    bool seeded_conversion_ = false;
    conversion_progress* conv_ = nullptr;
    std::span<const limb> out_;
    const std::atomic<bool>* live_unsettled_ = nullptr;
    std::vector<fraction_piece> pieces_;
    bool unsettled_ = false;
    limb_array limbs_read_;
    std::size_t limbs_read_count_ = 0;
};
