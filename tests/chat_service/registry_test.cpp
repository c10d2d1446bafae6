#include <gtest/gtest.h>

#include "service_fixture.h"

namespace tolvar::testing {
namespace {

using namespace std::chrono_literals;
using Registry = ServiceFixture;

TEST_F(Registry, ShutdownWithAHungReplyReturnsAfterThreeSecondsAndDeletesPrivateChats) {
    worker->block(false);
    auto thread = store.thread();
    store.run([](db::Connection& c) { return chat::ThreadStore(c).create({"secret", std::nullopt, std::nullopt}, true); });
    auto ids = send(request(thread));
    ASSERT_TRUE(ids);
    const auto before = fake->now();
    EXPECT_EQ(service->shutdown_bounded(), 1u);
    EXPECT_GE(fake->now() - before, 3s);
    EXPECT_LT(fake->now() - before, 3100ms);
    EXPECT_EQ(store.sql_text("SELECT COUNT(*) FROM thread WHERE private = 1"), "0");
    // Shutdown stopped the reply's token; the hung thread goes on by itself.
    worker->open();
    ASSERT_TRUE(settle());
}

TEST_F(Registry, WipeKeepsTheUnfinishedThreadsKnown) {
    worker->block(false);
    ASSERT_TRUE(send(request(store.thread())));
    service->cancel_all();
    EXPECT_EQ(service->join_replies_for_wipe(), 1u);
    EXPECT_EQ(service->inner()->reply_threads.size(), 1u);
    worker->open();
    ASSERT_TRUE(settle());
    EXPECT_EQ(service->join_replies_for_wipe(), 0u);
    EXPECT_TRUE(service->inner()->reply_threads.empty());
}

TEST_F(Registry, CancelAllStopsEveryReplyAndTheBackgroundWork) {
    worker->block(true);
    auto a = store.thread();
    auto b = store.thread();
    ASSERT_TRUE(send(request(a)));
    ASSERT_TRUE(send(request(b)));
    auto background = service->inner()->background_token;
    service->cancel_all();
    EXPECT_TRUE(cs::is_stopped(background));
    ASSERT_TRUE(settle());
    EXPECT_FALSE(service->any_reply_running());
}

TEST_F(Registry, RecoverInterruptedMarksUnfinishedRepliesAndDeletesPrivateChats) {
    EXPECT_EQ(service->recover_interrupted(), 0u);
    auto thread = store.thread();
    store.add(thread, chat::Role::user, "q");
    store.add(thread, chat::Role::assistant, "");
    store.add(thread, chat::Role::assistant, "");
    auto done = store.add(thread, chat::Role::assistant, "fine");
    store.run([&](db::Connection& c) { return chat::MessageStore(c).finish(done.id, chat::FinishStats{"stop"}); });
    store.run([](db::Connection& c) { return chat::ThreadStore(c).create({"p", std::nullopt, std::nullopt}, true); });
    auto marked = service->recover_interrupted();
    ASSERT_TRUE(marked);
    EXPECT_EQ(*marked, 2u);
    EXPECT_EQ(store.sql_text("SELECT COUNT(*) FROM message WHERE finish = 'error'"), "2");
    EXPECT_EQ(store.sql_text("SELECT COUNT(*) FROM thread WHERE private = 1"), "0");
    EXPECT_EQ(service->purge_private(), 0u);
}

TEST_F(Registry, AStoreThatIsClosedAnswersStoreUnavailable) {
    auto conn = store.db->release();
    auto r = service->recover_interrupted();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<errors::StoreUnavailable>());
    store.db->replace(std::move(*conn));
}

TEST_F(Registry, ReopenKeepsTheRegistry) {
    worker->block(false);
    ASSERT_TRUE(send(request(store.thread())));
    {
        std::lock_guard lock(service->inner()->deferred_deletes_mutex);
        service->inner()->deferred_deletes.insert("x");
    }
    auto old = service->inner()->background_token;
    service->reopen();
    EXPECT_FALSE(cs::is_stopped(old));  // dropped, not set
    EXPECT_TRUE(service->inner()->deferred_deletes.empty());
    EXPECT_TRUE(service->any_reply_running());
    EXPECT_EQ(service->running_replies(), 1u);
}

TEST_F(Registry, TwoRepliesOfOneChatKeepItBusyUntilBothEnd) {
    auto thread = store.thread();
    auto u = store.add(thread, chat::Role::user, "q");
    auto a = store.add(thread, chat::Role::assistant, "");
    auto b = store.add(thread, chat::Role::assistant, "", u.id);
    auto left = service->prepare_reply(u.id, a, "q", {}, {}, {}, {}, {}).value();
    auto right = service->prepare_reply(u.id, b, "q", {}, {}, {}, {}, {}).value();
    EXPECT_FALSE(service->ensure_not_busy(thread));  // prepared and not stopping: refused at once
    service->inner()->end_stream(left->message_id);
    EXPECT_TRUE(service->thread_is_streaming(thread));
    service->inner()->end_stream(left->message_id);  // a second end does nothing
    EXPECT_TRUE(service->thread_is_streaming(thread));
    service->inner()->end_stream(right->message_id);
    EXPECT_FALSE(service->thread_is_streaming(thread));
    EXPECT_TRUE(service->ensure_not_busy(thread));
}

TEST(SetOnce, TheFirstInstallWins) {
    cs::SetOnce<int> slot;
    EXPECT_FALSE(slot.get());
    EXPECT_TRUE(slot.set(1));
    EXPECT_FALSE(slot.set(2));
    EXPECT_EQ(slot.get(), 1);
}

}  // namespace
}  // namespace tolvar::testing
