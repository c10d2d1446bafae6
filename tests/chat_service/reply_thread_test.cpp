/*
 * These tests drive a chat service through the ServiceFixture, which the alias lets them call
 * ReplyThread, and check what becomes of a reply once it runs on its own thread. A test scripts or
 * blocks the fake worker, starts a reply with a send or with prepare_reply and spawn_jobs, and
 * waits in settle() where a thread really ran. It then compares the events a RecordingSink
 * received with the row in the store and the service's count of running replies. The worker, the
 * service and the store are shared with the reply thread, so scripts are set under the worker's
 * mutex and results are read only after settling.
 */
#include <gtest/gtest.h>

#include "chat/service/reply_thread.h"
#include "service_fixture.h"

namespace tolvar::testing {
namespace {

using namespace std::chrono_literals;
using ReplyThread = ServiceFixture;

// Gives script lambdas a return type of std::expected<void, cs::Failure> by deduction; a bare
// std::unexpected would deduce the wrong type.
std::expected<void, cs::Failure> fail_with(cs::Failure f) { return std::unexpected(std::move(f)); }

TEST_F(ReplyThread, AFailedReplyIsStoredEndedAndReportedInThatOrder) {
    auto thread = store.thread();
    // Starts as true so that the final EXPECT_FALSE also proves the probe saw an error event; with
    // false, a missing event would pass unnoticed.
    bool registered_at_error = true;
    auto sink = std::make_shared<RecordingSink>();
    {
        std::lock_guard lock(worker->mutex_);
        worker->script = [&](cs::Inner&, cs::ReplyJob&, cs::Emitter& e) {
            e.push_text(cs::TextKind::token, "partial");
            return fail_with(cs::Failure::from(providers::ProviderError(providers::ProviderError::Busy{})));
        };
    }
    // Asks the service about the thread at the moment the error event arrives, before forwarding
    // it. A check made after settle() could not tell whether the thread was unregistered before or
    // after the report. The probe holds raw pointers to the service and to a local of the test, so
    // the reply has to end before the test returns.
    struct Probe final : cs::ChatEventSink {
        cs::ChatService* service;
        std::string thread;
        bool* registered;
        std::shared_ptr<RecordingSink> inner;
        void send(cs::ChatEvent e) override {
            if (std::holds_alternative<cs::events::Error>(e)) *registered = service->thread_is_streaming(thread);
            inner->send(std::move(e));
        }
    };
    auto probe = std::make_shared<Probe>();
    probe->service = service.get();
    probe->thread = thread;
    probe->registered = &registered_at_error;
    probe->inner = sink;
    auto ids = service->send_message(request(thread), probe, false, false, std::nullopt);
    ASSERT_TRUE(ids);
    ASSERT_TRUE(settle());
    auto got = sink->texts();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(got[0].starts_with(R"({"type":"started")"));
    EXPECT_EQ(got[1], R"({"type":"token","text":"partial"})");
    EXPECT_EQ(got[2], R"({"type":"error","kind":"busy","message":"another answer is being written"})");
    EXPECT_FALSE(registered_at_error);
    auto reply = store.get(ids->message_id);
    EXPECT_EQ(reply.finish, "error");
    EXPECT_EQ(reply.notice_kind, "busy");
    EXPECT_EQ(reply.notice_text, "another answer is being written");
    // A failed reply still gets its after-turn call, exactly one.
    EXPECT_EQ(worker->after_turns.load(), 1);
}

TEST_F(ReplyThread, NoticesOfAFailedReply) {
    auto thread = store.thread();
    // The é is the 1000th character but takes two bytes in UTF-8, so a cut at 1000 bytes would
    // split it. The whole text has 1004 characters, and a cut after 1000 characters drops just
    // "tail".
    const std::string long_text = std::string(999, 'x') + "é" + "tail";
    struct Case {
        std::optional<std::pair<std::string, std::string>> notice_before;
        cs::Failure failure;
        std::string kind;
        std::string text;
    };
    // The last member of the failure decides whether it overrides an earlier notice. With false, a
    // notice that has text ("house_asleep", "zz") survives, while one with empty text is replaced
    // and the new text is cut to 1000 characters. With true, the earlier notice is replaced and
    // the long text is stored uncut.
    const std::vector<Case> cases = {
        {std::nullopt, {long_text, "store", false}, "store", std::string(999, 'x') + "é"},
        {std::pair<std::string, std::string>{"web_offline", ""}, {"t", "engine", false}, "engine", "t"},
        {std::pair<std::string, std::string>{"house_asleep", "zz"}, {"t", "engine", false}, "house_asleep", "zz"},
        {std::pair<std::string, std::string>{"house_asleep", "zz"}, {long_text, "timeout", true}, "timeout", long_text},
    };
    for (const auto& c : cases) {
        auto m = store.add(thread, chat::Role::assistant, "");
        store.run([&](db::Connection& conn) -> Result<> {
            // Stored first so that the "[]" expected below shows the failure cleared the
            // references, not that there were none.
            TRY(chat::MessageStore(conn).set_memory_refs(m.id, R"([{"memoryId":"00000000-0000-4000-8000-0000000000a1","snippet":"s"}])"));
            if (c.notice_before) TRY(chat::MessageStore(conn).set_notice(m.id, c.notice_before));
            return cs::store_reply_failure(conn, m.id, c.failure);
        });
        auto after = store.get(m.id);
        EXPECT_EQ(after.notice_kind, c.kind);
        EXPECT_EQ(after.notice_text, c.text);
        EXPECT_EQ(after.finish, "error");
        EXPECT_EQ(after.memory_refs_json, "[]");
    }
}

TEST_F(ReplyThread, AThrowingWorkerBecomesAnInternalFailure) {
    auto thread = store.thread();
    {
        std::lock_guard lock(worker->mutex_);
        // The return type is spelled out because a body that only throws would deduce void.
        worker->script = [](cs::Inner&, cs::ReplyJob&, cs::Emitter&) -> std::expected<void, cs::Failure> {
            throw std::runtime_error("boom");
        };
    }
    auto sink = std::make_shared<RecordingSink>();
    auto ids = send(request(thread), sink);
    ASSERT_TRUE(ids);
    ASSERT_TRUE(settle());
    // The exception's own text, "boom", does not reach the sink; the user sees a fixed sentence.
    EXPECT_EQ(sink->texts().back(), R"({"type":"error","kind":"internal","message":"the reply stopped unexpectedly"})");
    EXPECT_EQ(store.get(ids->message_id).finish, "error");
    EXPECT_FALSE(service->any_reply_running());
}

TEST_F(ReplyThread, ATickerFailureAfterASuccessfulReplyFailsIt) {
    make(true);
    fake->throw_on_ticker = true;
    auto thread = store.thread();
    {
        std::lock_guard lock(worker->mutex_);
        // The script itself succeeds, so the error can only come from the ticker. The token
        // already sent stays in the event list, and the error follows it.
        worker->script = [](cs::Inner&, cs::ReplyJob&, cs::Emitter& e) -> std::expected<void, cs::Failure> {
            e.push_text(cs::TextKind::token, "all of it");
            std::this_thread::sleep_for(20ms);  // the ticker has run and failed
            return {};
        };
    }
    auto sink = std::make_shared<RecordingSink>();
    auto ids = send(request(thread), sink);
    ASSERT_TRUE(settle());
    auto got = sink->texts();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1], R"({"type":"token","text":"all of it"})");
    EXPECT_EQ(got[2], R"({"type":"error","kind":"internal","message":"the reply stopped unexpectedly"})");
    EXPECT_EQ(store.get(ids->message_id).finish, "error");
}

TEST_F(ReplyThread, ARefusedThreadFailsEveryJobOfTheBatchOnce) {
    threads->refuse.insert("tolvar-chat-reply");
    auto thread = store.thread();
    auto other = store.thread();
    auto first_sink = std::make_shared<RecordingSink>();
    auto ids = send(request(thread), first_sink);
    ASSERT_TRUE(ids);  // the send still answers its ids
    // The error is the sole event: with no thread there is no "started" before it.
    EXPECT_EQ(first_sink->texts(),
              std::vector<std::string>{R"({"type":"error","kind":"internal","message":"the reply could not be started: Resource temporarily unavailable"})"});
    EXPECT_EQ(store.get(ids->message_id).finish, "error");
    EXPECT_FALSE(service->thread_is_streaming(thread));
    EXPECT_EQ(service->running_replies(), 0u);

    // A batch of two: one error per job.
    auto u = store.add(other, chat::Role::user, "q");
    auto a = store.add(other, chat::Role::assistant, "");
    auto b = store.add(other, chat::Role::assistant, "", u.id);
    auto sa = std::make_shared<RecordingSink>();
    auto sb = std::make_shared<RecordingSink>();
    cs::Batch batch;
    batch.emplace_back(service->prepare_reply(u.id, a, "q", {}, {}, {}, {}, {}).value(), sa);
    batch.emplace_back(service->prepare_reply(u.id, b, "q", {}, {}, {}, {}, {}).value(), sb);
    // prepare_reply already registers the thread, before anything is spawned, so a failed spawn
    // has to undo that registration.
    EXPECT_TRUE(service->thread_is_streaming(other));
    service->spawn_jobs(std::move(batch));
    EXPECT_EQ(sa->texts().size(), 1u);
    EXPECT_EQ(sb->texts().size(), 1u);
    EXPECT_EQ(store.get(a.id).finish, "error");
    EXPECT_EQ(store.get(b.id).finish, "error");
    EXPECT_FALSE(service->any_reply_running());
    EXPECT_EQ(worker->runs.load(), 0);
}

TEST_F(ReplyThread, ABatchRunsInOrderAndCountsOneThreadUntilItsEnd) {
    // Holds the worker until open(), so the running count below is read while the batch cannot
    // have finished.
    worker->block(false);
    auto thread = store.thread();
    auto u = store.add(thread, chat::Role::user, "q");
    std::vector<chat::Message> replies;
    cs::Batch batch;
    auto sink = std::make_shared<RecordingSink>();
    for (int i = 0; i < 3; ++i) {
        replies.push_back(store.add(thread, chat::Role::assistant, "", u.id));
        batch.emplace_back(service->prepare_reply(u.id, replies.back(), "q", {}, {}, {}, {}, {}).value(), sink);
    }
    // Preparing a reply stops the background token the previous one holds.
    EXPECT_TRUE(cs::is_stopped(batch[0].first->background));
    EXPECT_FALSE(cs::is_stopped(batch[2].first->background));
    service->spawn_jobs(std::move(batch));
    // Three jobs are queued but they share one thread, hence 1 and not 3.
    EXPECT_EQ(service->running_replies(), 1u);
    worker->open();
    ASSERT_TRUE(settle());
    std::vector<std::string> started;
    for (auto& t : sink->texts()) started.push_back(t);
    ASSERT_EQ(started.size(), 3u);
    // All jobs share one sink, so the position of an event shows the order of the jobs: event i
    // must carry the id of reply i.
    for (int i = 0; i < 3; ++i) EXPECT_NE(started[i].find(replies[i].id), std::string::npos) << i;
    EXPECT_EQ(worker->runs.load(), 3);
    // The first job's background token was stopped by the later ones: no after-turn work.
    EXPECT_EQ(worker->after_turns.load(), 0);
}

TEST_F(ReplyThread, APrivateChatDeletedMidReplyIsDeletedAfterIt) {
    worker->block(false);
    auto created = store.run([](db::Connection& c) {
        return chat::ThreadStore(c).create({"", std::nullopt, std::nullopt}, true);
    });
    ASSERT_TRUE(created);
    auto ids = send(request(created->id));
    ASSERT_TRUE(ids);
    {
        // Marks the chat for deletion while its reply is still blocked. This has to happen before
        // open(), or the reply could end before the entry exists.
        std::lock_guard lock(service->inner()->deferred_deletes_mutex);
        service->inner()->deferred_deletes.insert(created->id);
    }
    {
        std::lock_guard lock(service->inner()->grants_mutex);
        service->inner()->grants.allow(created->id, "web_search");
        // A control entry: it shows that the cleanup removes grants by chat and does not empty the
        // whole set.
        service->inner()->grants.allow("another-chat", "web_search");
    }
    worker->open();
    ASSERT_TRUE(settle());
    // The test created a single thread, so a count of 0 means the deferred deletion was carried
    // out by the time the reply settled.
    EXPECT_EQ(store.sql_text("SELECT COUNT(*) FROM thread"), "0");
    {
        // Its grants went with it; another chat's stay.
        std::lock_guard lock(service->inner()->grants_mutex);
        EXPECT_FALSE(service->inner()->grants.allowed(created->id, "web_search"));
        EXPECT_TRUE(service->inner()->grants.allowed("another-chat", "web_search"));
    }
    EXPECT_EQ(worker->after_turns.load(), 0);  // a private chat gets no after-turn work
}

}  // namespace
}  // namespace tolvar::testing
