// The reply batcher on injected monotonic time: when it writes, what each
// write carries, the thinking time, and what a failed write keeps.
#include <gtest/gtest.h>

#include "chat/stream_batcher.h"
#include "chat_store/fixture.h"

namespace tolvar::testing {
namespace {

using namespace std::chrono_literals;
using chat::StreamBatcher;
using Clock = StreamBatcher::Clock;

struct Batcher : ::testing::TestWithParam<bool> {
    ChatStore s{GetParam()};
    std::string t = s.thread();
    chat::Message q = s.add(t, chat::Role::user, "question");
    chat::Message a = s.add(t, chat::Role::assistant, "");
    Clock::time_point zero = Clock::now();
    StreamBatcher batcher{a.id, zero};

    bool push(std::string_view text, std::chrono::milliseconds at, bool thinking = false) {
        auto r = s.run([&](db::Connection& c) {
            return thinking ? batcher.push_reasoning(c, text, zero + at) : batcher.push_content(c, text, zero + at);
        });
        return r && *r;
    }
};

INSTANTIATE_TEST_SUITE_P(Store, Batcher, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plain"; });

TEST_P(Batcher, WritesAtMostEvery250MillisecondsCarryingEverythingBuffered) {
    std::vector<int> written_at;
    std::vector<std::string> contents;
    for (int ms = 100; ms <= 1000; ms += 100) {
        if (push("t" + std::to_string(ms) + " ", std::chrono::milliseconds(ms))) {
            written_at.push_back(ms);
            contents.push_back(s.get(a.id).content);
        }
    }
    EXPECT_EQ(written_at, (std::vector<int>{300, 600, 900}));
    ASSERT_EQ(contents.size(), 3u);
    EXPECT_EQ(contents[0], "t100 t200 t300 ");
    EXPECT_EQ(contents[1], "t100 t200 t300 t400 t500 t600 ");
    EXPECT_FALSE(s.get(a.id).reasoning);

    // Time running backwards writes nothing.
    EXPECT_FALSE(push("late ", 50ms));
    ASSERT_TRUE(s.run([&](db::Connection& c) { return std::move(batcher).finish(c, {"stop"}, zero + 1100ms); }));
    auto row = s.get(a.id);
    EXPECT_EQ(row.content, "t100 t200 t300 t400 t500 t600 t700 t800 t900 t1000 late ");
    EXPECT_EQ(row.finish, "stop");
    EXPECT_FALSE(row.reasoning);
    EXPECT_FALSE(row.thinking_ms);  // never thought
}

TEST_P(Batcher, ThinkingTimeIsMeasuredAtTheFirstAnswerAndStoredAtFinish) {
    EXPECT_FALSE(push("hmm ", 100ms, true));
    EXPECT_TRUE(push("still ", 400ms, true));
    EXPECT_EQ(s.get(a.id).reasoning, "hmm still ");
    EXPECT_TRUE(push("Answer", 1600ms));  // thinking lasted 1.5 s
    EXPECT_EQ(batcher.thinking_ms(), 1500u);
    EXPECT_FALSE(s.get(a.id).thinking_ms);
    // Thinking after the first answer piece still goes to reasoning.
    EXPECT_FALSE(push(" more thought", 1700ms, true));
    ASSERT_TRUE(s.run([&](db::Connection& c) { return std::move(batcher).finish(c, {"stop"}, zero + 1800ms); }));
    auto row = s.get(a.id);
    EXPECT_EQ(row.content, "Answer");
    EXPECT_EQ(row.reasoning, "hmm still  more thought");
    EXPECT_EQ(row.thinking_ms, 1500u);
}

TEST_P(Batcher, AFailedWriteKeepsTheTextForTheNextFlush) {
    EXPECT_FALSE(push("one ", 100ms));
    // The row goes away under the batcher: the write fails, the text stays.
    s.run([&](db::Connection& c) -> Result<> {
        TRY(c.execute("UPDATE message SET id = 'moved' WHERE id = ?1", a.id));
        return {};
    });
    auto failed = s.db->with_conn([&](db::Connection& c) { return batcher.push_content(c, "two ", zero + 300ms); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), "unknown_message");
    s.run([&](db::Connection& c) -> Result<> {
        TRY(c.execute("UPDATE message SET id = ?1 WHERE id = 'moved'", a.id));
        return {};
    });
    EXPECT_TRUE(push("three ", 350ms));
    EXPECT_EQ(s.get(a.id).content, "one two three ");
}

}  // namespace
}  // namespace tolvar::testing
