// Corrections: the chain they grow, their refusals, the commitments they
// snapshot and the review they open, kept edits and undo; and retrieval
// after a correction.
#include <gtest/gtest.h>

#include "memory/corrections.h"
#include "memory/fixture.h"
#include "memory/retrieval.h"
#include "startup/interrupted_operations.h"

namespace tolvar::testing {
namespace {

using namespace memory;

// Runs corrections, kept edits, undo and retrieval against a test store and then reads the tables
// back in SQL, so the stored rows are checked as well as the returned values. `correct_as` is the
// common way in: it passes the optional reason on as a view that stays valid for the length of the
// call, and a fixed 1999 timestamp. Its default request id is "c", so once one such call has
// succeeded, another in the same store is a retry; a test that wants a second correction must pass
// another id.
Result<std::string> correct_as(MemoryStore& store, const std::string& id, const std::string& text,
                               std::optional<std::string> reason = std::nullopt, const std::string& request = "c",
                               MemoryKind kind = MemoryKind::assertion) {
    return store.call([&](db::Connection& c) {
        std::optional<std::string_view> r;
        if (reason) r = *reason;
        return correct(c, id, text, kind, "1999-01-01T00:00:00.000Z", r, request);
    });
}

TEST(MemoryCorrections, ARetryWritesOneCorrection) {
    MemoryStore store;
    auto id = store.remember("Lives in Oslo");
    // The blank reason is stored as NULL, not as spaces.
    auto first = correct_as(store, id, "Lives in Bergen", "   ");
    // The request id is the same, so the stored outcome is returned and the Trondheim wording is
    // not written. The id decides, not the text.
    auto again = correct_as(store, id, "Lives in Trondheim");
    ASSERT_TRUE(first && again);
    EXPECT_EQ(*first, *again);
    EXPECT_EQ(store.text("SELECT count(*) || ' ' || coalesce(reason, 'NULL') FROM correction_event"), "1 NULL");
    EXPECT_EQ(store.count("SELECT count(*) FROM memory_version"), 2);
    EXPECT_EQ(store.count("SELECT count(*) FROM audit_event WHERE action = 'correct'"), 1);
    EXPECT_EQ(store.count("SELECT count(*) FROM request_outcome WHERE operation = 'correct'"), 1);
    // The three parts join into one string: 1 for a version that takes effect at its own creation
    // time, the origin, and 1 for a link back to the version it replaces.
    EXPECT_EQ(store.text("SELECT (effective_from = created_at) || origin_kind || (supersedes_version_id IS NOT NULL) "
                         "FROM memory_version WHERE id = '" + *first + "'"),
              "1user_correction1");
    // Of the two versions exactly one is retired, which leaves one live wording for the memory.
    EXPECT_EQ(store.count("SELECT count(*) FROM memory_version WHERE retired_at IS NOT NULL"), 1);
    EXPECT_EQ(store.text("SELECT text FROM memory_profile"),
              "What you always know about the person (from their saved memories):\nKey facts:\n- Lives in Bergen");
    // No commitment relied on it: no review stays open.
    EXPECT_EQ(store.count("SELECT count(*) FROM interrupted_operation"), 0);
}

TEST(MemoryCorrections, RefusalsLeaveTheMemoryAsItWas) {
    MemoryStore store;
    auto id = store.remember("Prefers tea", MemoryKind::preference);
    // The helper's default kind, assertion, is wrong for this preference too, yet the error is the
    // empty text: that check comes before the one on the kind.
    EXPECT_EQ(correct_as(store, id, "  ").error(), CoreError(errors::EmptyContent{}));
    EXPECT_EQ(correct_as(store, id, "Prefers coffee", std::nullopt, "k", MemoryKind::assertion).error(),
              CoreError(errors::MemoryKindMismatch{id, MemoryKind::preference}));
    EXPECT_EQ(correct_as(store, id, "Prefers coffee", std::nullopt, "k", MemoryKind::assertion).error().message(),
              "memory " + id + " is Preference; a correction cannot change its kind");
    EXPECT_EQ(correct_as(store, "nope", "x").error(), CoreError(errors::UnknownMemory{"nope"}));

    // The card number is in the reason while the new text is harmless, so the reason is screened
    // as well.
    auto card = correct_as(store, id, "Prefers coffee", "card 4111 1111 1111 1111", "s", MemoryKind::preference);
    EXPECT_EQ(card.error(), CoreError(errors::Tier1Rejected{SensitiveKind::payment_card_number}));
    // The retry leaves the card number out and is still refused, because the rejection was stored
    // under request "s". A corrected attempt needs a new request id.
    auto replay = correct_as(store, id, "Prefers coffee", std::nullopt, "s", MemoryKind::preference);
    EXPECT_EQ(replay.error(), card.error());
    // This is a count of 1 followed by a 1 for the NULL document id, not the number eleven.
    EXPECT_EQ(store.text("SELECT count(*) || (source_document_id IS NULL) FROM rejection_record"), "11");
    EXPECT_EQ(store.count("SELECT count(*) FROM request_outcome WHERE outcome = 'tier1_rejected'"), 1);
    EXPECT_EQ(store.count("SELECT count(*) FROM memory_version"), 1);
    EXPECT_EQ(store.count("SELECT count(*) FROM correction_event"), 0);

    store.exec("PRAGMA ignore_check_constraints = ON; UPDATE memory SET kind = 'odd\"' WHERE id = '" + id + "'");
    EXPECT_EQ(correct_as(store, id, "Prefers coffee", std::nullopt, "z", MemoryKind::preference).error(),
              CoreError::storage("memory " + id + " has an unrecognised stored kind \"odd\\\"\""));
}

TEST(MemoryCorrections, CommitmentsAreSnapshottedAndAReviewOpened) {
    MemoryStore store;
    auto id = store.remember("Sister lives in Paris");
    // Read before the second memory is added, while the table has a single row; later the query
    // would need a filter.
    auto v1 = store.text("SELECT id FROM memory_version");
    auto other = store.remember("Brother lives in Rome");
    auto other_v = store.text("SELECT current_version_id FROM memory WHERE id = '" + other + "'");
    auto commitment = [&](const std::string& cid, const std::string& status) {
        store.exec("INSERT INTO commitment (id, what, to_whom, due_date, status, origin, recorded_at) VALUES ('" + cid +
                   "', 'visit', 'sister', '2027-05-01', '" + status + "', 'typed', 'x')");
    };
    auto link = [&](const std::string& lid, const std::string& cid, const std::string& version, const std::string& status) {
        store.exec("INSERT INTO relies_on (id, commitment_id, memory_version_id, status, created_at) VALUES ('" + lid +
                   "', '" + cid + "', '" + version + "', '" + status + "', 'x')");
    };
    // c-manual relies by a manual link, c-active by an active one; c-other
    // only on another memory; c-done is done.
    for (auto cid : {"c-manual", "c-active", "c-other"}) commitment(cid, "open");
    commitment("c-done", "done");
    link("l1", "c-manual", v1, "manual");
    link("l2", "c-active", v1, "active");
    link("l3", "c-other", other_v, "active");
    link("l4", "c-done", v1, "active");

    auto v2 = correct_as(store, id, "Sister lives in Lyon", "moved");
    ASSERT_TRUE(v2);
    auto correction = store.text("SELECT id FROM correction_event");
    // The finished commitment is in the snapshot too: what counts is a live link to the replaced
    // version, not the commitment's own status. The inner ORDER BY feeds the ids to group_concat
    // in a fixed order.
    EXPECT_EQ(store.text("SELECT group_concat(commitment_id, ',') FROM (SELECT commitment_id FROM "
                         "correction_affected_commitment ORDER BY commitment_id)"),
              "c-active,c-done,c-manual");
    // The review is keyed by the correction's id, not the memory's, and starts at step "saved".
    EXPECT_EQ(store.text("SELECT entity_id || ' ' || last_completed_step FROM interrupted_operation WHERE operation_type "
                         "= 'correction_review'"),
              correction + " saved");
    auto open = store.run([&](db::Connection& c) { return find_open_correction_review(c, id); });
    EXPECT_EQ(*open, correction);
    // While the review is open the memory takes no further correction, even under a new request
    // id. The error carries the open correction so that a caller can lead to it.
    EXPECT_EQ(correct_as(store, id, "Sister lives in Nice", std::nullopt, "c2").error(),
              CoreError(errors::OpenCorrectionReview{id, correction}));

    // Once the ledger closes the review: a commitment whose newest link to
    // the memory is 'superseded-by' and has no live one is unchecked.
    store.exec("DELETE FROM interrupted_operation; UPDATE relies_on SET status = 'superseded-by' WHERE id = 'l1';"
               "INSERT INTO commitment (id, what, to_whom, due_date, status, origin, recorded_at) VALUES ('c-old', 'a', "
               "'b', '2027-01-01', 'open', 'x', 'x');"
               "INSERT INTO relies_on (id, commitment_id, memory_version_id, status, created_at) VALUES ('l5', 'c-old', '" +
               v1 + "', 'removed-by-person', 'x')");
    auto v3 = correct_as(store, id, "Sister lives in Nice", std::nullopt, "c3");
    ASSERT_TRUE(v3) << v3.error().message();
    auto second = store.text("SELECT id FROM correction_event WHERE prior_version_id = '" + *v2 + "'");
    // c-manual is the one reported. c-active and c-done still have active links to the first
    // version, and the link of c-old was removed by the person, which is not the same as
    // superseded.
    EXPECT_EQ(store.text("SELECT group_concat(commitment_id || ':' || cause) FROM correction_unchecked_commitment WHERE "
                         "correction_id = '" + second + "'"),
              "c-manual:earlier_version_kept");
    // Links belong to a version, not to the memory. This correction replaces v2, which nothing
    // links to, so the snapshot is empty and no review is opened.
    EXPECT_EQ(store.count("SELECT count(*) FROM correction_affected_commitment WHERE correction_id = '" + second + "'"), 0);
    EXPECT_EQ(store.count("SELECT count(*) FROM interrupted_operation"), 0);
}

TEST(MemoryCorrections, KeepEditedVersionAndUndo) {
    MemoryStore store;
    auto id = store.remember("Runs on Sundays");
    auto other = store.remember("Swims on Mondays");
    auto keep = [&](const std::string& text, const std::string& request) {
        return store.call([&](db::Connection& c) { return keep_edited_version(c, id, text, request); });
    };
    // Words that say nothing, such as "not sure!", are refused just like blank text.
    EXPECT_EQ(keep("  not sure! ", "k0").error(), CoreError(errors::EmptyContent{}));
    // The wording matches the other memory apart from case, so that memory's id comes back with
    // `already` set and nothing is replaced. The next check shows that no outcome is stored for
    // such a request.
    EXPECT_EQ(*keep("swims on MONDAYS", "k1"), (MemoryOutcome{other, false, true}));
    EXPECT_EQ(store.count("SELECT count(*) FROM request_outcome WHERE request_id = 'k1'"), 0);
    EXPECT_EQ(*keep("Runs on Saturdays", "k2"), (MemoryOutcome{id, true, false}));
    EXPECT_EQ(*keep("Runs daily", "k2"), (MemoryOutcome{id, true, false}));  // replay
    EXPECT_EQ(to_json(MemoryOutcome{id, true, false}).dump(), R"({"memoryId":")" + id + R"(","replaced":true,"already":false})");

    auto undo = [&] { return store.call([&](db::Connection& c) { return undo_replacement(c, id); }); };
    EXPECT_EQ(*undo(), id);
    // rowid gives the order of insertion. Undo adds a third version with the old wording instead
    // of reviving the first, so the history only grows.
    auto chain = store.text("SELECT group_concat(content || ':' || (retired_at IS NOT NULL), ' | ') FROM (SELECT content, "
                            "retired_at FROM memory_version WHERE memory_id = '" + id + "' ORDER BY rowid)");
    EXPECT_EQ(chain, "Runs on Sundays:1 | Runs on Saturdays:1 | Runs on Sundays:0");
    EXPECT_EQ(store.text("SELECT group_concat(coalesce(reason, 'NULL'), ',') FROM correction_event"), "replaced,undone");
    // Undo does not toggle: after one undo, Saturdays cannot be brought back this way.
    EXPECT_EQ(undo().error(), CoreError(errors::NoEarlierWording{id, "undone"}));

    auto single = store.remember("Reads at night");
    EXPECT_EQ(store.call([&](db::Connection& c) { return undo_replacement(c, single); }).error(),
              CoreError(errors::NoEarlierWording{single, "not_replaced"}));
    // An ordinary correction is not a replacement, so undo refuses here although an earlier
    // wording exists.
    ASSERT_TRUE(correct_as(store, single, "Reads in the morning", "better", "cx"));
    EXPECT_EQ(store.call([&](db::Connection& c) { return undo_replacement(c, single); }).error(),
              CoreError(errors::NoEarlierWording{single, "not_replaced"}));
    EXPECT_EQ(store.call([&](db::Connection& c) { return undo_replacement(c, "gone"); }).error(),
              CoreError(errors::UnknownMemory{"gone"}));
}

TEST(MemoryCorrections, RetrievalFindsTheNewWordingWithOneAuditRowPerHit) {
    MemoryStore store;
    auto id = store.remember("My bike is a red Bianchi");
    store.remember("My other bike is blue");
    store.remember("Likes red apples");
    ASSERT_TRUE(correct_as(store, id, "My bike is a green Cervelo"));
    auto hits = [&](const std::string& q) {
        auto r = store.run([&](db::Connection& c) { return retrieve(c, q); });
        std::vector<std::string> out;
        // A failed retrieval gives an empty list, just like no hits.
        if (r)
            for (const auto& h : *r) out.push_back(h.content);
        return out;
    };
    EXPECT_EQ(hits("Bianchi"), std::vector<std::string>{});
    EXPECT_EQ(hits("cervelo?"), std::vector<std::string>{"My bike is a green Cervelo"});
    auto bikes = hits("which BIKE is red");
    // One shared word is enough: two memories match on "bike" and the apples match on "red".
    EXPECT_EQ(bikes.size(), 3u);
    // No row for Bianchi, one for Cervelo and three for the bikes make 4. The question without
    // words below leaves that number unchanged.
    EXPECT_EQ(store.count("SELECT count(*) FROM audit_event WHERE action = 'retrieve' AND entity_type = 'memory_version'"), 4);
    EXPECT_EQ(hits("?!"), std::vector<std::string>{});
    EXPECT_EQ(store.count("SELECT count(*) FROM audit_event WHERE action = 'retrieve'"), 4);
    EXPECT_EQ(store.count("SELECT count(*) FROM temp.sqlite_master"), 0) << "the question left a table behind";
}

TEST(MemoryRetrieval, AdmissionDropsHitsNoLongerUsableAndRestoresSynchronous) {
    MemoryStore store;
    auto id = store.remember("Favourite colour is teal");
    // FULL reads back as 2, the value expected after admission.
    store.exec("PRAGMA synchronous = FULL");
    auto out = store.run([&](db::Connection& c) -> Result<std::pair<std::size_t, std::int64_t>> {
        auto found = TRY(retrieve_unguarded(c, "teal"));
        // Use in answers is switched off between the search and the admission, so admission must
        // check the stored state again instead of relying on what was found.
        TRY(c.execute("UPDATE memory SET use_in_answers = 0"));
        auto admitted = TRY(admit_and_log(c, "teal", found));
        // The guard holds the memory even though its hit is dropped.
        EXPECT_TRUE(admitted.guard.holds(id));
        return std::pair(admitted.hits.size(), TRY(c.query_value<std::int64_t>("PRAGMA synchronous")).value_or(-1));
    });
    ASSERT_TRUE(out);
    EXPECT_EQ(out->first, 0u);
    EXPECT_EQ(out->second, 2);
    EXPECT_EQ(store.count("SELECT count(*) FROM audit_event WHERE action = 'retrieve'"), 0);
    // Quotes make a term plain text for FTS5: a word cannot act as an operator, and "b c" becomes
    // a phrase.
    EXPECT_EQ(fts_quote({"a", "b c"}), (std::vector<std::string>{"\"a\"", "\"b c\""}));
}

}  // namespace
}  // namespace tolvar::testing
