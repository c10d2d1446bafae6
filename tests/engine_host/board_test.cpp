/*
 * Checks how a board lets parts of work in while chat turns are held. A test creates a Board,
 * takes turns with chat_turn() and asks for entry with enter_part_timed(), which gives an entry
 * paired with the time it waited, or nothing after a stop. A held turn makes an entry wait up to
 * its limit and then come in forced; the end of the last turn lets waiters in as normal. The waits
 * are real time, so the bounds leave room for scheduling.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "engine/chat_priority.h"

namespace tolvar::engine::chat_priority {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A new unset flag on each call: one passed inline can't be raised by the test, so a test that
// stops a wait keeps its own pointer.
StopFlag flag() { return std::make_shared<std::atomic<bool>>(false); }

TEST(ChatPriorityBoard, EntryWithAndWithoutChatTurns) {
    struct Case {
        const char* name;
        bool turn_held;
        std::chrono::nanoseconds limit;
        bool forced;
        std::chrono::milliseconds at_least;
        std::chrono::milliseconds at_most;
    };
    const Case cases[] = {
        {"no turn: at once, normal", false, 1s, false, 0ms, 50ms},
        {"zero limit: at once, forced", true, 0s, true, 0ms, 50ms},
        {"turn held: after the limit, forced", true, 300ms, true, 300ms, 450ms},
    };
    for (const auto& c : cases) {
        auto board = Board::create();
        // The turn stays in scope through the checks, because dropping it would end it and let the
        // entry in early.
        auto turn = c.turn_held ? board->chat_turn() : nullptr;
        auto entered = board->enter_part_timed(flag(), nullptr, c.limit);
        ASSERT_TRUE(entered) << c.name;
        EXPECT_EQ(entered->first->forced(), c.forced) << c.name;
        EXPECT_GE(entered->second, c.at_least) << c.name;
        EXPECT_LE(entered->second, c.at_most) << c.name;
    }
}

TEST(ChatPriorityBoard, AForcedEntryWaivesWaitingForTheRestOfTheStretch) {
    auto board = Board::create();
    auto turn = board->chat_turn();
    auto first = board->enter_part_timed(flag(), nullptr, 200ms);
    ASSERT_TRUE(first && first->first->forced());
    // The limit is 5 s and the bound below 50 ms, so an entry that waited again would show.
    auto second = board->enter_part_timed(flag(), nullptr, 5s);
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->first->forced());
    EXPECT_LT(second->second, 50ms);
    turn.reset();
    auto after = board->enter_part_timed(flag(), nullptr, 5s);
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->first->forced()) << "the waiver ends with the last chat turn";
}

TEST(ChatPriorityBoard, ATurnAsksNormalPartsToYieldButNotForcedOnes) {
    auto board = Board::create();
    auto normal = board->enter_part_timed(flag(), nullptr, 1s);
    // No turn is held yet and the two entries differ in their limit alone, so it is the zero limit
    // that exempts this one from yielding.
    auto forced = board->enter_part_timed(flag(), nullptr, 0s);
    ASSERT_TRUE(normal && forced);
    EXPECT_FALSE(normal->first->should_yield());
    auto turn = board->chat_turn();
    EXPECT_TRUE(normal->first->should_yield());
    EXPECT_FALSE(forced->first->should_yield());
}

TEST(ChatPriorityBoard, TheLastTurnEndingWakesEveryWaiter) {
    auto board = Board::create();
    auto turn = board->chat_turn();
    auto wait = [&] { return board->enter_part_timed(flag(), nullptr, 10s); };
    auto a = std::async(std::launch::async, wait);
    auto b = std::async(std::launch::async, wait);
    // Gives both threads time to start waiting. Their limit is 10 s, so being ready within 2 s of
    // the release means the release woke them.
    std::this_thread::sleep_for(150ms);
    turn->release();
    for (auto* f : {&a, &b}) {
        ASSERT_EQ(f->wait_for(2s), std::future_status::ready);
        auto entered = f->get();
        ASSERT_TRUE(entered);
        EXPECT_FALSE(entered->first->forced());
    }
}

TEST(ChatPriorityBoard, AStopWhileWaitingGivesNothingWithinAStep) {
    auto board = Board::create();
    auto turn = board->chat_turn();
    auto stop = flag();
    // The stop under test is the second argument; the first is a flag that stays unset.
    auto waiting = std::async(std::launch::async, [&] { return board->enter_part_timed(flag(), stop, 10s); });
    std::this_thread::sleep_for(150ms);
    const auto set_at = Clock::now();
    stop->store(true);
    ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
    EXPECT_LT(Clock::now() - set_at, 200ms);
}

TEST(ChatPriorityBoard, ReleaseTwiceCountsOnceAndRetakingAHeldTurnDoesNothing) {
    auto board = Board::create();
    auto a = board->chat_turn();
    auto b = board->chat_turn();
    // The turn is still held, so the count stays at 2 and doesn't become 3.
    a->take_again();
    EXPECT_EQ(board->chats(), 2u);
    a->release();
    a->release();
    EXPECT_EQ(board->chats(), 1u);
    a->take_again();
    EXPECT_EQ(board->chats(), 2u);
}

}  // namespace
}  // namespace tolvar::engine::chat_priority
