// After a correction: the review from the frozen sets, each decision carried
// out on the links, final decisions kept, and the interrupted operation
// moving saved → reviewing → gone.
#include <gtest/gtest.h>

#include "ledger/commitments.h"
#include "ledger/consequences.h"
#include "ledger/due.h"
#include "ledger/fixture.h"
#include "ledger/links.h"
#include "memory/corrections.h"

namespace tolvar::testing {
namespace {

using namespace ledger;

// Members are built in declaration order, and the initializers lean on that: `s` must come first
// because the others call it, then `v1`, which `memory`, `a` and `b` read. Both commitments end up
// linked to `v1`, the wording the constructor then corrects.
struct Corrected {
    LedgerStore s;
    std::string v1 = s.remember("Ann's party is on Friday");
    std::string memory = s.memory_of(v1);
    std::string a = s.record("Bring cake", "2025-01-06", std::nullopt, {v1});
    std::string b = s.record("Bring flowers", "2025-01-06", std::nullopt, {v1});
    std::string v2;
    std::string correction;

    // A refused correction raises no failure here. It leaves `v2` empty, which the first test
    // checks before going further.
    Corrected() {
        auto made = s.call([&](db::Connection& c) {
            return memory::correct(c, memory, "Ann's party is on Saturday", MemoryKind::assertion, "", std::nullopt, "c1");
        });
        v2 = made.value_or("");
        // `text` answers the first row, so this names the right correction only while the fresh
        // store holds exactly one.
        correction = s.text("SELECT id FROM correction_event");
    }
    Result<> apply(const std::string& id, const json::Value& change) {
        return s.call([&](db::Connection& c) { return apply_change(c, id, change, correction); });
    }
    ConsequenceReview review() { return s.call([&](db::Connection& c) { return consequence_review(c, correction); }).value(); }
    // Once the review has closed there is no row and this reads "NULL", so the tests check closing
    // by counting rows instead.
    std::string step() { return s.text("SELECT last_completed_step FROM interrupted_operation WHERE operation_type = 'correction_review'"); }
    // Answers the links in the order they were written, each as its status, "@", and 1 if it cites
    // `v2` or 0 if it cites another version. A link still on the old wording reads "active@0".
    std::string links_of(const std::string& id) {
        return s.text("SELECT group_concat(status || '@' || (memory_version_id = '" + v2 + "')) FROM (SELECT * FROM "
                      "relies_on WHERE commitment_id = '" + id + "' ORDER BY rowid)");
    }
};

TEST(LedgerConsequences, ApproveOneDeclineTheOtherAndTheReviewCloses) {
    Corrected k;
    ASSERT_FALSE(k.v2.empty());
    auto first = k.review();
    EXPECT_EQ(first.prior_version_id, k.v1);
    EXPECT_EQ(first.resulting_version_id, k.v2);
    ASSERT_EQ(first.items.size(), 2u);
    // Items come in id order, not in the order the commitments were recorded, so `a` may stand at
    // either index. The lookup of `item_a` further down allows for that.
    EXPECT_LT(first.items[0].commitment_id, first.items[1].commitment_id);
    EXPECT_EQ(to_json(first)["items"][0], json::Value({{"commitment_id", first.items[0].commitment_id},
                                                       {"decision", nullptr}, {"not_related", false}}));
    EXPECT_EQ(k.step(), "saved");

    ASSERT_TRUE(k.apply(k.a, {{"decision", "approved"}}));
    EXPECT_EQ(k.step(), "reviewing");
    // Approving keeps the old row as history and adds a second one: the link to `v1` is marked
    // removed, and a manual link to `v2` takes its place.
    EXPECT_EQ(k.links_of(k.a), "removed-by-person@0,manual@1");
    auto active = k.s.call([&](db::Connection& c) { return active_links(c, k.a); }).value();
    EXPECT_EQ(active, std::vector<std::string>{k.v2});

    // Another correction of the memory waits for this review.
    auto again = k.s.call([&](db::Connection& c) {
        return memory::correct(c, k.memory, "Ann's party is on Sunday", MemoryKind::assertion, "", std::nullopt, "c2");
    });
    EXPECT_EQ(again.error(), CoreError(errors::OpenCorrectionReview{k.memory, k.correction}));

    ASSERT_TRUE(k.apply(k.b, {{"decision", "declined"}, {"not_related", true}}));
    // With `not_related` set, the old link itself is marked as rejected and no link to the new
    // version is added.
    EXPECT_EQ(k.links_of(k.b), "rejected-suggestion@0");
    // Both items now hold a final decision, so the operation's row is deleted rather than moved to
    // a further step.
    EXPECT_EQ(k.s.count("SELECT count(*) FROM interrupted_operation"), 0);
    // Neither commitment is flagged: `a` now relies on the current version, and the rejected link
    // of `b` no longer counts.
    auto due = k.s.call([&](db::Connection& c) { return due_list(c, "2025-01-06"); }).value();
    for (const auto& e : due) EXPECT_TRUE(e.flags.empty()) << e.commitment.what;

    // A later, different final decision succeeds and changes nothing.
    ASSERT_TRUE(k.apply(k.a, {{"decision", "declined"}}));
    EXPECT_EQ(k.links_of(k.a), "removed-by-person@0,manual@1");
    auto last = k.review();
    const auto& item_a = last.items[0].commitment_id == k.a ? last.items[0] : last.items[1];
    EXPECT_EQ(item_a.decision, "approved");
    // The two rows come from the approval of `a` and the first decline of `b`. The repeated
    // decision on `a` succeeded without an audit row.
    EXPECT_EQ(k.s.count("SELECT count(*) FROM audit_event WHERE action = 'apply_change'"), 2);
}

TEST(LedgerConsequences, DeferredStaysOpenAndDeclinedKeepsTheFlag) {
    Corrected k;
    ASSERT_TRUE(k.apply(k.a, {{"decision", "deferred"}}));
    ASSERT_TRUE(k.apply(k.a, {{"decision", "deferred"}}));
    // Deferring the same commitment twice reuses its one row instead of adding another.
    EXPECT_EQ(k.s.count("SELECT count(*) FROM consequence_item"), 1);
    ASSERT_TRUE(k.apply(k.b, {{"decision", "declined"}}));
    // `b` is settled, but a deferred decision is not final, so `a` holds the review open.
    EXPECT_EQ(k.step(), "reviewing");
    auto due = k.s.call([&](db::Connection& c) { return due_list(c, "2025-01-06"); }).value();
    // Both still cite the old wording: `a` because it is only deferred, `b` because a decline
    // without `not_related` leaves its link in place. The flag therefore stays on each.
    for (const auto& e : due) ASSERT_EQ(e.flags, std::vector<RelianceFlag>{RelianceFlag::superseded_by}) << e.commitment.what;
    // Unlike an approval or a decline, a deferral can be replaced. Approving `a` now overwrites it
    // and settles the last open item.
    ASSERT_TRUE(k.apply(k.a, {{"decision", "approved"}}));
    EXPECT_EQ(k.s.text("SELECT decision FROM consequence_item WHERE commitment_id = '" + k.a + "'"), "approved");
    EXPECT_EQ(k.s.count("SELECT count(*) FROM interrupted_operation"), 0);
}

TEST(LedgerConsequences, RefusalsWriteNothing) {
    Corrected k;
    // The five shapes are an array, a bare string, an unknown decision, a `not_related` that is no
    // boolean, and an object with no decision. The error carries the refused JSON back as text.
    for (const json::Value& change : {json::Value::array(), json::Value("approved"), json::Value({{"decision", "maybe"}}),
                                      json::Value({{"decision", "declined"}, {"not_related", "yes"}}),
                                      json::Value({{"not_related", true}})})
        EXPECT_EQ(k.apply(k.a, change).error(), CoreError(errors::InvalidConsequenceDecision{json::dump(change)})) << change;
    // This decision is for commitments that are no longer open. `a` is open and is refused; the
    // cancelled `b` is accepted with the same decision below.
    EXPECT_EQ(k.apply(k.a, {{"decision", "already_happened"}}).error(), CoreError(errors::CommitmentStillOpen{k.a}));
    // Recorded without links, so the correction cannot touch it and there is nothing to decide.
    auto outsider = k.s.record("Unrelated", "2025-01-06");
    EXPECT_EQ(k.apply(outsider, {{"decision", "approved"}}).error(),
              CoreError(errors::CommitmentNotAffectedByCorrection{outsider, k.correction}));
    EXPECT_EQ(k.s.call([&](db::Connection& c) { return apply_change(c, k.a, {{"decision", "approved"}}, "nope"); }).error(),
              CoreError(errors::UnknownCorrection{"nope"}));
    // Cancelling `b` swaps which decisions fit it: approval is now refused with the status named,
    // while "already_happened" becomes valid.
    ASSERT_TRUE(k.s.call([&](db::Connection& c) { return set_status(c, k.b, StatusTarget::cancelled, "cancel", std::nullopt); }));
    EXPECT_EQ(k.apply(k.b, {{"decision", "approved"}}).error(), CoreError(errors::CommitmentNotOpen{k.b, "cancelled"}));
    EXPECT_EQ(k.s.count("SELECT count(*) FROM consequence_item"), 0);
    // No refusal above may move the operation on, so it still stands where the correction left it.
    EXPECT_EQ(k.step(), "saved");
    ASSERT_TRUE(k.apply(k.b, {{"decision", "already_happened"}}));
    // The decision is recorded but the link is left alone, still active and still on the old
    // version.
    EXPECT_EQ(k.links_of(k.b), "active@0");
    EXPECT_EQ(k.s.call([&](db::Connection& c) { return consequence_review(c, "nope"); }).error(),
              CoreError(errors::UnknownCorrection{"nope"}));
}

TEST(LedgerConsequences, AKeptEarlierWordingIsListedAsCouldntCheck) {
    Corrected k;
    // Declining keeps `a` on `v1` while approving moves `b` to `v2`. Both decisions are final,
    // which closes the review and lets the next correction through.
    ASSERT_TRUE(k.apply(k.a, {{"decision", "declined"}}));
    ASSERT_TRUE(k.apply(k.b, {{"decision", "approved"}}));
    auto next = k.s.call([&](db::Connection& c) {
        return memory::correct(c, k.memory, "Ann's party is on Sunday", MemoryKind::assertion, "", std::nullopt, "c2");
    });
    ASSERT_TRUE(next) << next.error().message();
    auto second = k.s.text("SELECT id FROM correction_event WHERE id != '" + k.correction + "'");
    auto review = k.s.call([&](db::Connection& c) { return consequence_review(c, second); }).value();
    // The second correction replaces `v2`, and only `b` cites that version. `a` cites `v1`, two
    // wordings back, so it is listed apart with a reason and not as an item.
    ASSERT_EQ(review.items.size(), 1u);
    EXPECT_EQ(review.items[0].commitment_id, k.b);
    ASSERT_EQ(review.couldnt_check.size(), 1u);
    EXPECT_EQ(to_json(review)["couldnt_check"][0],
              json::Value({{"commitment_id", k.a}, {"cause", "earlier_version_kept"},
                           {"reason", "It still cites an earlier version of this memory that you chose to keep, so "
                                      "Tolvar can't tell whether this correction matters to it."}}));
    // Being listed under `couldnt_check` does not make a commitment decidable: a decision on `a`
    // is refused just as for an unrelated one.
    EXPECT_EQ(k.s.call([&](db::Connection& c) { return apply_change(c, k.a, {{"decision", "approved"}}, second); }).error(),
              CoreError(errors::CommitmentNotAffectedByCorrection{k.a, second}));
}

}  // namespace
}  // namespace tolvar::testing
