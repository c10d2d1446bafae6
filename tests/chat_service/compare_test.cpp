/*
 * Runs one question against two models through the chat service and checks what ends up in the
 * message table, in the event sinks and in the views handed back. A compare stores the user
 * message and two marked assistant rows under it, and the replies then fill those rows from other
 * threads. Tests steer the replies by a script given to the worker and by a gate, so they can look
 * at the state while both are still being written. Keep deletes the discarded answer with its
 * branch, while close stops the running replies and drops the answers without text. Most tests
 * that start a compare end with settle(), because the scripts use data owned by the fixture or the
 * test body.
 */
#include <gtest/gtest.h>

#include "service_fixture.h"

namespace tolvar::testing {
namespace {

using namespace std::chrono_literals;
using chat::ModelRefView;

// Both default models belong to the provider "local" and share one resource, so a compare runs
// left first and then right. A test that needs both at once overwrites left before it sends.
struct Compare : ServiceFixture {
    ModelRefView left = ModelRefView::make("local", "alpha");
    ModelRefView right = ModelRefView::make("local", "beta");
    std::shared_ptr<RecordingSink> left_sink = std::make_shared<RecordingSink>();
    std::shared_ptr<RecordingSink> right_sink = std::make_shared<RecordingSink>();

    // Reads left and right at the moment of the call, so a test picks its pair by assigning the
    // members first.
    Result<cs::CompareStarted> compare(const std::string& thread, std::string text = "Which is better?") {
        return service->compare_send(request(thread, std::move(text)), left, right, left_sink, right_sink);
    }
    // The reply of the model named `model` writes `text`; every reply first
    // waits for the gate (or its stop) when `gated`.
    void answer_with(std::map<std::string, std::string> texts, bool gated) {
        // Held only while the script is swapped, since the worker may be used by reply threads at
        // the same time.
        std::lock_guard lock(worker->mutex_);
        // The map and the flag are copied in because the script runs after this call has returned.
        // With `gated`, a test must open the gate or have the replies stopped before settle() can
        // succeed.
        worker->script = [this, texts, gated](cs::Inner& inner, cs::ReplyJob& job, cs::Emitter&)
            -> std::expected<void, cs::Failure> {
            if (gated) {
                while (!gate_open.load() && !cs::is_stopped(job.stop)) std::this_thread::sleep_for(2ms);
                // A reply stopped at the gate ends without an error and without text, so its row
                // stays empty.
                if (cs::is_stopped(job.stop)) return {};
            }
            // Texts are looked up by model name, so left and right differ only through their
            // override. With {{"alpha", "l"}} the reply of "beta" finds no entry, returns normally
            // and leaves an empty answer.
            auto it = texts.find(job.model_override ? job.model_override->model : "");
            if (it == texts.end()) return {};
            (void)cs::run_step<std::monostate>(*inner.db, [&](db::Connection& conn) -> Result<std::monostate> {
                // Appends to the row that the send has already created; the script itself inserts
                // no message.
                TRY(chat::MessageStore(conn).append_text(job.message_id, it->second, ""));
                return std::monostate{};
            });
            return {};
        };
    }
    // Gives role and compare mark in message order, such as "user:0|assistant:1|assistant:1". The
    // sort sits in a subquery because an ORDER BY beside group_concat would sort its single result
    // row and not the rows being joined.
    std::string compare_flags(const std::string& thread) {
        return store.sql_text("SELECT group_concat(role || ':' || compare_answer, '|') FROM (SELECT * FROM message "
                              "WHERE thread_id = '" + thread + "' ORDER BY n)");
    }
    std::string leaf(const std::string& thread) { return store.sql_text("SELECT active_leaf_id FROM thread WHERE id = '" + thread + "'"); }
    // Keeps the order of the views, so a comparison with a list of ids also checks the path from
    // the question down to the leaf.
    static std::vector<std::string> ids_of(const std::vector<chat::MessageView>& views) {
        std::vector<std::string> out;
        for (const auto& v : views) out.push_back(v.id);
        return out;
    }

    // Atomic because reply threads poll it while the test thread sets it.
    std::atomic<bool> gate_open{false};
};

TEST_F(Compare, TheResourcesOfTheTwoModelsDecideWhetherTheyRunAtOnce) {
    struct Case {
        ModelRefView left, right;
        bool parallel;
    };
    // The table pins these outcomes: two plain local models share a resource, while
    // "system-apple-intelligence" can run beside one. Two links run at once if the name after the
    // colon differs, so desk and laptop do but desk and desk do not. A pair with a cloud side is
    // not parallel here, even with two different servers. "Local" with a capital and "link"
    // without a colon do not gain parallel running either.
    const std::vector<Case> cases = {
        {ModelRefView::make("local", "system-apple-intelligence"), ModelRefView::make("local", "qwen"), true},
        {ModelRefView::make("local", "qwen"), ModelRefView::make("local", "llama"), false},
        {ModelRefView::make("local", "system-phi-silica"), ModelRefView::make("local", "system-gemini-nano"), false},
        {ModelRefView::make("link:desk", "m"), ModelRefView::make("link:laptop", "m"), true},
        {ModelRefView::make("link:desk", "a"), ModelRefView::make("link:desk", "b"), false},
        {ModelRefView::make("link:desk", "a"), ModelRefView::make("local", "qwen"), true},
        {ModelRefView::make("local", "qwen"), ModelRefView::make("cloud:srv", "big"), false},
        {ModelRefView::make("cloud:a", "x"), ModelRefView::make("cloud:b", "y"), false},
        {ModelRefView::make("Local", "qwen"), ModelRefView::make("local", "system-gemini-nano-fast"), false},
        {ModelRefView::make("link", "a"), ModelRefView::make("local", "qwen"), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cs::can_run_in_parallel(c.left, c.right), c.parallel) << c.left.provider << "/" << c.left.model
                                                                        << " vs " << c.right.provider << "/" << c.right.model;
        // The same pair swapped must give the same answer, as the sides have no rank when
        // resources are compared.
        EXPECT_EQ(cs::can_run_in_parallel(c.right, c.left), c.parallel);
    }
}

TEST_F(Compare, RefusalsComeBeforeAnythingIsStored) {
    // Starts with an empty title, so the check at the end can tell that no refused send has named
    // the chat.
    auto thread = store.thread("");
    right = left;
    auto twice = compare(thread);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(), CoreError(errors::InvalidChatOperation{"pick two different models to compare"}));
    // The two models are still equal here, yet the error is EmptyContent, so blank text is
    // reported ahead of the bad pair.
    auto blank = compare(thread, " \n ");
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error(), CoreError(errors::EmptyContent{}));
    // A chat server that is not in the build is refused by its route.
    right = ModelRefView::make("cloud:srv", "big");
    auto cloud = compare(thread);
    ASSERT_FALSE(cloud);
    EXPECT_TRUE(cloud.error().is<errors::CloudUnavailable>()) << cloud.error().message();
    // Restores a valid pair, which leaves the unknown attachment as the only reason to refuse.
    right = ModelRefView::make("local", "beta");
    auto missing_file = request(thread);
    missing_file.attachment_ids = {"gone"};
    auto file = service->compare_send(missing_file, left, right, left_sink, right_sink);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().message(), CoreError(errors::InvalidChatOperation{"no attachment gone"}).message());
    // Counts the whole table after four refused sends: not even the user message may remain from
    // one of them. The checks below add that no title was set, no reply is running and the worker
    // was not called.
    EXPECT_EQ(store.sql_text("SELECT COUNT(*) FROM message"), "0");
    EXPECT_EQ(store.thread_row(thread).title, "");
    EXPECT_FALSE(service->any_reply_running());
    EXPECT_EQ(worker->runs.load(), 0);
}

// The label takes part in telling models apart. Provider and model are equal here, and "fast"
// against no label is enough to pass the check for two different models.
TEST_F(Compare, SameModelWithDifferentLabelsIsTwoModels) {
    auto thread = store.thread();
    left = {"local", "alpha", "fast"};
    right = {"local", "alpha", std::nullopt};
    auto started = compare(thread);
    ASSERT_TRUE(started) << started.error().message();
    ASSERT_TRUE(settle());
}

TEST_F(Compare, OneResourceAnswersLeftThenRightOnOneThread) {
    // Gated, so the rows, the leaf and the reply count can be checked before either answer has
    // text.
    answer_with({{"alpha", "left answer"}, {"beta", "right answer"}}, true);
    auto thread = store.thread("");
    auto started = compare(thread, " Tea or coffee? ");
    ASSERT_TRUE(started) << started.error().message();
    EXPECT_FALSE(started->parallel);
    // All three rows exist as soon as the send returns, with the mark on the two answers and not
    // on the question.
    EXPECT_EQ(compare_flags(thread), "user:0|assistant:1|assistant:1");
    EXPECT_EQ(store.get(started->left_message_id).parent_id, started->user_message_id);
    EXPECT_EQ(store.get(started->right_message_id).parent_id, started->user_message_id);
    // The content keeps its outer spaces as typed, while the title is made from it without those
    // spaces and without the question mark.
    EXPECT_EQ(store.get(started->user_message_id).content, " Tea or coffee? ");
    EXPECT_EQ(leaf(thread), started->right_message_id);
    EXPECT_EQ(store.thread_row(thread).title, "Tea or coffee");
    // A pair that runs in turn counts as one running reply; the parallel test below expects two.
    EXPECT_EQ(service->running_replies(), 1u);

    ASSERT_TRUE(left_sink->wait_for("started"));
    // Nothing signals that an event did not happen, so the test gives a wrongly started right side
    // some time to show itself.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(right_sink->texts().empty()) << "the right side waits for the left one";
    // A second message is refused while either side writes.
    EXPECT_FALSE(compare(thread));
    gate_open = true;
    ASSERT_TRUE(right_sink->wait_for("started"));
    ASSERT_TRUE(settle());
    EXPECT_EQ(store.get(started->left_message_id).content, "left answer");
    EXPECT_EQ(store.get(started->right_message_id).content, "right answer");
    // Compares arrival times: the last event of the left side may not come after the first one of
    // the right side.
    EXPECT_LE(left_sink->received().back().at, right_sink->received().front().at);
}

TEST_F(Compare, DifferentResourcesAnswerAtOnce) {
    left = ModelRefView::make("local", "system-apple-intelligence");
    // The empty map makes both replies end without text, since this test looks only at when they
    // start.
    answer_with({}, true);
    auto thread = store.thread();
    auto started = compare(thread);
    ASSERT_TRUE(started) << started.error().message();
    EXPECT_TRUE(started->parallel);
    // Both have started while the gate still holds both.
    EXPECT_TRUE(left_sink->wait_for("started"));
    EXPECT_TRUE(right_sink->wait_for("started"));
    EXPECT_EQ(service->running_replies(), 2u);
    gate_open = true;
    ASSERT_TRUE(settle());
}

TEST_F(Compare, AReplyThreadThatCannotStartFailsBothSidesButTheSendAnswers) {
    // Makes the start of the thread with this name fail. The send still returns its ids, because
    // the rows are stored by then and the failure is told through the sinks.
    threads->refuse.insert("tolvar-chat-reply");
    auto thread = store.thread();
    auto started = compare(thread);
    ASSERT_TRUE(started) << started.error().message();
    EXPECT_TRUE(left_sink->wait_for(R"("type":"error")"));
    EXPECT_TRUE(right_sink->wait_for(R"("type":"error")"));
    // The error is also written to both rows, so a chat loaded later shows two ended replies, and
    // the thread accepts new work again.
    EXPECT_EQ(store.get(started->left_message_id).finish, "error");
    EXPECT_EQ(store.get(started->right_message_id).finish, "error");
    EXPECT_FALSE(service->thread_is_streaming(thread));
}

TEST_F(Compare, KeepingDeletesTheOtherBranchAndShowsTheKeptOne) {
    answer_with({{"alpha", "left"}, {"beta", "right"}}, false);
    auto thread = store.thread();
    auto started = compare(thread);
    ASSERT_TRUE(started);
    ASSERT_TRUE(settle());
    // A follow-up under the left answer goes with it.
    auto follow = store.add(thread, chat::Role::user, "more", started->left_message_id);
    // Puts the active leaf on the answer to be kept, whatever adding the follow-up did to it.
    store.run([&](db::Connection& c) { return chat::MessageStore(c).set_active_leaf(thread, started->right_message_id); });

    // The first id is kept and the second is discarded. Swapping them would delete the answer the
    // user chose.
    auto views = service->compare_keep(started->right_message_id, started->left_message_id);
    ASSERT_TRUE(views) << views.error().message();
    EXPECT_EQ(ids_of(*views), (std::vector<std::string>{started->user_message_id, started->right_message_id}));
    // The count includes the message itself, so 1 means that no other version is left beside it.
    EXPECT_EQ(views->back().sibling_count, 1u);
    EXPECT_EQ(store.sql_text("SELECT COUNT(*) FROM message WHERE id IN ('" + started->left_message_id + "', '" +
                             follow.id + "')"),
              "0");
    // The kept answer stays marked, which lets the repeated keep below still accept it.
    EXPECT_EQ(store.sql_text("SELECT compare_answer FROM message WHERE id = '" + started->right_message_id + "'"), "1");

    // Its partner already gone: only the active leaf moves.
    auto reply = store.add(thread, chat::Role::assistant, "newer", started->user_message_id);
    // Marks the new reply as a compare answer too, so it looks like a partner although it is not
    // the one named in the call.
    store.run([&](db::Connection& c) { return chat::MessageStore(c).mark_compare_answer(reply.id); });
    auto again = service->compare_keep(started->right_message_id, started->left_message_id);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(leaf(thread), started->right_message_id);
    // The three are the question, the kept answer and "newer". A keep whose partner is gone must
    // not delete another marked sibling in its place.
    EXPECT_EQ(store.sql_text("SELECT COUNT(*) FROM message"), "3");
}

TEST_F(Compare, KeepRefusesWhatIsNotAComparisonAndAWritingChat) {
    auto thread = store.thread();
    auto question = store.add(thread, chat::Role::user, "q");
    auto plain_a = store.add(thread, chat::Role::assistant, "a", question.id);
    auto plain_b = store.add(thread, chat::Role::assistant, "b", question.id);
    auto other_thread = store.thread("Other");
    auto elsewhere_q = store.add(other_thread, chat::Role::user, "q");
    auto elsewhere = store.add(other_thread, chat::Role::assistant, "x", elsewhere_q.id);
    auto cousin = store.add(thread, chat::Role::assistant, "c", plain_a.id);
    auto user_compare = store.add(thread, chat::Role::user, "u", question.id);
    store.run([&](db::Connection& c) -> Result<> {
        chat::MessageStore m(c);
        // plain_b is left unmarked on purpose. The other four carry the mark, so they must be
        // refused for something else: elsewhere for its chat, cousin for its parent and
        // user_compare for its role.
        for (const auto& id : {plain_a.id, elsewhere.id, cousin.id, user_compare.id}) TRY(m.mark_compare_answer(id));
        return {};
    });
    const std::string pair_refusal = "these two replies are not a comparison";
    struct Case {
        const char* name;
        std::string keep, discard;
        CoreError error;
    };
    // The first row expects the pair refusal and not UnknownMessage, which shows that equal ids
    // are turned away before a lookup. A missing kept message is an error, unlike a missing
    // discarded one, which the test above accepts.
    const std::vector<Case> cases = {
        {"equal ids, never read", "nowhere", "nowhere", errors::InvalidChatOperation{pair_refusal}},
        {"kept is a plain reply", plain_b.id, plain_a.id, errors::InvalidChatOperation{pair_refusal}},
        {"discarded is a plain reply", plain_a.id, plain_b.id, errors::InvalidChatOperation{pair_refusal}},
        {"another chat", plain_a.id, elsewhere.id, errors::InvalidChatOperation{pair_refusal}},
        {"another parent", plain_a.id, cousin.id, errors::InvalidChatOperation{pair_refusal}},
        {"a user message", plain_a.id, user_compare.id, errors::InvalidChatOperation{pair_refusal}},
        {"kept does not exist", "nowhere", plain_a.id, errors::UnknownMessage{"nowhere"}},
    };
    // Taken before the calls, so the count after the loop proves that no refusal deleted a row on
    // its way.
    const auto before = store.sql_text("SELECT COUNT(*) FROM message");
    for (const auto& c : cases) {
        auto r = service->compare_keep(c.keep, c.discard);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name << ": " << r.error().message();
    }
    EXPECT_EQ(store.sql_text("SELECT COUNT(*) FROM message"), before);

    // The gate holds both replies, so this pair is a real comparison and the running reply is the
    // only ground for refusal.
    answer_with({}, true);
    auto chat = store.thread();
    auto started = compare(chat);
    ASSERT_TRUE(started);
    auto writing = service->compare_keep(started->left_message_id, started->right_message_id);
    ASSERT_FALSE(writing);
    EXPECT_EQ(writing.error(), CoreError(errors::InvalidChatOperation{"this chat is still writing a reply; stop it first"}));
    gate_open = true;
    ASSERT_TRUE(settle());
}

TEST_F(Compare, CloseStopsBothWaitsAndKeepsOnlyAnswersWithText) {
    make(false);
    // The left side is stopped before it wrote anything; the right had written.
    std::atomic<bool> right_wrote{false};
    {
        std::lock_guard lock(worker->mutex_);
        // Refers to right_wrote in the test body, so the replies have to be over before the body
        // ends; settle() sees to that.
        worker->script = [&](cs::Inner& inner, cs::ReplyJob& job, cs::Emitter&) -> std::expected<void, cs::Failure> {
            if (job.model_override->model == "beta") {
                (void)cs::run_step<std::monostate>(*inner.db, [&](db::Connection& conn) -> Result<std::monostate> {
                    TRY(chat::MessageStore(conn).append_text(job.message_id, "partial", ""));
                    return std::monostate{};
                });
                // Set after the database step has returned, so the waiting test knows that
                // "partial" is already stored.
                right_wrote = true;
            }
            while (!cs::is_stopped(job.stop)) std::this_thread::sleep_for(2ms);
            // Keeps each reply alive for a while after its stop, so close has to wait for the
            // replies to end and not merely signal them.
            std::this_thread::sleep_for(50ms);  // ending takes a moment
            return {};
        };
    }
    // The sides must run at once here. In turn, "beta" would wait for a left reply that ends only
    // when stopped, and the loop waiting for right_wrote would not finish.
    left = ModelRefView::make("local", "system-apple-intelligence");
    auto thread = store.thread();
    auto started = compare(thread);
    ASSERT_TRUE(started);
    ASSERT_TRUE(started->parallel);
    while (!right_wrote.load()) std::this_thread::sleep_for(2ms);
    auto follow = store.add(thread, chat::Role::user, "deeper", started->right_message_id);

    const auto asked = std::chrono::steady_clock::now();
    auto views = service->compare_close(thread, started->user_message_id);
    ASSERT_TRUE(views) << views.error().message();
    // Real time, with a bound far below the thirty seconds after which close goes on without a
    // reply.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s) << "both replies were told to stop";
    EXPECT_FALSE(service->thread_is_streaming(thread));
    // The right answer has text and stays with its follow-up, so the path runs on to "deeper" and
    // does not end at the answer.
    EXPECT_EQ(ids_of(*views), (std::vector<std::string>{started->user_message_id, started->right_message_id, follow.id}));
    EXPECT_EQ(store.sql_text("SELECT COUNT(*) FROM message WHERE id = '" + started->left_message_id + "'"), "0");
    ASSERT_TRUE(settle());
}

TEST_F(Compare, ClosingKeepsBothAnswersWithTextAsVersionsOrEndsAtTheQuestion) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> texts;
        std::size_t kept;          // answers left under the question
        bool right_is_active;      // else the question is the active leaf
    };
    // With only "alpha" in the map the right row stays empty, close deletes it, one answer is left
    // and the leaf becomes the left answer. With both texts the two stay as versions and the right
    // one is active.
    const std::vector<Case> cases = {
        {"both wrote", {{"alpha", "l"}, {"beta", "r"}}, 2, true},
        {"only left wrote", {{"alpha", "l"}}, 1, false},
        {"neither wrote", {}, 0, false},
    };
    for (const auto& c : cases) {
        answer_with(c.texts, false);
        auto thread = store.thread(c.name);
        auto started = compare(thread);
        ASSERT_TRUE(started);
        // Both replies have ended before the close, so these cases test the clean-up alone,
        // without stopping or waiting.
        ASSERT_TRUE(settle());
        auto views = service->compare_close(thread, started->user_message_id);
        ASSERT_TRUE(views) << c.name << ": " << views.error().message();
        EXPECT_EQ(store.sql_text("SELECT COUNT(*) FROM message WHERE parent_id = '" + started->user_message_id + "'"),
                  std::to_string(c.kept))
            << c.name;
        // Starts from the question, which is the leaf when no answer survived, and moves to the
        // surviving answer otherwise.
        std::string expected_leaf = started->user_message_id;
        if (c.right_is_active) expected_leaf = started->right_message_id;
        else if (c.kept == 1) expected_leaf = started->left_message_id;
        EXPECT_EQ(leaf(thread), expected_leaf) << c.name;
        ASSERT_FALSE(views->empty());
        EXPECT_EQ(views->back().id, expected_leaf) << c.name;
        if (c.kept == 2) {
            // The index counts from 0, so the right answer is number 1 of 2.
            EXPECT_EQ(views->back().sibling_index, 1u);
            EXPECT_EQ(views->back().sibling_count, 2u);
        }
    }
}

TEST_F(Compare, CloseOfAQuestionWithoutRepliesOrOfTheWrongMessage) {
    auto thread = store.thread();
    auto question = store.add(thread, chat::Role::user, "q");
    auto answer = store.add(thread, chat::Role::assistant, "a", question.id);
    auto lone = store.add(thread, chat::Role::user, "no reply yet", answer.id);
    // Moves the leaf away from the lone question, so the path ending in it below shows that close
    // made it the leaf.
    store.run([&](db::Connection& c) { return chat::MessageStore(c).set_active_leaf(thread, answer.id); });
    auto views = service->compare_close(thread, lone.id);
    ASSERT_TRUE(views) << views.error().message();
    EXPECT_EQ(ids_of(*views), (std::vector<std::string>{question.id, answer.id, lone.id}));
    EXPECT_EQ(store.sql_text("SELECT COUNT(*) FROM message"), "3");

    auto other = store.thread("Other");
    struct Case {
        std::string thread, message;
        CoreError error;
    };
    // The rows are a question asked for under the wrong chat, an assistant message in place of a
    // question, and an id that does not exist. Only the last gives UnknownMessage.
    const std::vector<Case> cases = {
        {other, question.id, errors::InvalidChatOperation{"these two replies are not a comparison"}},
        {thread, answer.id, errors::InvalidChatOperation{"these two replies are not a comparison"}},
        {thread, "missing", errors::UnknownMessage{"missing"}},
    };
    for (const auto& c : cases) {
        auto r = service->compare_close(c.thread, c.message);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error) << r.error().message();
    }
    EXPECT_EQ(store.sql_text("SELECT COUNT(*) FROM message"), "3");
}

TEST_F(Compare, CloseGoesOnAfterThirtySecondsWhenAReplyIgnoresItsStop) {
    worker->block(false);  // ignores its stop until the test opens it
    auto thread = store.thread();
    auto started = compare(thread);
    ASSERT_TRUE(started);
    // Makes sure a reply is really running, so close meets one that does not end.
    ASSERT_TRUE(left_sink->wait_for("started"));
    const auto before = fake->now();
    auto views = service->compare_close(thread, started->user_message_id);
    ASSERT_TRUE(views) << views.error().message();
    // Measured on the fake clock that the wait goes by. The upper bound shows one limit of thirty
    // seconds for the whole close, not one for each side.
    EXPECT_GE(fake->now() - before, 30s);
    EXPECT_LT(fake->now() - before, 31s);
    // Both still empty, so both went; the replies end on rows that are gone.
    EXPECT_EQ(leaf(thread), started->user_message_id);
    worker->open();
    ASSERT_TRUE(settle());
}

}  // namespace
}  // namespace tolvar::testing
