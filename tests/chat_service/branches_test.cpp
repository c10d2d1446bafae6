// Regenerate, continue on this device, edit and version switching on a real
// store, with the scripted worker standing in for the model; and the shown
// path's tidy-up of comparisons nobody decided.
#include <gtest/gtest.h>

#include "service_fixture.h"

namespace tolvar::testing {
namespace {

using namespace std::chrono_literals;
using Branches = ServiceFixture;
using chat::Role;

CoreError refused(std::string reason) { return errors::InvalidChatOperation{std::move(reason)}; }

// The shown path as "role:content(index/count)".
std::string shown(const Result<std::vector<chat::MessageView>>& views) {
    if (!views) return "error: " + views.error().message();
    std::string out;
    // sibling_index counts from zero, so the first of two versions prints as (1/2). A reply
    // without text prints as "assistant:(1/1)".
    for (const auto& v : *views)
        out += fmt::format("{}{}:{}({}/{})", out.empty() ? "" : " ", v.role == Role::user ? "user" : "assistant",
                           v.content, v.sibling_index + 1, v.sibling_count);
    return out;
}

// The new reply hangs under the same question as the old one, which keeps its row and becomes
// version 1 of 2. The worker gets the question's text, and with no model named the new row takes
// its model_ref from the reply it stands beside.
TEST_F(Branches, RegenerateAddsAVersionBesideTheOldReplyAndAnswersItAgain) {
    auto thread = store.thread();
    auto question = store.add(thread, Role::user, "Name a colour");
    auto old = store.add(thread, Role::assistant, "Blue");
    exec("UPDATE message SET finish = 'stop', model_ref = 'local/tiny' WHERE id = '" + old.id + "'");
    std::optional<bool> asked_thinking;
    std::string asked_text;
    worker->script = [&](cs::Inner&, cs::ReplyJob& job, cs::Emitter&) -> std::expected<void, cs::Failure> {
        asked_thinking = job.thinking;
        asked_text = job.text;
        return {};
    };
    auto sink = std::make_shared<RecordingSink>();
    auto ids = service->regenerate_with_thinking(old.id, std::nullopt, true, sink);
    ASSERT_TRUE(ids) << ids.error().message();
    EXPECT_EQ(ids->user_message_id, question.id);
    EXPECT_TRUE(sink->wait_for("started"));
    ASSERT_TRUE(settle());
    EXPECT_EQ(asked_thinking, true);
    EXPECT_EQ(asked_text, "Name a colour");
    EXPECT_EQ(store.get(ids->message_id).parent_id, question.id);
    EXPECT_EQ(store.get(ids->message_id).model_ref, "local/tiny");
    EXPECT_EQ(store.thread_row(thread).active_leaf_id, ids->message_id);
    EXPECT_EQ(shown(service->switch_branch(ids->message_id, -1)), "user:Name a colour(1/1) assistant:Blue(1/2)");
}

// As stored, the first question has two children: the stopped answer and the second question.
// Reading places the stopped answer between the two questions and counts neither as a version of
// the other, so both print (1/1), while the parents in the database stay as they were.
TEST_F(Branches, AQuestionStoredBesideAStoppedAnswerIsShownAfterItAndNoRowChanges) {
    // The tree an earlier build left: the second question under the first, beside the stopped answer.
    auto thread = store.thread();
    auto first = store.add(thread, Role::user, "Count to a hundred");
    auto stopped = store.add(thread, Role::assistant, "1 2 3", first.id);
    exec("UPDATE message SET finish = 'cancelled' WHERE id = '" + stopped.id + "'");
    auto second = store.add(thread, Role::user, "And then?", first.id);
    auto answer = store.add(thread, Role::assistant, "Four.", second.id);
    exec("UPDATE message SET finish = 'stop' WHERE id = '" + answer.id + "'");
    // Joins each id with its parent in row order, so a message moved to another parent would
    // change the string.
    const std::string rows = "SELECT group_concat(id || parent_id, ',') FROM (SELECT * FROM message ORDER BY n)";
    const std::string before = store.sql_text(rows);
    EXPECT_EQ(shown(service->messages(thread)),
              "user:Count to a hundred(1/1) assistant:1 2 3(1/1) user:And then?(1/1) assistant:Four.(1/1)");
    EXPECT_EQ(store.sql_text(rows), before);
    EXPECT_EQ(store.thread_row(thread).active_leaf_id, answer.id);

    // A regenerated answer beside it keeps its own versions; an answer with replies of its own is another branch.
    auto branch = store.add(thread, Role::assistant, "Elsewhere", first.id);
    // The reply under it makes "Elsewhere" a branch of its own: it still counts as a version, so
    // the stopped answer becomes (1/2), but it is not placed in the shown path.
    store.add(thread, Role::user, "deeper", branch.id);
    // Points the chat back at the answer by hand, so the path read next does not depend on where
    // the adds above left the leaf.
    exec("UPDATE thread SET active_leaf_id = '" + answer.id + "' WHERE id = '" + thread + "'");
    EXPECT_EQ(shown(service->messages(thread)),
              "user:Count to a hundred(1/1) assistant:1 2 3(1/2) user:And then?(1/1) assistant:Four.(1/1)");
}

// Each call must be turned away before anything is stored, sent to the sink or given to the
// worker; the checks at the end cover all cases together.
TEST_F(Branches, RefusalsStoreNothing) {
    auto thread = store.thread();
    auto root = store.add(thread, Role::user, "First");
    auto reply = store.add(thread, Role::assistant, "One");
    auto follow = store.add(thread, Role::user, "Second");
    auto lone = store.root(thread, "a root answer");
    exec("UPDATE message SET role = 'assistant' WHERE id = '" + lone.id + "'");
    // The timeout notice would qualify this reply for a rerun on the device, so the local
    // model_ref alone causes that refusal.
    exec("UPDATE message SET model_ref = 'local/tiny', notice_kind = 'timeout' WHERE id = '" + reply.id + "'");
    auto sink = std::make_shared<RecordingSink>();
    struct Case {
        std::string what;
        std::function<Result<cs::SentIds>()> call;
        CoreError expected;
    };
    // The two user messages get different refusals: `follow` has a parent and fails on its role,
    // while `root` is refused for lacking a parent although its role is wrong too. The missing
    // parent therefore takes precedence.
    const std::vector<Case> cases{
        {"regenerate a question", [&] { return service->regenerate_with_thinking(follow.id, {}, {}, sink); },
         refused("only an assistant reply can be regenerated")},
        {"regenerate a root", [&] { return service->regenerate_with_thinking(root.id, {}, {}, sink); },
         refused("this reply does not follow a message of yours")},
        {"regenerate a root answer", [&] { return service->regenerate_with_thinking(lone.id, {}, {}, sink); },
         refused("this reply does not follow a message of yours")},
        {"regenerate the unknown", [&] { return service->regenerate_with_thinking("nope", {}, false, sink); },
         errors::UnknownMessage{"nope"}},
        {"edit an answer", [&] { return service->edit(reply.id, "new", {}, sink); },
         refused("only your own messages can be edited")},
        {"edit to blank", [&] { return service->edit(follow.id, " \t ", {}, sink); }, errors::EmptyContent{}},
        {"edit the unknown", [&] { return service->edit("nope", "new", {}, sink); }, errors::UnknownMessage{"nope"}},
        {"local reply on device", [&] { return service->regenerate_on_device(reply.id, {}, sink); },
         refused("only a reply that failed on a cloud model can be continued on this device")},
    };
    const auto before = store.sql_text("SELECT COUNT(*) FROM message");
    for (const auto& c : cases) {
        auto result = c.call();
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error(), c.expected) << c.what << ": " << result.error().message();
    }
    EXPECT_EQ(store.sql_text("SELECT COUNT(*) FROM message"), before);
    EXPECT_TRUE(sink->texts().empty());
    EXPECT_EQ(worker->runs.load(), 0);
}

// Acceptance needs all of these at once: an assistant role, a model_ref that starts with "cloud:"
// and names a model after the slash, and a notice of a kind that counts. A "model" notice, or none
// at all, is not enough.
TEST_F(Branches, OnlyAReplyThatFailedOnAChatServerContinuesOnThisDevice) {
    auto thread = store.thread();
    store.add(thread, Role::user, "Question");
    auto reply = store.add(thread, Role::assistant, "");
    struct Case {
        std::string model_ref;
        std::optional<std::string> notice;
        Role role;
        bool accepted;
    };
    // Apart from the second accepted row, each row differs from the first in a single column, so a
    // wrong result points at one rule.
    const std::vector<Case> cases{
        {"cloud:acme/big", "timeout", Role::assistant, true},
        {"cloud:acme/big", "network_ledger_unwritable", Role::assistant, true},
        {"cloud:acme/big", "model", Role::assistant, false},
        {"cloud:acme/big", std::nullopt, Role::assistant, false},
        {"local/big", "timeout", Role::assistant, false},
        {"cloud:acme/", "timeout", Role::assistant, false},
        {"/big", "timeout", Role::assistant, false},
        {"cloud:acme/big", "timeout", Role::user, false},
    };
    for (const auto& c : cases) {
        // Each case rewrites these three columns of the same reply, so none of them carries over
        // from the case before. NULL has to go in unquoted, as 'NULL' would be a text.
        exec(fmt::format("UPDATE message SET model_ref = '{}', notice_kind = {}, role = '{}' WHERE id = '{}'",
                         c.model_ref, c.notice ? "'" + *c.notice + "'" : "NULL",
                         c.role == Role::user ? "user" : "assistant", reply.id));
        auto result = service->regenerate_on_device(reply.id, std::nullopt, std::make_shared<RecordingSink>());
        EXPECT_EQ(result.has_value(), c.accepted)
            << c.model_ref << " " << c.notice.value_or("-") << (result ? "" : result.error().message());
        if (!c.accepted) {
            EXPECT_EQ(result.error(), refused("only a reply that failed on a cloud model can be continued on this device"));
        }
        // A reply still being written would make the next call fail as busy instead of on the
        // case's own rule.
        ASSERT_TRUE(settle());
    }
    // The accepted ones tell the worker whose failure it answers.
    exec("UPDATE message SET model_ref = 'cloud:acme/big', notice_kind = 'rate_limited', role = 'assistant', "
         "model_label = 'Acme' WHERE id = '" + reply.id + "'");
    std::optional<std::pair<std::string, std::string>> on_device;
    worker->script = [&](cs::Inner&, cs::ReplyJob& job, cs::Emitter&) -> std::expected<void, cs::Failure> {
        on_device = job.on_device;
        return {};
    };
    ASSERT_TRUE(service->regenerate_on_device(reply.id, std::nullopt, std::make_shared<RecordingSink>()));
    ASSERT_TRUE(settle());
    EXPECT_EQ(on_device, (std::pair<std::string, std::string>{"Acme", "rate_limited"}));
    // Without a stored label a general phrase stands in for the name, while the notice kind is
    // passed on as before.
    exec("UPDATE message SET model_label = NULL WHERE id = '" + reply.id + "'");
    ASSERT_TRUE(service->regenerate_on_device(reply.id, std::nullopt, std::make_shared<RecordingSink>()));
    ASSERT_TRUE(settle());
    EXPECT_EQ(on_device, (std::pair<std::string, std::string>{"the cloud provider", "rate_limited"}));
}

// Editing adds a second user message beside the first rather than changing it. The copy takes over
// the attachments unchanged and gets a reply of its own.
TEST_F(Branches, AnEditIsANewBranchAndTheOldOneStaysReachable) {
    auto thread = store.thread();
    auto question = store.add(thread, Role::user, "Old question");
    const std::string files =
        R"([{"id":"ab12","kind":"document","name":"notes.txt","bytes":5,"mime":"text/plain","path":"ab12/text.txt"}])";
    exec("UPDATE message SET attachments_json = '" + files + "' WHERE id = '" + question.id + "'");
    store.add(thread, Role::assistant, "Old answer");
    std::string asked;
    worker->script = [&](cs::Inner&, cs::ReplyJob& job, cs::Emitter&) -> std::expected<void, cs::Failure> {
        asked = job.text;
        return {};
    };
    auto ids = service->edit(question.id, "  New question ", std::nullopt, std::make_shared<RecordingSink>());
    ASSERT_TRUE(ids) << ids.error().message();
    ASSERT_TRUE(settle());
    // Blank text is refused, but other text is not trimmed: the spaces around it reach both the
    // worker and the stored row.
    EXPECT_EQ(asked, "  New question ");
    auto copy = store.get(ids->user_message_id);
    EXPECT_EQ(copy.content, "  New question ");
    EXPECT_EQ(copy.attachments_json, files);
    EXPECT_EQ(store.get(ids->message_id).parent_id, copy.id);
    EXPECT_EQ(shown(service->messages(thread)), "user:  New question (2/2) assistant:(1/1)");
    // The old question's answers come back with it.
    EXPECT_EQ(shown(service->switch_branch(copy.id, -1)), "user:Old question(1/2) assistant:Old answer(1/1)");
}

// Only the sign of the step counts, one version per call, and the ends hold. From v3, the last of
// three, a step of 5 stays at (3/3) and a step of -5 moves to v2 at (2/3), not to v1.
TEST_F(Branches, SwitchingMovesOneVersionByTheSignAndStopsAtTheEnds) {
    auto thread = store.thread();
    auto q = store.add(thread, Role::user, "Q");
    auto v1 = store.add(thread, Role::assistant, "v1", q.id);
    store.add(thread, Role::user, "deeper", v1.id);
    auto v1_leaf = store.add(thread, Role::assistant, "deepest");
    auto v2 = store.add(thread, Role::assistant, "v2", q.id);
    auto v3 = store.add(thread, Role::assistant, "v3", q.id);
    (void)v2;
    EXPECT_EQ(shown(service->switch_branch(v3.id, 5)), "user:Q(1/1) assistant:v3(3/3)");
    EXPECT_EQ(shown(service->switch_branch(v3.id, 0)), "user:Q(1/1) assistant:v3(3/3)");
    EXPECT_EQ(shown(service->switch_branch(v3.id, -5)), "user:Q(1/1) assistant:v2(2/3)");
    // A version with replies of its own shows its newest leaf.
    EXPECT_EQ(shown(service->switch_branch(v2.id, std::numeric_limits<std::int32_t>::min())),
              "user:Q(1/1) assistant:v1(1/3) user:deeper(1/1) assistant:deepest(1/1)");
    // What is stored is the leaf at the end of the path, not the version that was switched to.
    EXPECT_EQ(store.thread_row(thread).active_leaf_id, v1_leaf.id);
    EXPECT_EQ(shown(service->switch_branch(v1.id, -1)),
              "user:Q(1/1) assistant:v1(1/3) user:deeper(1/1) assistant:deepest(1/1)");
    auto single = store.thread();
    auto only = store.add(single, Role::user, "alone");
    EXPECT_EQ(shown(service->switch_branch(only.id, -1)), "user:alone(1/1)");
    EXPECT_EQ(shown(service->switch_branch("nope", 1)), "error: " + CoreError(errors::UnknownMessage{"nope"}).message());
}

// A stop request does not free the chat at once. While the worker has not returned, the reply
// counts as being written and a switch is refused, even for a question with one version, where the
// step would change nothing.
TEST_F(Branches, ASwitchIsRefusedWhileAStoppedReplyIsStillEnding) {
    worker->block(false);  // ignores the stop
    auto thread = store.thread();
    auto ids = send(request(thread));
    ASSERT_TRUE(ids);
    service->stop(ids->message_id);
    auto switched = service->switch_branch(ids->user_message_id, 1);
    ASSERT_FALSE(switched);
    EXPECT_EQ(switched.error(), refused("this chat is still writing a reply; stop it first"));
}

// With thinking turned off, a regenerate stops the running reply itself, waits for it to end and
// then starts the new one under the same question. With thinking on, the same situation is refused
// as busy.
TEST_F(Branches, RegenerateWithThinkingOffStopsTheRunningReplyAndWaitsForIt) {
    make(false);
    // This block gives way to a stop, unlike block(false); otherwise the regenerate would wait on
    // a reply that does not end.
    worker->block(true);
    auto thread = store.thread();
    auto first = send(request(thread, "Think hard"));
    ASSERT_TRUE(first);
    worker->script = nullptr;
    auto again = service->regenerate_with_thinking(first->message_id, std::nullopt, false,
                                                   std::make_shared<RecordingSink>());
    ASSERT_TRUE(again) << again.error().message();
    ASSERT_TRUE(settle());
    EXPECT_EQ(store.get(again->message_id).parent_id, first->user_message_id);
    // The first 22 characters hold the whole question and the "a" of "assistant", which leaves the
    // text of the stopped reply out of the check.
    EXPECT_EQ(shown(service->switch_branch(again->message_id, -1)).substr(0, 22), "user:Think hard(1/1) a");
    // Without thinking off, a running reply is not stopped: busy.
    worker->block(true);
    auto running = send(request(thread, "Next"));
    ASSERT_TRUE(running);
    auto busy = service->regenerate_with_thinking(running->message_id, std::nullopt, true,
                                                  std::make_shared<RecordingSink>());
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), refused("this chat is still writing a reply; wait for it or stop it"));
}

// An answer is removed when it is marked as a comparison side, has no text, carries no notice and
// did not end in an error. Of the five sibling answers only `left` meets all four conditions; each
// of the others misses exactly one.
TEST_F(Branches, ReadingAChatRemovesOnlyTheEmptyAnswersOfAnUndecidedComparison) {
    auto thread = store.thread();
    auto q = store.add(thread, Role::user, "Compare these");
    auto left = store.add(thread, Role::assistant, "", q.id);
    auto right = store.add(thread, Role::assistant, "", q.id);
    auto failed = store.add(thread, Role::assistant, "", q.id);
    auto noticed = store.add(thread, Role::assistant, "", q.id);
    auto plain = store.add(thread, Role::assistant, "", q.id);
    for (const auto& m : {left, right, failed, noticed})
        store.run([&](db::Connection& c) { return chat::MessageStore(c).mark_compare_answer(m.id); });
    // The general update has to run first, because the next ones override single rows; run last,
    // it would turn the failed side into a finished one.
    exec("UPDATE message SET finish = 'stop' WHERE role = 'assistant'");
    exec("UPDATE message SET content = 'kept text' WHERE id = '" + right.id + "'");
    exec("UPDATE message SET finish = 'error' WHERE id = '" + failed.id + "'");
    exec("UPDATE message SET notice_kind = 'engine', notice_text = 'the model could not load' WHERE id = '" +
         noticed.id + "'");
    // The active leaf is set to the row about to go, so reading must also find the chat a new end.
    store.run([&](db::Connection& c) { return chat::MessageStore(c).set_active_leaf(thread, left.id); });
    auto views = service->messages(thread);
    EXPECT_EQ(store.sql_text("SELECT COUNT(*) FROM message WHERE id = '" + left.id + "'"), "0");
    EXPECT_EQ(store.sql_text("SELECT COUNT(*) FROM message WHERE thread_id = '" + thread + "'"), "5")
        << "the answer with text, the failed side, the one with a notice and a plain reply stay";
    // These 21 characters stop inside the question's own counter, so the check does not fix which
    // remaining answer is shown.
    EXPECT_EQ(shown(views).substr(0, 21), "user:Compare these(1/") << shown(views);
    (void)plain;

    // When every side went, the chat ends at the question again.
    auto other = store.thread();
    auto q2 = store.add(other, Role::user, "Again");
    auto a = store.add(other, Role::assistant, "", q2.id);
    auto b = store.add(other, Role::assistant, "", q2.id);
    for (const auto& m : {a, b})
        store.run([&](db::Connection& c) { return chat::MessageStore(c).mark_compare_answer(m.id); });
    exec("UPDATE message SET finish = 'cancelled' WHERE id IN ('" + a.id + "', '" + b.id + "')");
    EXPECT_EQ(shown(service->messages(other)), "user:Again(1/1)");
    EXPECT_EQ(store.thread_row(other).active_leaf_id, q2.id);
}

// The side is marked, empty, finished and even the active leaf, so it would be removed in a quiet
// chat. The reply still running beside it is what keeps it in place.
TEST_F(Branches, AComparisonThatIsStillWritingIsNotTidied) {
    worker->block(true);
    auto thread = store.thread();
    auto ids = send(request(thread));
    ASSERT_TRUE(ids);
    auto q = store.get(ids->user_message_id);
    auto side = store.add(thread, Role::assistant, "", q.id);
    store.run([&](db::Connection& c) { return chat::MessageStore(c).mark_compare_answer(side.id); });
    exec("UPDATE message SET finish = 'stop' WHERE id = '" + side.id + "'");
    store.run([&](db::Connection& c) { return chat::MessageStore(c).set_active_leaf(thread, side.id); });
    ASSERT_TRUE(service->messages(thread));
    EXPECT_EQ(store.sql_text("SELECT COUNT(*) FROM message WHERE id = '" + side.id + "'"), "1");
}

}  // namespace
}  // namespace tolvar::testing
