// Commitment suggestions on a real store: proposing keeps the first row,
// the lists' order, approving and dismissing with their refusals, a failed
// COMMIT that must leave nothing open, and what deleting a chat removes.
#include <gtest/gtest.h>

#include <thread>

#include "chat/thread_store.h"
#include "chat_store/fixture.h"
#include "ledger/suggestions.h"

namespace tolvar::testing {
namespace {

namespace cms = commitment_suggestions;

// Each test gets its own store holding one chat thread with one user message, and drives the
// suggestion calls through these helpers. The approve and dismiss helpers hand the Result back so
// a test can inspect a refusal, while the state and count helpers read the tables with plain SQL.
// What a call reports and what it leaves stored are thus checked separately.
struct Suggestions : ::testing::Test {
    ChatStore store{true};
    std::string thread = store.thread();
    std::string message = store.add(thread, chat::Role::user, "I'll send Dana the slides by Friday.").id;

    // The message id and ordinal together identify a suggestion, so a test that wants several from
    // one message must vary the ordinal. The default fields match the fixture's message.
    void propose(const std::string& message_id, std::int32_t ordinal, const std::string& sentence,
                 cms::ProposedCommitment fields = {"send Dana the slides", "Dana", "2026-01-02"}) {
        store.run([&](db::Connection& c) { return cms::propose(c, message_id, ordinal, sentence, fields); });
    }
    std::vector<cms::CommitmentSuggestionView> of_thread(const std::string& id) {
        std::vector<cms::CommitmentSuggestionView> out;
        // The lambda returns a Result so that TRY can pass a failed read on; the list itself
        // leaves through the captured variable, which stays empty if the read fails.
        store.run([&](db::Connection& c) -> Result<> {
            out = TRY(cms::pending_for_thread(c, id));
            return {};
        });
        return out;
    }
    // The query has no WHERE clause, so this is meaningful only while the table holds exactly one
    // suggestion. Tests with more rows select by ordinal instead.
    std::string only_id() { return store.sql_text("SELECT id FROM commitment_suggestion"); }
    Result<std::string> approve(const std::string& id, const std::string& what = "send the slides",
                                const std::string& to_whom = "Dana", const std::string& due = "2026-01-02") {
        return store.db->with_conn_mut([&](db::Connection& c) { return cms::approve(c, id, what, to_whom, due); });
    }
    Result<> dismiss(const std::string& id) {
        return store.db->with_conn_mut([&](db::Connection& c) { return cms::dismiss(c, id); });
    }
    // Flattens a row into one comparable string. In SQL, joining with NULL makes the whole result
    // NULL, so ifnull puts a dash for each cleared column. The last figure is 1 once decided_at is
    // set: a dismissed row reads "dismissed - - - - 1".
    std::string state(const std::string& id) {
        return store.sql_text("SELECT state || ' ' || ifnull(sentence, '-') || ' ' || ifnull(what, '-') || ' ' || "
                              "ifnull(to_whom, '-') || ' ' || ifnull(due_date, '-') || ' ' || "
                              "(decided_at IS NOT NULL) FROM commitment_suggestion WHERE id = '" + id + "'");
    }
    std::string commitments() { return store.sql_text("SELECT count(*) FROM commitment"); }
    void exec(const std::string& sql) {
        store.run([&](db::Connection& c) -> Result<> {
            TRY(c.exec(sql));
            return {};
        });
    }
};

// Picks the most specific text the error's JSON carries: reason, then field, then detail, and
// finally kind. A missing_commitment_field error therefore yields the field's name, such as
// "to_whom".
std::string reason(const CoreError& e) {
    auto j = e.to_json();
    return j.value("reason", j.value("field", j.value("detail", std::string(j.value("kind", "")))));
}

TEST_F(Suggestions, ProposingKeepsTheFirstRowDropsSecretsAndListsInMessageOrder) {
    propose(message, 0, "I'll send Dana the slides by Friday.");
    // Same message and ordinal as the row above but different text: the first row must stay as it
    // was.
    propose(message, 0, "Other text.", {"other", "Someone", ""});
    propose(message, 1, "I'll pay with 4111 1111 1111 1111 tomorrow.");
    // The sentence is harmless here and the card number sits in to_whom, so the proposed fields
    // have to be checked as well as the sentence.
    propose(message, 2, "I'll call tomorrow.", {"call", "card 4111 1111 1111 1111", ""});
    // Nor is one whose text its approval would refuse.
    propose(message, 3, "I'll call mum tomorrow.", {"call\u202E mum", "", ""});
    EXPECT_EQ(store.sql_text("SELECT count(*) FROM commitment_suggestion"), "1") << "secrets are dropped silently";
    EXPECT_EQ(of_thread(thread), (std::vector<cms::CommitmentSuggestionView>{
                                     {only_id(), message, "I'll send Dana the slides by Friday.", "send Dana the slides",
                                      "Dana", "2026-01-02"}}));
    // Compared as dumped text, so the order of the keys counts along with their names and values.
    EXPECT_EQ(cms::to_json(of_thread(thread)[0]).dump(),
              R"({"suggestionId":")" + only_id() + R"(","userMessageId":")" + message +
                  R"(","sentence":"I'll send Dana the slides by Friday.","what":"send Dana the slides","toWhom":"Dana","dueDate":"2026-01-02"})");

    // A later message, one on a branch that is not shown, a photo's ordinal.
    auto reply = store.add(thread, chat::Role::assistant, "Sure.");
    auto later = store.add(thread, chat::Role::user, "Remind me to renew my passport.");
    auto branch = store.add(thread, chat::Role::user, "I must call mum tonight.", reply.id);
    // These three are proposed out of list order on purpose, so insertion order alone cannot
    // produce the expected result.
    propose(later.id, 0, "Remind me to renew my passport.", {"renew my passport", "me", ""});
    propose(message, 1000000, "photo", {"pay the bill", "", ""});
    propose(branch.id, 0, "I must call mum tonight.", {"call mum", "", ""});
    std::vector<std::string> order;
    for (const auto& v : of_thread(thread)) order.push_back(v.what);
    // Messages come first and ordinals second: ordinal 1000000 on the first message follows its
    // ordinal 0 but still precedes the later message's ordinal 0.
    EXPECT_EQ(order, (std::vector<std::string>{"send Dana the slides", "pay the bill", "renew my passport", "call mum"}));
    EXPECT_TRUE(of_thread("no-such-thread").empty());

    // Proposing again after a decision never brings the row back.
    const auto first = store.sql_text("SELECT id FROM commitment_suggestion WHERE ordinal = 0 AND message_id = '" + message + "'");
    ASSERT_TRUE(dismiss(first));
    propose(message, 0, "I'll send Dana the slides by Friday.");
    // Four were pending and one was dismissed. A fourth entry here would mean the repeated
    // proposal had revived the decided row.
    EXPECT_EQ(of_thread(thread).size(), 3u);
}

TEST_F(Suggestions, ApprovingTwiceRecordsOneCommitmentAndTheRowKeepsNoText) {
    propose(message, 0, "I'll send Dana the slides by Friday.");
    const auto id = only_id();
    auto first = approve(id);
    ASSERT_TRUE(first) << first.error().message();
    // The different text and date must have no effect: a repeated approval succeeds and returns
    // the first commitment's id.
    auto second = approve(id, "anything", "else", "2030-01-01");
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
    // SQLite lets plain columns stand beside count(*) and takes them from one of the rows; with a
    // count of 1 that can only be the sole commitment.
    EXPECT_EQ(store.sql_text("SELECT count(*) || ' ' || what || ' ' || to_whom || ' ' || due_date || ' ' || origin || ' ' "
                             "|| direction || ' ' || status FROM commitment"),
              "1 send the slides Dana 2026-01-02 chat_suggestion i_owe open");
    EXPECT_EQ(store.sql_text("SELECT count(*) FROM audit_event WHERE action = 'record' AND entity_id = '" + *first + "'"), "1");
    // Approval clears the sentence and fields from the suggestion. The text lives on in the
    // commitment, which the row points to through commitment_id.
    EXPECT_EQ(state(id), "approved - - - - 1");
    EXPECT_EQ(store.sql_text("SELECT commitment_id FROM commitment_suggestion"), *first);
    EXPECT_TRUE(of_thread(thread).empty());
    auto refused = dismiss(id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(reason(refused.error()), "this suggestion was already approved");
}

TEST_F(Suggestions, RefusedApprovalsLeaveTheSuggestionPendingAndRecordNothing) {
    propose(message, 0, "I'll send Dana the slides by Friday.");
    const auto id = only_id();
    struct Case {
        std::string id, what, to_whom, due, kind, detail;
    };
    // All but the last case reuse one pending suggestion, so a refusal that changed it would show
    // in the final state check. 2025-02-30 has the right shape but is no real day, which a check
    // of the format alone would let through.
    for (const auto& c : {Case{id, "   ", "Dana", "2026-01-02", "missing_commitment_field", "what"},
                          Case{id, "send", " \t", "2026-01-02", "missing_commitment_field", "to_whom"},
                          Case{id, "send", "Dana", "", "missing_commitment_field", "due_date"},
                          Case{id, "send", "Dana", "2025-02-30", "invalid_due_date", "invalid_due_date"},
                          Case{id, "send", "Dana", "Friday", "invalid_due_date", "invalid_due_date"},
                          Case{id, "send", "card 4111 1111 1111 1111", "2026-01-02", "tier1_rejected", "tier1_rejected"},
                          Case{id, "send\a", "Dana", "2026-01-02", "invalid_commitment_field",
                               "what holds a character a shown name never carries (a control, direction or zero-width character)"},
                          Case{"nope", "send", "Dana", "2026-01-02", "invalid_chat_operation", "no such suggestion"}}) {
        auto r = approve(c.id, c.what, c.to_whom, c.due);
        ASSERT_FALSE(r) << c.what << c.to_whom << c.due;
        EXPECT_EQ(r.error().to_json()["kind"], c.kind) << r.error().message();
        EXPECT_EQ(reason(r.error()), c.detail) << r.error().message();
    }
    // Of the eight refusals only the card number leaves a record, and that record must persist
    // even though the approval itself stores nothing.
    EXPECT_EQ(store.sql_text("SELECT count(*) FROM rejection_record"), "1") << "the refused secret is recorded";
    EXPECT_EQ(commitments(), "0");
    EXPECT_EQ(state(id), "pending I'll send Dana the slides by Friday. send Dana the slides Dana 2026-01-02 0");
}

TEST_F(Suggestions, DismissingTwiceIsHarmlessAndADismissedOneCannotBeApproved) {
    propose(message, 0, "I'll send Dana the slides by Friday.");
    const auto id = only_id();
    ASSERT_TRUE(dismiss(id));
    // Repeating the same decision succeeds; only the opposite decision is refused, as the approval
    // below shows.
    ASSERT_TRUE(dismiss(id));
    EXPECT_EQ(state(id), "dismissed - - - - 1");
    auto approved = approve(id);
    ASSERT_FALSE(approved);
    EXPECT_EQ(reason(approved.error()), "this suggestion was dismissed");
    auto unknown = dismiss("nope");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(reason(unknown.error()), "no such suggestion");
    EXPECT_EQ(commitments(), "0");
}

TEST_F(Suggestions, AFailedCommitRollsBackAndLeavesTheConnectionOutsideATransaction) {
    propose(message, 0, "I'll send Dana the slides by Friday.");
    const auto id = only_id();
    // A deferred foreign key broken by every new commitment fails only at
    // COMMIT, after every statement of the approval has run.
    exec("CREATE TABLE t_parent (id TEXT PRIMARY KEY);"
         "CREATE TABLE t_child (parent TEXT REFERENCES t_parent (id) DEFERRABLE INITIALLY DEFERRED);"
         "CREATE TRIGGER t_break AFTER INSERT ON commitment BEGIN INSERT INTO t_child VALUES ('none'); END;");
    auto failed = approve(id);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_json()["kind"], "storage_failure") << failed.error().message();
    // The message must name the foreign key, otherwise an earlier statement could have failed and
    // the COMMIT path would not have been exercised.
    EXPECT_NE(failed.error().message().find("FOREIGN KEY"), std::string::npos) << "the COMMIT itself failed";
    // SQLite reports autocommit as true only outside a transaction. One left open would make a
    // later BEGIN on this connection fail.
    store.run([](db::Connection& c) -> Result<> {
        EXPECT_TRUE(c.autocommit()) << "the failed transaction was left open";
        return {};
    });
    EXPECT_EQ(commitments(), "0");
    EXPECT_EQ(store.sql_text("SELECT count(*) FROM audit_event WHERE action = 'record'"), "0");
    EXPECT_EQ(state(id), "pending I'll send Dana the slides by Friday. send Dana the slides Dana 2026-01-02 0");

    // With the trigger gone, the same suggestion must be approvable, which shows that the rollback
    // restored it and left the store usable.
    exec("DROP TRIGGER t_break;");
    auto approved = approve(id);
    ASSERT_TRUE(approved) << approved.error().message();
    EXPECT_EQ(commitments(), "1");
}

TEST_F(Suggestions, RacingApprovalsAndDismissalsLeaveOneDecisionEach) {
    constexpr int n = 12;
    // Each proposal needs its own ordinal, since a repeated one would be dropped and fewer than
    // twelve rows would exist.
    for (int i = 0; i < n; ++i) propose(message, i, "I'll do thing " + std::to_string(i) + " tomorrow.");
    std::vector<std::string> ids;
    for (const auto& v : of_thread(thread)) ids.push_back(v.suggestion_id);
    ASSERT_EQ(ids.size(), std::size_t(n));
    // Each counter is raised in one thread and read by the test after both joins.
    std::atomic<int> approved{0}, dismissed{0};
    std::thread approver([&] {
        for (const auto& id : ids)
            if (approve(id)) ++approved;
    });
    // Walks the ids backwards while the approver goes forwards, so both threads can win some rows
    // and they contend where they meet.
    std::thread dismisser([&] {
        for (auto it = ids.rbegin(); it != ids.rend(); ++it)
            if (dismiss(*it)) ++dismissed;
    });
    approver.join();
    dismisser.join();
    // Whichever call reaches a row first succeeds and the opposite one is refused, so every id
    // adds exactly one to the sum. If 7 approvals win, 5 dismissals must have, and 7 commitments
    // exist.
    EXPECT_EQ(approved + dismissed, n);
    EXPECT_EQ(commitments(), std::to_string(approved.load()));
    EXPECT_EQ(store.sql_text("SELECT count(*) FROM commitment_suggestion WHERE state = 'approved'"),
              std::to_string(approved.load()));
    EXPECT_EQ(store.sql_text("SELECT count(*) FROM commitment_suggestion WHERE state = 'pending'"), "0");
}

TEST_F(Suggestions, DeletingTheChatRemovesItsSuggestionsAndKeepsApprovedCommitments) {
    propose(message, 0, "I'll send Dana the slides by Friday.");
    propose(message, 1, "I'll call Dana tomorrow.", {"call Dana", "Dana", ""});
    // Approving only ordinal 0 leaves one approved and one pending row, so the deletion is tested
    // against both states.
    ASSERT_TRUE(approve(store.sql_text("SELECT id FROM commitment_suggestion WHERE ordinal = 0")));
    store.run([&](db::Connection& c) -> Result<> {
        TRY(chat::ThreadStore(c).delete_thread(thread));
        return {};
    });
    EXPECT_EQ(store.sql_text("SELECT count(*) FROM commitment_suggestion"), "0");
    // The commitment made from the approved suggestion must outlast both that suggestion and the
    // chat it came from.
    EXPECT_EQ(commitments(), "1");
}

}  // namespace
}  // namespace tolvar::testing
