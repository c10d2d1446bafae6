// Single-column writes, waiting messages, the end of a reply with its
// webhook, start-up's failing of cut-off replies and the per-thread flags.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "chat/message_store.h"
#include "chat_store/fixture.h"

namespace tolvar::testing {
namespace {

using namespace std::chrono_literals;
using chat::FinishStats;
using chat::MessageStore;
using chat::Role;

struct MessageUpdates : ::testing::Test {
    ChatStore s;
    std::string t = s.thread();
    chat::Message q = s.add(t, Role::user, "question");
    chat::Message a = s.add(t, Role::assistant, "");

    template <class F>
    auto store(F&& f) {
        return s.db->with_conn_mut([&](db::Connection& c) { return f(MessageStore(c)); });
    }
};

TEST_F(MessageUpdates, ColumnWritersWriteOneRowOrReportIt) {
    const std::string ref_list = R"([{"memoryId":"00000000-0000-4000-8000-0000000000a1","snippet":"s"}])";
    ASSERT_TRUE(store([&](MessageStore m) { return m.set_content(a.id, "answer"); }));
    ASSERT_TRUE(store([&](MessageStore m) { return m.set_model_ref(a.id, "cloud:x/m"); }));
    ASSERT_TRUE(store([&](MessageStore m) { return m.set_model_label(a.id, "My server"); }));
    ASSERT_TRUE(store([&](MessageStore m) { return m.set_memories_available(a.id, 7); }));
    ASSERT_TRUE(store([&](MessageStore m) { return m.set_thinking_ms(a.id, 1500); }));
    ASSERT_TRUE(store([&](MessageStore m) { return m.set_memory_refs(a.id, ref_list); }));
    ASSERT_TRUE(store([&](MessageStore m) { return m.set_notice(a.id, std::pair{std::string("web_offline"), std::string("Offline.")}); }));
    auto row = s.get(a.id);
    EXPECT_EQ(row.content, "answer");
    EXPECT_EQ(row.model_label, "My server");
    EXPECT_EQ(row.memories_available, 7);
    EXPECT_EQ(row.thinking_ms, 1500u);
    EXPECT_EQ(row.notice_kind, "web_offline");

    // Not an array: refused, the old value kept.
    for (auto bad : {"{}", "nope", "\"[]\""}) {
        auto r = store([&](MessageStore m) { return m.set_memory_refs(a.id, bad); });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "that chat change is not possible: memory_refs_json must be a JSON array");
    }
    auto r = store([&](MessageStore m) { return m.set_document_sources(a.id, "{}"); });
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("document_sources_json must be a JSON array"), std::string::npos);
    EXPECT_EQ(s.get(a.id).memory_refs_json, ref_list);

    ASSERT_TRUE(store([&](MessageStore m) { return m.set_notice(a.id, std::nullopt); }));
    EXPECT_FALSE(s.get(a.id).notice_kind);
    EXPECT_FALSE(s.get(a.id).notice_text);
    ASSERT_TRUE(store([&](MessageStore m) { return m.set_reasoning(a.id, std::nullopt); }));
    EXPECT_FALSE(s.get(a.id).reasoning);

    auto missing = store([&](MessageStore m) { return m.set_content("no-such", "x"); });
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "no chat message with id no-such in this thread");
}

TEST_F(MessageUpdates, WaitingMarksOnlyThePersonsMessages) {
    auto refused = store([&](MessageStore m) { return m.mark_waiting(a.id); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), "unknown_message");
    EXPECT_FALSE(s.get(a.id).finish);

    ASSERT_TRUE(store([&](MessageStore m) { return m.mark_waiting(q.id); }));
    auto other = s.thread("Other");
    auto q2 = s.add(other, Role::user, "later");
    ASSERT_TRUE(store([&](MessageStore m) { return m.mark_waiting(q2.id); }));
    auto waiting = store([&](MessageStore m) { return m.waiting(); });
    ASSERT_TRUE(waiting);
    ASSERT_EQ(waiting->size(), 2u);
    EXPECT_EQ((*waiting)[0].id, q.id);
    EXPECT_EQ((*waiting)[1].id, q2.id);

    EXPECT_EQ(store([&](MessageStore m) { return m.clear_waiting(q.id); }), true);
    EXPECT_EQ(store([&](MessageStore m) { return m.clear_waiting(q.id); }), false);
    EXPECT_EQ(store([&](MessageStore m) { return m.clear_waiting("no-such"); }), false);
    EXPECT_FALSE(s.get(q.id).finish);
}

TEST_F(MessageUpdates, FinishWritesTheFiguresAndFiresTheWebhookAfterTheCommit) {
    auto hooks = std::make_unique<WebhookReceiver>(s.db, std::vector{webhook::WebhookEvent::reply_finished});
    // Reads the row through a second connection: it sees only committed data.
    hooks->set_observer([&] {
        auto reader = db::Connection::open(s.path.string(), SQLITE_OPEN_READONLY);
        if (!reader) return std::string("no reader");
        auto finish = reader->query_value<std::optional<std::string>>("SELECT finish FROM message WHERE id = ?1", a.id);
        return finish && *finish && **finish ? ***finish : std::string("not committed");
    });
    ASSERT_TRUE(store([&](MessageStore m) { return m.set_model_ref(a.id, "local/qwen"); }));
    auto before = s.thread_row(t).updated_at;
    std::this_thread::sleep_for(5ms);

    ASSERT_TRUE(store([&](MessageStore m) { return m.finish(a.id, FinishStats{"length", 10, 20, 31.5, 120, std::nullopt}); }));
    EXPECT_TRUE(hooks->wait_for(1, 300ms).empty());
    auto row = s.get(a.id);
    EXPECT_EQ(row.finish, "length");
    EXPECT_EQ(row.tokens_in, 10);
    EXPECT_EQ(row.tokens_out, 20);
    EXPECT_EQ(row.tps, 31.5);
    EXPECT_EQ(row.ttft_ms, 120u);
    EXPECT_FALSE(row.load_ms);
    EXPECT_GT(s.thread_row(t).updated_at, before);

    std::vector<std::string> reasons = {"stop", "end_turn"};
    for (std::size_t i = 0; i < reasons.size(); ++i) {
        ASSERT_TRUE(store([&](MessageStore m) { return m.finish(a.id, FinishStats{reasons[i]}); }));
        auto got = hooks->wait_for(i + 1, 2s);
        ASSERT_EQ(got.size(), i + 1);
        // Compact, members sorted, the time of the delivery.
        const auto& body = got[i].request.body;
        EXPECT_TRUE(body.starts_with(R"({"at":")")) << body;
        EXPECT_TRUE(body.ends_with(R"(Z","event":"reply_finished","model":"local/qwen","outcome":"ok"})")) << body;
        EXPECT_EQ(got[i].request.target, "/hook");
        EXPECT_EQ(got[i].seen, reasons[i]);  // already committed when it fired
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(hooks->wait_for(3, 0ms).size(), 2u);  // each fired once

    // Without a model the payload has no "model"; an unknown id fires nothing.
    auto bare = s.add(t, Role::assistant, "x", q.id);
    ASSERT_TRUE(store([&](MessageStore m) { return m.finish(bare.id, FinishStats{"stop"}); }));
    auto got = hooks->wait_for(3, 2s);
    ASSERT_EQ(got.size(), 3u);
    ASSERT_TRUE(got[2].body.is_object());
    EXPECT_FALSE(got[2].body.contains("model"));
    EXPECT_EQ(got[2].body["outcome"], "ok");
    auto thread_time = s.thread_row(t).updated_at;
    auto missing = store([&](MessageStore m) { return m.finish("no-such", FinishStats{"stop"}); });
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), "unknown_message");
    EXPECT_EQ(s.thread_row(t).updated_at, thread_time);

    // A figure beyond the database's integers fails and rolls everything back.
    auto huge = store([&](MessageStore m) { return m.finish(a.id, FinishStats{"stop", 1, 1, 1.0, UINT64_MAX, std::nullopt}); });
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().kind(), "storage_failure");
    EXPECT_EQ(s.get(a.id).finish, "end_turn");
    EXPECT_FALSE(s.get(a.id).ttft_ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(hooks->wait_for(4, 0ms).size(), 3u);
}

TEST_F(MessageUpdates, StartUpFailsOnlyRepliesThatWereStillStreaming) {
    auto done = s.add(t, Role::assistant, "done", q.id);
    ASSERT_TRUE(store([&](MessageStore m) { return m.finish(done.id, FinishStats{"stop"}); }));
    ASSERT_TRUE(store([&](MessageStore m) { return m.mark_waiting(q.id); }));
    auto lone = s.add(t, Role::user, "unanswered", done.id);
    EXPECT_EQ(store([&](MessageStore m) { return m.fail_interrupted_replies(); }), 1u);
    EXPECT_EQ(s.get(a.id).finish, "error");
    EXPECT_EQ(s.get(done.id).finish, "stop");
    EXPECT_EQ(s.get(q.id).finish, "waiting");
    EXPECT_FALSE(s.get(lone.id).finish);
    EXPECT_EQ(store([&](MessageStore m) { return m.fail_interrupted_replies(); }), 0u);
}

// Every launch marks the cut-off replies before the window can be used, so
// the mark must not read the finished messages: a long chat adds no steps.
TEST_F(MessageUpdates, StartUpFindsCutOffRepliesWithoutReadingEveryMessage) {
    ASSERT_TRUE(s.run([&](db::Connection& c) -> Result<bool> {
        return c.exec(fmt::format(
            "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 2000) "
            "INSERT INTO message (id, thread_id, role, content, finish, created_at) "
            "SELECT 'old-' || i, '{}', CASE i % 2 WHEN 0 THEN 'user' ELSE 'assistant' END, 'words', "
            "CASE i % 2 WHEN 0 THEN NULL ELSE 'stop' END, '2026-01-01T00:00:00Z' FROM k",
            t)).has_value();
    }).value_or(false));
    struct Steps {
        int full_scan = 0;
        int vm = 0;
    } steps;
    auto profile = [](unsigned, void* context, void* statement, void*) -> int {
        auto* counted = static_cast<Steps*>(context);
        auto* stmt = static_cast<sqlite3_stmt*>(statement);
        counted->full_scan += sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_FULLSCAN_STEP, 0);
        counted->vm += sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 0);
        return 0;
    };
    auto marked = s.db->with_conn_mut([&](db::Connection& c) {
        sqlite3_trace_v2(c.handle(), SQLITE_TRACE_PROFILE, profile, &steps);
        auto cut_off = MessageStore(c).fail_interrupted_replies();
        sqlite3_trace_v2(c.handle(), 0, nullptr, nullptr);
        return cut_off;
    });
    EXPECT_EQ(marked, 1u);
    EXPECT_EQ(s.get(a.id).finish, "error");
    EXPECT_EQ(s.sql_text("SELECT count(*) FROM message WHERE finish = 'stop'"), "1000");
    EXPECT_EQ(steps.full_scan, 0);
    EXPECT_LT(steps.vm, 500);
}

TEST_F(MessageUpdates, AttachmentInUseLooksUpHexIdsOnly) {
    auto other = s.thread("Other");
    chat::NewMessage m;
    m.content = "see file";
    m.attachments_json =
        R"([{"id":"00ff12ab34cd56ef","kind":"document","name":"a.txt","bytes":1,"mime":"text/plain","path":"00ff12ab34cd56ef/a.txt"}])";
    ASSERT_TRUE(s.run([&](db::Connection& c) { return MessageStore(c).append(other, std::nullopt, m); }));
    struct Case {
        std::string id;
        bool in_use;
    };
    for (const auto& c : std::vector<Case>{{"00ff12ab34cd56ef", true},
                                           {"00FF12AB34CD56EF", true},  // LIKE folds ASCII case
                                           {"00ff12ab", false},
                                           {"%", false},
                                           {"00ff12ab34cd56e%", false},
                                           {"00ff-12ab", false},
                                           {"", false}}) {
        EXPECT_EQ(store([&](MessageStore ms) { return ms.attachment_in_use(c.id); }), c.in_use) << c.id;
    }
}

TEST_F(MessageUpdates, ThreadViewMetaEqualsThePerMessageQueries) {
    auto t2 = s.thread("Two roots");
    auto r1 = s.add(t2, Role::user, "root one");
    auto r2 = s.root(t2, "root two");
    std::vector<chat::Message> replies;
    for (int i = 0; i < 3; ++i) replies.push_back(s.add(t2, Role::assistant, "reply", r2.id));
    ASSERT_TRUE(store([&](MessageStore m) { return m.set_no_covering_memory(replies[1].id, true); }));
    ASSERT_TRUE(store([&](MessageStore m) { return m.mark_compare_answer(replies[2].id); }));
    auto meta = store([&](MessageStore m) { return m.thread_view_meta(t2); });
    ASSERT_TRUE(meta);
    ASSERT_EQ(meta->size(), 5u);
    EXPECT_EQ(meta->at(r1.id).version, (chat::VersionInfo{1, 2}));
    EXPECT_EQ(meta->at(r2.id).version, (chat::VersionInfo{2, 2}));
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(meta->at(replies[i].id).version, (chat::VersionInfo{i + 1, 3}));
        auto one = store([&](MessageStore m) { return m.version_info(replies[i].id); });
        EXPECT_EQ(one, meta->at(replies[i].id).version);
        EXPECT_EQ(store([&](MessageStore m) { return m.no_covering_memory(replies[i].id); }),
                  meta->at(replies[i].id).no_covering_memory);
    }
    EXPECT_TRUE(meta->at(replies[1].id).no_covering_memory);
    EXPECT_EQ(store([&](MessageStore m) { return m.is_compare_answer(replies[2].id); }), true);
    EXPECT_EQ(store([&](MessageStore m) { return m.is_compare_answer(replies[1].id); }), false);
    auto all = store([&](MessageStore m) { return m.all(t2); });
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 5u);
}

}  // namespace
}  // namespace tolvar::testing
