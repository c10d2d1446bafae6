/*
 * Covers what a send stores, when it is refused and how it waits for an earlier reply. The
 * fixture's worker can be held with block() and let go with open(), which keeps a reply running
 * while its rows and events are examined; settle() then waits for the end. Most checks read the
 * tables directly, so a refusal is proved by what is absent from the store as well as by its
 * error.
 */
#include <gtest/gtest.h>

#include "service_fixture.h"
#include "settings/store.h"

namespace tolvar::testing {
namespace {

using namespace std::chrono_literals;
using Send = ServiceFixture;

TEST_F(Send, StoresTheQuestionAndAnEmptyReplyAndAnswersWhileTheReplyRuns) {
    // Holds the reply until open() is called, so everything read below is the state in the middle
    // of a running reply.
    worker->block(false);
    auto thread = store.thread("");
    auto sink = std::make_shared<RecordingSink>();
    auto ids = send(request(thread, "  Plan a trip to the coast, please  "), sink);
    ASSERT_TRUE(ids) << ids.error().message();
    // The inner query sorts by n before the rows are joined into one text. The spaces around the
    // question are stored as typed, and a finish of NULL on the reply means it has not ended.
    EXPECT_EQ(store.sql_text("SELECT group_concat(role || '|' || content || '|' || coalesce(finish, 'NULL'), ';') "
                             "FROM (SELECT role, content, finish FROM message ORDER BY n)"),
              "user|  Plan a trip to the coast, please  |NULL;assistant||NULL");
    EXPECT_EQ(store.sql_text("SELECT id FROM message WHERE role = 'user'"), ids->user_message_id);
    EXPECT_EQ(store.sql_text("SELECT active_leaf_id FROM thread"), ids->message_id);
    // The title comes from the question with its outer spaces taken off and ends at the comma:
    // "Plan a trip to the coast, please" gives "Plan a trip to the coast".
    EXPECT_EQ(store.thread_row(thread).title, "Plan a trip to the coast");
    EXPECT_TRUE(service->thread_is_streaming(thread));
    EXPECT_TRUE(sink->wait_for("started"));
    EXPECT_EQ(sink->texts().front(), fmt::format(R"({{"type":"started","messageId":"{}","userMessageId":"{}"}})",
                                                 ids->message_id, ids->user_message_id));

    // A second send is refused at once while the reply writes.
    auto second = send(request(thread, "again"));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), CoreError(errors::InvalidChatOperation{
                                  "this chat is still writing a reply; wait for it or stop it"}));
    // Still the first question and its reply, so the refused send added no row.
    EXPECT_EQ(store.sql_text("SELECT COUNT(*) FROM message"), "2");

    worker->open();
    ASSERT_TRUE(settle());
    EXPECT_FALSE(service->thread_is_streaming(thread));
    EXPECT_FALSE(service->any_reply_running());
    // A title that was set is not replaced.
    ASSERT_TRUE(send(request(thread, "Something else entirely")));
    EXPECT_EQ(store.thread_row(thread).title, "Plan a trip to the coast");
}

TEST_F(Send, AfterStopASendWaitsForTheReplyToEnd) {
    make(false);
    // This worker heeds a stop, so the first reply ends by itself and the second send goes through
    // after it.
    worker->block(true);
    auto thread = store.thread();
    auto first = send(request(thread));
    ASSERT_TRUE(first);
    service->stop(first->message_id);
    service->stop("not-a-reply");  // changes nothing
    auto second = send(request(thread, "next"));
    ASSERT_TRUE(second) << second.error().message();
    // Two questions and two replies.
    EXPECT_EQ(store.sql_text("SELECT COUNT(*) FROM message"), "4");
}

TEST_F(Send, AStoppedReplyThatHangsStopsBlockingAfterFiveSeconds) {
    worker->block(false);  // ignores its stop
    auto thread = store.thread();
    auto first = send(request(thread));
    ASSERT_TRUE(first);
    service->stop(first->message_id);
    EXPECT_TRUE(service->any_reply_running());  // stopped, not yet ended
    // The wait is measured on the fixture's own clock. The bounds of 5 and 6 seconds show that the
    // send waited the whole limit for a reply that ignores its stop, and then went on.
    const auto before = fake->now();
    auto second = send(request(thread, "next"));
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_GE(fake->now() - before, 5s);
    EXPECT_LT(fake->now() - before, 6s);
    EXPECT_EQ(store.sql_text("SELECT COUNT(*) FROM message"), "4");
}

TEST_F(Send, RefusalsWriteNothingRegisterNothingAndStartNoThread) {
    auto thread = store.thread("Kept");
    const auto a1 = stored_text("a1.txt");
    // Nothing but white space counts as an empty message.
    auto blank = request(thread, " \n\t ");
    auto unknown_chat = request("no-such-chat");
    auto unknown_file = request(thread);
    // One of the two ids exists. The unknown one refuses the whole message, and the error names
    // it.
    unknown_file.attachment_ids = {a1, "00ff"};
    struct Case {
        const char* name;
        cs::SendRequest request;
        bool agent;
        std::string error_text;
    };
    // The chat names no model, so it falls back on this default. That makes the last case an agent
    // turn on a cloud model.
    store.run([](db::Connection& c) { return settings::SettingsStore(c).set_default_model("cloud:s/big"); });
    const std::vector<Case> cases = {
        {"blank", blank, false, CoreError(errors::EmptyContent{}).message()},
        {"unknown chat", unknown_chat, false, ""},
        {"unknown attachment", unknown_file, false, CoreError(errors::InvalidChatOperation{"no attachment 00ff"}).message()},
        {"agent on a cloud model", request(thread), true, ""},
    };
    for (const auto& c : cases) {
        auto r = send(c.request, nullptr, c.agent);
        ASSERT_FALSE(r) << c.name;
        // An empty text means that only the refusal is checked, not its wording.
        if (!c.error_text.empty()) {
            EXPECT_EQ(r.error().message(), c.error_text) << c.name;
        }
    }
    // Checked once after all the cases, so one refusal that left a row, a title or a running reply
    // is enough to fail here.
    EXPECT_EQ(store.sql_text("SELECT COUNT(*) FROM message"), "0");
    EXPECT_EQ(store.thread_row(thread).title, "Kept");
    EXPECT_FALSE(service->any_reply_running());
    EXPECT_EQ(worker->runs.load(), 0);
}

TEST_F(Send, AgentModeNeedsALocalModelThatPassedTheToolTest) {
    auto thread = store.thread();
    struct Case {
        std::string model;
        std::optional<ToolRefusalCode> refused;
    };
    service->set_tool_marks(std::make_shared<PassedMarks>());
    const std::vector<Case> cases = {
        {"cloud:srv/big", ToolRefusalCode::not_local_model},
        {"link:desk/m", ToolRefusalCode::not_local_model},
        {"local/untested", ToolRefusalCode::model_not_tested},
        {"local/tested", std::nullopt},
    };
    for (const auto& c : cases) {
        // All the cases share one chat, whose model reference is replaced before each check.
        store.run([&](db::Connection& conn) { return chat::ThreadStore(conn).set_model_ref(thread, c.model); });
        // The inner value is empty when agent mode is allowed and otherwise holds the code and the
        // detail. The outer result fails only if the chat could not be read.
        auto r = store.run([&](db::Connection& conn) -> Result<std::optional<std::string>> {
            auto t = TRY(chat::ThreadStore(conn).get(thread));
            auto checked = cs::check_agent_mode(*service->inner(), conn, t);
            if (checked) return std::nullopt;
            const auto* e = checked.error().as<errors::ToolRefused>();
            // This text starts with none of the codes, so an unexpected kind of error fails the
            // comparison below.
            if (!e) return std::optional<std::string>("other error");
            return std::optional<std::string>(std::string(json_name(e->code)) + ": " + e->detail);
        });
        ASSERT_TRUE(r);
        if (c.refused) {
            ASSERT_TRUE(r->has_value()) << c.model;
            EXPECT_TRUE((*r)->starts_with(json_name(*c.refused))) << **r;
        } else {
            EXPECT_FALSE(r->has_value()) << **r;
        }
    }
    // An agent turn refused on a cloud chat model, even with an override for this message.
    store.run([&](db::Connection& conn) { return chat::ThreadStore(conn).set_model_ref(thread, "cloud:srv/big"); });
    // The override names a model that passes when it is the chat's own. The refusal shows that the
    // chat's cloud reference still counts.
    auto refused = service->send_message(request(thread), std::make_shared<RecordingSink>(), true, false,
                                         chat::ModelRefView::make("local", "tested"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), CoreError(errors::ToolRefused{ToolRefusalCode::not_local_model,
                                                             "Agent mode runs only on a model on this device."}));
}

TEST_F(Send, AChatWaitingInTheQueueRefusesAnotherSend) {
    auto thread = store.thread();
    auto parked = store.add(thread, chat::Role::user, "parked");
    // No reply is running here. The waiting mark on the stored message is enough to refuse the
    // send, with a sentence different from the one for a running reply.
    store.run([&](db::Connection& c) { return chat::MessageStore(c).mark_waiting(parked.id); });
    auto r = send(request(thread));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CoreError(errors::InvalidChatOperation{
                             "this chat is already waiting to send a message; wait for it or stop it"}));
    EXPECT_EQ(store.sql_text("SELECT COUNT(*) FROM message"), "1");
}

TEST_F(Send, TheWebOfflineNoticeIsSetOnlyWhenASearchWasAsked) {
    auto thread = store.thread();
    auto r = request(thread);
    r.search_web = true;
    ASSERT_TRUE(send(r, nullptr, false, true));
    ASSERT_TRUE(settle());
    // The notice belongs to the reply and not to the question. Both sends are made offline, and
    // the second, which asks for no search, gets no notice.
    EXPECT_EQ(rows(thread), "user:Hello there:NULL:-|assistant::NULL:web_offline");
    auto other = store.thread();
    ASSERT_TRUE(send(request(other), nullptr, false, true));
    ASSERT_TRUE(settle());
    EXPECT_EQ(rows(other), "user:Hello there:NULL:-|assistant::NULL:-");
}

TEST_F(Send, AFailureInsideTheStoreStepStoresNothing) {
    auto thread = store.thread("");
    // The placeholder insert fails after the question was inserted.
    exec("CREATE TEMP TRIGGER no_reply BEFORE INSERT ON main.message WHEN NEW.role = 'assistant' "
         "BEGIN SELECT RAISE(ABORT, 'placeholder refused'); END");
    // SQLite's ABORT undoes only the statement that failed and leaves the transaction open. The
    // question inserted before it disappears only because the whole store step is rolled back,
    // along with the title and the active leaf.
    auto r = send(request(thread, "A question"));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("placeholder refused"), std::string::npos) << r.error().message();
    EXPECT_EQ(store.sql_text("SELECT COUNT(*) FROM message"), "0");
    EXPECT_EQ(store.thread_row(thread).title, "");
    EXPECT_EQ(store.sql_text("SELECT coalesce(active_leaf_id, 'NULL') FROM thread"), "NULL");

    // A failed "web_offline" notice leaves no placeholder without a thread.
    exec("DROP TRIGGER temp.no_reply; CREATE TEMP TRIGGER no_notice BEFORE UPDATE OF notice_kind ON main.message "
         "BEGIN SELECT RAISE(ABORT, 'notice refused'); END");
    auto offline = request(thread);
    offline.search_web = true;
    // Here both rows can be inserted and the failure comes later, when the notice is written. They
    // must still be undone, and no worker may have started.
    ASSERT_FALSE(send(offline, nullptr, false, true));
    EXPECT_EQ(store.sql_text("SELECT COUNT(*) FROM message"), "0");
    EXPECT_FALSE(service->any_reply_running());
    EXPECT_EQ(worker->runs.load(), 0);
}

TEST_F(Send, AttachmentsAreStoredInOrderWithTheQuestion) {
    auto thread = store.thread();
    const auto a = stored_text("x.txt"), b = stored_text("y.txt");
    auto r = request(thread);
    // The ids are given in the reverse of the order in which the files were stored, so the list
    // can only match if it follows the request.
    r.attachment_ids = {b, a};
    ASSERT_TRUE(send(r));
    auto list = json::parse(store.sql_text("SELECT attachments_json FROM message WHERE role = 'user'"));
    ASSERT_TRUE(list && list->is_array() && list->size() == 2);
    EXPECT_EQ((*list)[0], chat::to_json(*attachments->get(b)));
    EXPECT_EQ((*list)[1]["name"], "x.txt");
    // The stored path begins with the attachment's id and is not an absolute path.
    EXPECT_EQ((*list)[1]["path"], a + "/text.txt");
    EXPECT_EQ(store.sql_text("SELECT attachments_json FROM message WHERE role = 'assistant'"), "[]");
}

}  // namespace
}  // namespace tolvar::testing
