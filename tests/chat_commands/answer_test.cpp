// The running-answer count and its notices, with the recorder that test
// builds put in the answer plugin's worker slot, and the channel sink that
// carries a reply's events to a page.
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "answer/answer.h"
#include "commands/chat.h"
#include "recording_page.h"

namespace tolvar::answer {
namespace {

namespace cs = tolvar::chat::service;
using Notices = std::vector<std::string>;

cs::ChatEvent started() { return cs::events::Started{"a", "q"}; }
cs::ChatEvent done() { return cs::events::Done{}; }
cs::ChatEvent error() { return cs::events::Error{"engine", "it broke"}; }
cs::ChatEvent token() { return cs::events::Token{"hi"}; }

class Answers : public ::testing::Test {
protected:
    void SetUp() override {
        install_recorder();
        running_answers().store(0);
        clear_recorded();
    }
};

TEST_F(Answers, OverlappingRepliesAreBracketedOnceAndEachEndsOnce) {
    auto first = std::make_unique<Tracker>();
    auto second = std::make_unique<Tracker>();
    first->observe(started());
    first->observe(started());  // a repeated start counts nothing
    second->observe(started());
    EXPECT_EQ(running_answers().load(), 2u);
    first->observe(token());
    first->observe(done());
    first->observe(error());  // a second end changes nothing
    first.reset();            // nor does the release after it
    EXPECT_EQ(running_answers().load(), 1u);
    EXPECT_EQ(recorded(), Notices{"answerStart"});
    second->observe(error());
    EXPECT_EQ(running_answers().load(), 0u);
    EXPECT_EQ(recorded(), (Notices{"answerStart", "answerEnd"}));
}

TEST_F(Answers, ReleaseEndsOnlyWhatWasCounted) {
    {
        Tracker never_started;
        never_started.observe(token());
    }
    EXPECT_TRUE(recorded().empty()) << "a reply that failed before its start tells nothing";
    {
        Tracker dropped_mid_reply;
        dropped_mid_reply.observe(started());
    }
    EXPECT_EQ(running_answers().load(), 0u);
    EXPECT_EQ(recorded(), (Notices{"answerStart", "answerEnd"}));
}

TEST_F(Answers, AnEndAfterTheCountWasResetKeepsZeroAndStillTellsTheEnd) {
    Tracker open;
    open.observe(started());
    running_answers().store(0);  // a stop or the idle check cleared it
    open.observe(done());
    EXPECT_EQ(running_answers().load(), 0u);
    EXPECT_EQ(recorded(), (Notices{"answerStart", "answerEnd"}));
}

TEST_F(Answers, AComparisonCountsOnceAndEndsWithItsLastSide) {
    Tracker other;
    other.observe(started());
    auto group = start_group();
    EXPECT_EQ(running_answers().load(), 2u);
    auto left = std::make_unique<Tracker>(group);
    auto right = std::make_unique<Tracker>(group);
    left->observe(started());
    right->observe(started());
    EXPECT_EQ(running_answers().load(), 2u) << "the sides' starts count nothing";
    left->observe(done());
    left->observe(done());
    left.reset();
    EXPECT_EQ(running_answers().load(), 2u) << "one side still writes";
    right.reset();  // released without its end
    EXPECT_EQ(running_answers().load(), 1u);
    other.observe(done());
    EXPECT_EQ(recorded(), (Notices{"answerStart", "answerEnd"}));
}

TEST_F(Answers, ARefusedComparisonGivesItsStartBack) {
    {
        auto group = start_group();
        Tracker left(group), right(group);
    }
    EXPECT_EQ(running_answers().load(), 0u);
    EXPECT_EQ(recorded(), (Notices{"answerStart", "answerEnd"}));
}

// Both sides end at once on two threads: exactly one of them ends the pair.
TEST_F(Answers, SidesEndingTogetherEndThePairOnce) {
    constexpr int rounds = 200;
    for (int i = 0; i < rounds; ++i) {
        auto group = start_group();
        Tracker left(group), right(group);
        std::barrier meet(2);
        std::thread a([&] {
            meet.arrive_and_wait();
            left.observe(done());
        });
        std::thread b([&] {
            meet.arrive_and_wait();
            right.observe(error());
        });
        a.join();
        b.join();
        ASSERT_EQ(running_answers().load(), 0u) << "round " << i;
    }
    const auto notices = recorded();
    EXPECT_EQ(std::ranges::count(notices, std::string(answer_start)), rounds);
    EXPECT_EQ(std::ranges::count(notices, std::string(answer_end)), rounds);
}

using Page = testing::RecordingPage;

TEST_F(Answers, TheChannelSinkForwardsEachEventAndCountsEvenForAGonePage) {
    auto page = std::make_shared<Page>();
    auto sink = std::make_shared<commands::chat::ChannelSink>(ipc::Channel(page, 3));
    sink->send(started());
    sink->send(token());
    EXPECT_EQ(running_answers().load(), 1u);
    page->close();
    sink->send(cs::events::Token{"bad \xff byte"});
    sink->send(done());
    EXPECT_EQ(running_answers().load(), 0u);
    sink.reset();
    const auto frames = page->frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0]["index"], 0);
    EXPECT_EQ(frames[0]["message"]["type"], "started");
    EXPECT_EQ(frames[0]["message"]["messageId"], "a");
    EXPECT_EQ(frames[1]["message"]["type"], "token");
    EXPECT_EQ(recorded(), (Notices{"answerStart", "answerEnd"}));
}

TEST_F(Answers, DroppingAChannelSinkMidReplyEndsItsAnswerAndTheChannel) {
    auto page = std::make_shared<Page>();
    auto sink = std::make_shared<commands::chat::ChannelSink>(ipc::Channel(page, 4));
    sink->send(started());
    sink.reset();
    EXPECT_EQ(running_answers().load(), 0u);
    EXPECT_EQ(recorded(), (Notices{"answerStart", "answerEnd"}));
    const auto frames = page->frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1], (json::Value{{"end", true}, {"count", 1}}));
}

TEST_F(Answers, TurnIdsHaveExactlyTheirTwoMembersInOrder) {
    EXPECT_EQ(json::dump(commands::chat::to_json({"m1", "u1"})), R"({"messageId":"m1","userMessageId":"u1"})");
}

}  // namespace
}  // namespace tolvar::answer
