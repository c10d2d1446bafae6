// The waiting queue over a real encrypted store: parking, flushing in stored
// order on one reply thread, withdrawing, and what a restart leaves.
#include <gtest/gtest.h>

#include <future>

#include "service_fixture.h"

namespace tolvar::testing {
namespace {

using namespace std::chrono_literals;

struct Ran {
    std::string thread_id;
    std::string user_message_id;
    std::string text;
    std::optional<std::string> instruction;
    std::size_t pages = 0;
    bool search_web = false;
    std::optional<bool> thinking;
    std::optional<std::uint32_t> max_tokens;
    std::thread::id on;
};

struct Waiting : ServiceFixture {
    std::mutex ran_mutex;
    std::vector<Ran> ran;

    void SetUp() override {
        ServiceFixture::SetUp();
        worker->script = [this](cs::Inner&, cs::ReplyJob& job, cs::Emitter&) -> std::expected<void, cs::Failure> {
            std::lock_guard lock(ran_mutex);
            ran.push_back({job.thread_id, job.user_message_id, job.text, job.instruction, job.pages.size(),
                           job.search_web, job.thinking,
                           job.params ? job.params->max_tokens : std::nullopt, std::this_thread::get_id()});
            return {};
        };
    }
    std::vector<Ran> runs() {
        std::lock_guard lock(ran_mutex);
        return ran;
    }
    Result<cs::WaitingView> park(const std::string& thread, std::string text = "Hello there",
                                 std::shared_ptr<RecordingSink> sink = nullptr) {
        if (!sink) sink = std::make_shared<RecordingSink>();
        return service->send_waiting(request(thread, std::move(text)), sink);
    }
    void restart() {
        ASSERT_TRUE(settle());
        service->shutdown_bounded();
        make();
    }
    // A chat with one question and its answer.
    std::tuple<std::string, chat::Message, chat::Message> answered_thread() {
        auto thread = store.thread();
        auto question = store.add(thread, chat::Role::user, "first");
        return {thread, question, store.add(thread, chat::Role::assistant, "an answer")};
    }
    static bool all_ready(const std::optional<std::string>&) { return true; }
    std::size_t flush(const cs::IsReady& ready = all_ready) {
        auto started = service->flush_waiting(ready);
        EXPECT_TRUE(started) << started.error().message();
        return started.value_or(0);
    }
    std::size_t entries() {
        std::lock_guard lock(service->inner()->waiting_mutex);
        return service->inner()->waiting.size();
    }
};

TEST_F(Waiting, AParkedMessageWaitsWithoutAReplyAndASecondOneIsRefused) {
    auto thread = store.thread("");
    auto parked = park(thread, "  Plan a trip to the coast  ");
    ASSERT_TRUE(parked) << parked.error().message();
    EXPECT_EQ(parked->thread_id, thread);
    EXPECT_EQ(rows(thread), "user:  Plan a trip to the coast  :waiting:-");
    EXPECT_EQ(store.thread_row(thread).active_leaf_id, parked->user_message_id);
    EXPECT_EQ(store.thread_row(thread).title, "Plan a trip to the coast");
    EXPECT_EQ(*service->waiting_messages(), (std::vector<cs::WaitingView>{*parked}));
    EXPECT_EQ(cs::to_json(*parked), (json::Value{{"threadId", thread}, {"userMessageId", parked->user_message_id}}));
    EXPECT_FALSE(service->thread_is_streaming(thread));

    auto second = park(thread, "again");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), CoreError(errors::InvalidChatOperation{
                                  "this chat is already waiting to send a message; wait for it or stop it"}));
    auto blank = park(store.thread(), " \n\t ");
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error(), CoreError(errors::EmptyContent{}));
    auto unknown = park("no-such-chat");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind(), "unknown_thread");
    EXPECT_EQ(store.sql_text("SELECT COUNT(*) FROM message"), "1");
    EXPECT_EQ(entries(), 1u);
}

TEST_F(Waiting, AFlushStartsOnlyReadyChatsInStoredOrderOnOneReplyThread) {
    EXPECT_EQ(flush(), 0u) << "nothing waits";
    EXPECT_EQ(worker->runs.load(), 0);

    std::vector<std::string> threads{store.thread(), store.thread(), store.thread()};
    exec("UPDATE thread SET model_ref = 'cloud:work/big' WHERE id = '" + threads[1] + "'");
    std::vector<std::string> users;
    std::vector<std::shared_ptr<RecordingSink>> sinks;
    for (std::size_t i = 0; i < threads.size(); ++i) {
        sinks.push_back(std::make_shared<RecordingSink>());
        auto r = request(threads[i], "question " + std::to_string(i));
        r.instruction = "briefly";
        r.pages = {{"https://example.org", "Example", "page text"}};
        r.search_web = i == 2;
        r.thinking = false;
        r.params = chat::GenerationParamsView{};
        r.params->max_tokens = 30;
        auto parked = service->send_waiting(r, sinks.back());
        ASSERT_TRUE(parked) << parked.error().message();
        users.push_back(parked->user_message_id);
    }

    std::vector<std::optional<std::string>> asked;
    EXPECT_EQ(flush([&](const std::optional<std::string>& ref) {
                  asked.push_back(ref);
                  return false;
              }),
              0u);
    EXPECT_EQ(asked, (std::vector<std::optional<std::string>>{std::nullopt, "cloud:work/big", std::nullopt}));
    EXPECT_EQ(entries(), 3u);
    EXPECT_EQ(service->waiting_messages()->size(), 3u);

    // Only the chat on another route is ready.
    EXPECT_EQ(flush([](const std::optional<std::string>& ref) { return ref.has_value(); }), 1u);
    ASSERT_TRUE(sinks[1]->wait_for("\"started\""));
    ASSERT_TRUE(settle());
    EXPECT_EQ(rows(threads[1]).substr(0, 26), "user:question 1:NULL:-|ass");
    EXPECT_EQ(entries(), 2u);

    EXPECT_EQ(flush(), 2u);
    ASSERT_TRUE(sinks[2]->wait_for("\"started\""));
    ASSERT_TRUE(settle());
    auto done = runs();
    ASSERT_EQ(done.size(), 3u);
    EXPECT_EQ(done[1].user_message_id, users[0]);
    EXPECT_EQ(done[2].user_message_id, users[2]);
    EXPECT_EQ(done[1].on, done[2].on) << "one reply thread for one flush";
    for (const auto& r : done) {
        EXPECT_EQ(r.instruction, "briefly");
        EXPECT_EQ(r.pages, 1u);
        EXPECT_EQ(r.thinking, false);
        EXPECT_EQ(r.max_tokens, 30);
    }
    EXPECT_FALSE(done[0].search_web);
    EXPECT_TRUE(done[2].search_web);
    EXPECT_TRUE(sinks[0]->texts().front().starts_with("{\"type\":\"started\"")) << sinks[0]->texts().front();
    EXPECT_EQ(entries(), 0u);
    EXPECT_TRUE(service->waiting_messages()->empty());
    for (const auto& t : threads) {
        EXPECT_EQ(store.sql_text("SELECT COUNT(*) FROM message WHERE thread_id = '" + t + "' AND finish = 'waiting'"),
                  "0");
        EXPECT_EQ(store.sql_text("SELECT role FROM message WHERE id = (SELECT active_leaf_id FROM thread WHERE id = '" +
                                 t + "')"),
                  "assistant");
    }
}

TEST_F(Waiting, TheSecondWaitingMessageOfAChatWaitsForTheNextFlush) {
    auto [thread, question, answer] = answered_thread();
    auto a = park(thread, "branch a");
    ASSERT_TRUE(a);
    // Back to the answer: a second branch may wait too.
    store.run([&](db::Connection& c) { return chat::MessageStore(c).set_active_leaf(thread, answer.id); });
    auto b = park(thread, "branch b");
    ASSERT_TRUE(b) << b.error().message();

    EXPECT_EQ(flush(), 1u);
    EXPECT_EQ(*service->waiting_messages(), (std::vector<cs::WaitingView>{*b}));
    ASSERT_TRUE(settle());
    EXPECT_EQ(flush(), 1u);
    ASSERT_TRUE(settle());
    ASSERT_EQ(runs().size(), 2u);
    EXPECT_EQ(runs()[0].text, "branch a");
    EXPECT_EQ(runs()[1].text, "branch b");
}

TEST_F(Waiting, AfterARestartTheStoredTextGoesToTheBackgroundSinkOrNowhere) {
    auto watched = store.thread();
    auto unwatched = store.thread();
    auto r = request(watched, "kept in the store");
    r.instruction = "lost at the restart";
    ASSERT_TRUE(service->send_waiting(r, std::make_shared<RecordingSink>()));
    // A new service over the same store: the entries are gone.
    restart();
    auto background = std::make_shared<RecordingSink>();
    EXPECT_EQ(flush([](const std::optional<std::string>&) { return false; }), 0u);
    service->set_background_sink(background);
    service->set_background_sink(std::make_shared<RecordingSink>());  // the first one stays
    EXPECT_EQ(flush(), 1u);
    ASSERT_TRUE(background->wait_for("\"started\""));
    ASSERT_TRUE(settle());
    ASSERT_EQ(runs().size(), 1u);
    EXPECT_EQ(runs()[0].text, "kept in the store");
    EXPECT_EQ(runs()[0].instruction, std::nullopt);
    EXPECT_EQ(runs()[0].max_tokens, std::nullopt);

    ASSERT_TRUE(park(unwatched, "nobody listens"));
    restart();
    EXPECT_EQ(flush(), 1u);
    ASSERT_TRUE(settle());
    ASSERT_EQ(runs().size(), 2u);
    EXPECT_EQ(runs()[1].text, "nobody listens");
}

TEST_F(Waiting, RemovingAnswersTrueOnceAndLeavesSentMessagesAlone) {
    auto [thread, question, answer] = answered_thread();
    auto parked = park(thread, "withdraw me");
    ASSERT_TRUE(parked);
    EXPECT_EQ(service->waiting_remove(parked->user_message_id), true);
    EXPECT_EQ(entries(), 0u);
    EXPECT_EQ(rows(thread), "user:first:NULL:-|assistant:an answer:NULL:-");
    EXPECT_EQ(store.thread_row(thread).active_leaf_id, answer.id);
    EXPECT_EQ(service->waiting_remove(parked->user_message_id), false);
    EXPECT_EQ(service->waiting_remove(question.id), false) << "not waiting";
    EXPECT_EQ(service->waiting_remove("no-such-message"), false);

    auto sent = park(thread, "sent meanwhile");
    ASSERT_TRUE(sent);
    EXPECT_EQ(flush(), 1u);
    ASSERT_TRUE(settle());
    const std::string before = rows(thread);
    EXPECT_EQ(service->waiting_remove(sent->user_message_id), false);
    EXPECT_EQ(rows(thread), before);
    EXPECT_EQ(flush(), 0u) << "a claimed message is not sent twice";
}

TEST_F(Waiting, AStoreFailureLosesNoQuestion) {
    auto thread = store.thread();
    exec("CREATE TRIGGER no_mark BEFORE UPDATE OF finish ON message WHEN NEW.finish = 'waiting' "
         "BEGIN SELECT RAISE(ABORT, 'mark refused'); END");
    auto refused = park(thread, "not parked");
    ASSERT_FALSE(refused);
    EXPECT_EQ(store.sql_text("SELECT COUNT(*) FROM message"), "0") << "a failed park stores nothing";
    EXPECT_EQ(entries(), 0u);
    exec("DROP TRIGGER no_mark");

    // The placeholder cannot be stored: the claim is undone and the question still waits.
    auto parked = park(thread, "kept waiting");
    ASSERT_TRUE(parked);
    exec("CREATE TRIGGER no_reply BEFORE INSERT ON message WHEN NEW.role = 'assistant' "
         "BEGIN SELECT RAISE(ABORT, 'reply refused'); END");
    auto failed = service->flush_waiting(all_ready);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message().find("reply refused"), std::string::npos) << failed.error().message();
    EXPECT_EQ(rows(thread), "user:kept waiting:waiting:-");
    EXPECT_EQ(entries(), 1u);
    exec("DROP TRIGGER no_reply");
    EXPECT_EQ(flush(), 1u);
    ASSERT_TRUE(settle());
    EXPECT_EQ(runs().size(), 1u);
}

TEST_F(Waiting, AWithdrawalRacingAFlushLetsExactlyOneAct) {
    for (int round = 0; round < 20; ++round) {
        auto thread = store.thread();
        auto parked = park(thread, "race " + std::to_string(round));
        ASSERT_TRUE(parked);
        auto removing = std::async(std::launch::async, [&] { return service->waiting_remove(parked->user_message_id); });
        const std::size_t started = flush();
        auto removed = removing.get();
        ASSERT_TRUE(removed) << removed.error().message();
        ASSERT_TRUE(settle());
        EXPECT_NE(*removed, started == 1) << "round " << round;
        const std::string left = rows(thread);
        if (*removed) {
            EXPECT_EQ(left, "NULL") << "round " << round;
        } else {
            EXPECT_TRUE(left.starts_with("user:race " + std::to_string(round) + ":NULL:-|assistant")) << left;
        }
    }
    EXPECT_EQ(entries(), 0u);
}

}  // namespace
}  // namespace tolvar::testing
