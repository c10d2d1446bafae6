/*
 * Checks how the emitter gathers pieces of text into runs and passes them to a sink at least 16 ms
 * apart, while other events go out at once after the text gathered before them. Most tests use a
 * fake clock and no ticker thread, so flushes come only from a push, a send or stop() and the
 * times are exact. The others run on the system clock or with a ticker that fails. In each case
 * stop() has to deliver the text still held.
 */
#include <gtest/gtest.h>

#include "chat/service/emitter.h"
#include "fakes.h"

namespace tolvar::testing {
namespace {

using namespace std::chrono_literals;
using cs::TextKind;

// An emitter without a ticker on a fake clock: every flush is one the test causes.
struct Quiet {
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    // Shares the clock with the emitter, so arrival times are fake time and can be compared for
    // equality.
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>(clock);
    Threads threads;
    // Declared last and therefore destroyed first, while the thread source, sink and clock are
    // still there.
    std::unique_ptr<cs::Emitter> emitter;
    Quiet() {
        // Must come before start(), which then goes on without a ticker and still returns a
        // working emitter.
        threads.refuse.insert("tolvar-chat-ticker");
        emitter = cs::Emitter::start(sink, clock, threads);
    }
};

TEST(Emitter, PiecesWithinTheSpacingLeaveAsOneRunSixteenMsAfterTheLastFlush) {
    Quiet q;
    ASSERT_FALSE(q.emitter->has_ticker());
    q.emitter->push_text(TextKind::token, "first");
    q.emitter->send(cs::events::Phase{"preparing"});
    const auto flushed_at = q.sink->received().front().at;
    // The pieces arrive 1, 2 and 3 ms after the first flush and are held. stop() then waits the
    // other 13 ms and sends them as "abc" at 16 ms.
    for (auto piece : {"a", "b", "c"}) {
        q.clock->advance(1ms);
        q.emitter->push_text(TextKind::token, piece);
    }
    EXPECT_FALSE(q.emitter->stop());
    auto got = q.sink->received();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].json, R"({"type":"token","text":"first"})");
    EXPECT_EQ(got[1].json, R"({"type":"phase","phase":"preparing"})");
    EXPECT_EQ(got[2].json, R"({"type":"token","text":"abc"})");
    EXPECT_EQ(got[2].at - flushed_at, 16ms);
}

TEST(Emitter, TheFirstPieceLeavesAsItIsPushedAndLaterOnesWaitTheSpacing) {
    Quiet q;
    // An empty piece must not count as the first flush, or "Hel" would be held back by the
    // spacing.
    q.emitter->push_text(TextKind::token, "");  // nothing to send: still no flush
    q.emitter->push_text(TextKind::token, "Hel");
    EXPECT_EQ(q.sink->texts(), std::vector<std::string>{R"({"type":"token","text":"Hel"})"});
    EXPECT_TRUE(q.clock->sleeps.empty());
    q.clock->advance(2ms);
    q.emitter->push_text(TextKind::token, "lo");
    q.emitter->push_text(TextKind::token, "!");
    EXPECT_EQ(q.sink->texts().size(), 1u);
    // "lo!" was gathered at 2 ms, so stop() waits 14 ms more before it sends the run.
    q.emitter->stop();
    auto got = q.sink->received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].json, R"({"type":"token","text":"lo!"})");
    EXPECT_EQ(got[1].at - got[0].at, 16ms);
}

TEST(Emitter, TextGatheredBeforeAnEventPrecedesIt) {
    Quiet q;
    q.emitter->push_text(TextKind::token, "Sure. ");
    q.emitter->push_text(TextKind::token, "Let me ");
    q.emitter->push_text(TextKind::token, "look.");
    // The last two pieces are still held at this point. The send puts them out as one run first,
    // so the reader sees the text before the tool call it led to.
    q.emitter->send(cs::events::ToolCall{{"c", "search", "{}"}});
    EXPECT_EQ(q.sink->texts(), (std::vector<std::string>{
                                   R"({"type":"token","text":"Sure. "})",
                                   R"({"type":"token","text":"Let me look."})",
                                   R"({"type":"toolCall","call":{"id":"c","name":"search","arguments":"{}"}})"}));
}

TEST(Emitter, AnEventWithNothingGatheredNeitherSendsTextNorDelaysTheNext) {
    Quiet q;
    // This event carries no text and must not start the spacing; otherwise "x" would have to wait.
    q.emitter->send(cs::events::Phase{"memory"});
    q.emitter->push_text(TextKind::token, "x");
    q.emitter->send(cs::events::Phase{"preparing"});
    EXPECT_EQ(q.sink->texts().size(), 3u);
    EXPECT_TRUE(q.clock->sleeps.empty());  // the first text run never waits
}

TEST(Emitter, AKindChangeFlushesTheOldRunFirstAndNeverMixesKinds) {
    Quiet q;
    q.emitter->push_text(TextKind::token, "t1");
    q.emitter->send(cs::events::Phase{"p"});  // a flush that sent text
    q.clock->advance(4ms);
    q.emitter->push_text(TextKind::token, "t2");
    // The new kind forces "t2" out. It came 4 ms after the last text run, so the emitter sleeps 16
    // - 4 = 12 ms first, which the last check reads back.
    q.emitter->push_text(TextKind::reasoning, "r1");
    q.emitter->push_text(TextKind::reasoning, "r2");
    // An empty piece of the other kind switches back without an empty event.
    q.emitter->push_text(TextKind::token, "");
    q.emitter->stop();
    EXPECT_EQ(q.sink->texts(), (std::vector<std::string>{
                                   R"({"type":"token","text":"t1"})", R"({"type":"phase","phase":"p"})",
                                   R"({"type":"token","text":"t2"})", R"({"type":"reasoning","text":"r1r2"})"}));
    ASSERT_FALSE(q.clock->sleeps.empty());
    EXPECT_EQ(q.clock->sleeps.front(), 12ms);
}

TEST(Emitter, WithoutATickerTheStopSequenceDeliversEverything) {
    Quiet q;
    q.emitter->push_text(TextKind::reasoning, "thinking");
    q.emitter->push_text(TextKind::reasoning, " on");
    EXPECT_EQ(q.sink->texts().size(), 1u);
    // Without a ticker and with no further push, " on" has only stop() to bring it out.
    q.emitter->stop();
    EXPECT_EQ(q.sink->texts(), (std::vector<std::string>{R"({"type":"reasoning","text":"thinking"})",
                                                         R"({"type":"reasoning","text":" on"})"}));
    // A stopped emitter still sends.
    q.emitter->send(cs::events::Phase{"x"});
    EXPECT_EQ(q.sink->texts().size(), 3u);
}

TEST(Emitter, TheTickerFlushesGatheredTextWithoutFurtherEvents) {
    auto sink = std::make_shared<RecordingSink>();
    Threads threads;
    auto emitter = cs::Emitter::start(sink, cs::system_clock(), threads);
    ASSERT_TRUE(emitter->has_ticker());
    emitter->push_text(TextKind::token, "hello");
    EXPECT_TRUE(sink->wait_for("hello", 2s));
    // A false result means that the ticker did not fail. After stop() the emitter no longer has
    // one.
    EXPECT_FALSE(emitter->stop());
    EXPECT_FALSE(emitter->has_ticker());
    EXPECT_EQ(sink->texts(), std::vector<std::string>{R"({"type":"token","text":"hello"})"});
}

// A receiver that takes its time with every other event, as a busy page or
// a preempted thread does, before it notes the event's arrival.
class UnevenSink final : public cs::ChatEventSink {
public:
    explicit UnevenSink(std::shared_ptr<RecordingSink> inner) : inner_(std::move(inner)) {}
    void send(cs::ChatEvent event) override {
        // Sleeps on events 0, 2, 4 and so on, before passing them on, so the recorded time
        // includes the delay. The counter is a plain int and relies on send() not being called by
        // two threads at once.
        if (sent_++ % 2 == 0) std::this_thread::sleep_for(4ms);
        inner_->send(std::move(event));
    }

private:
    std::shared_ptr<RecordingSink> inner_;
    int sent_ = 0;
};

// The spacing holds where the runs arrive, on the emitter's own clock, however
// long the receiver takes with each.
TEST(Emitter, ARealStreamKeepsTextRunsAtLeastSixteenMsApart) {
    // The uneven round catches spacing measured from when a send begins. A run sent at 0 ms but
    // noted at 4 ms, followed by one sent and noted at 16 ms, would be only 12 ms apart.
    for (const bool uneven : {false, true}) {
        auto sink = std::make_shared<RecordingSink>();
        Threads threads;
        cs::SharedSink receiver = sink;
        if (uneven) receiver = std::make_shared<UnevenSink>(sink);
        auto emitter = cs::Emitter::start(receiver, cs::system_clock(), threads);
        std::string all;
        // 200 pieces with at least 0.5 ms between them take 100 ms or more, enough for several
        // runs.
        for (int i = 0; i < 200; ++i) {
            auto piece = fmt::format("{} ", i);
            all += piece;
            emitter->push_text(TextKind::token, piece);
            std::this_thread::sleep_for(500us);
        }
        emitter->stop();
        auto got = sink->received();
        std::string joined;
        for (std::size_t i = 0; i < got.size(); ++i) {
            joined += json::parse(got[i].json)->at("text").get<std::string>();
            if (i > 0) {
                EXPECT_GE(got[i].at - got[i - 1].at, 16ms) << i << (uneven ? " (uneven receiver)" : "");
            }
        }
        // Joined again, the runs must give the pushed text with nothing lost, doubled or out of
        // order.
        EXPECT_EQ(joined, all);
        // With a single run the spacing check above would have compared nothing.
        EXPECT_GT(got.size(), 1u);
    }
}

TEST(Emitter, ATickerFailureIsReportedByTheStopSequence) {
    auto clock = std::make_shared<FakeClock>();
    clock->throw_on_ticker = true;
    auto sink = std::make_shared<RecordingSink>(clock);
    Threads threads;
    auto emitter = cs::Emitter::start(sink, clock, threads);
    emitter->push_text(TextKind::token, "kept");
    // Real time, as the ticker fails on a real thread even though the clock is fake.
    std::this_thread::sleep_for(50ms);  // the ticker's first sleep fails
    // True reports the failure in the ticker. The text still arrives, and only once.
    EXPECT_TRUE(emitter->stop());
    EXPECT_EQ(sink->texts(), std::vector<std::string>{R"({"type":"token","text":"kept"})"});
}

}  // namespace
}  // namespace tolvar::testing
