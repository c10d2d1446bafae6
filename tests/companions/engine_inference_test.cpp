// Extraction and answers on the real engine with the tiny chat model as the
// qualified model.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "companion_rig.h"
#include "engine/chat_priority.h"
#include "inference/answer.h"
#include "inference/extraction.h"
#include "inference/json_prefix.h"
#include "inference/qualified_model.h"

namespace tolvar::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(EngineInference, ExtractionReadsTheGrammarMadeReplyWithinItsBudget) {
    QualifiedRig rig;
    const std::string document = "I moved to Lisbon in 2021. My sister Ana works at the harbour.";
    const auto start = Clock::now();
    auto out = inference::extract(document);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_LT(Clock::now() - start, inference::extraction_budget);
    ASSERT_TRUE(rig.host->loaded_id().has_value());

    // The same request by hand: the schema makes the reply JSON objects in an
    // array (possibly cut off by the token limit), never prose.
    auto engine = rig.host->peek().value();
    std::string reply;
    auto runner = inference::engine_extraction_runner(rig.host->provider(), engine.model,
                                                      std::min<std::uint32_t>(engine.ctx / 2, 2048), {});
    auto again = inference::extract_with(document, [&](std::string_view system, std::string_view user) {
        auto text = runner(system, user);
        if (text) reply = *text;
        return text;
    });
    ASSERT_TRUE(again) << again.error().message();
    ASSERT_TRUE(reply.starts_with("[")) << reply;
    const auto read = inference::json_prefix::read_value(reply, 0);
    EXPECT_FALSE(std::holds_alternative<inference::json_prefix::Invalid>(read)) << reply;
    // Every item was read as an item: kept, or counted once (a cut-off tail adds one).
    std::size_t objects = 0;
    if (auto* complete = std::get_if<inference::json_prefix::Complete>(&read)) objects = complete->value.size();
    if (objects > 0) {
        EXPECT_EQ(again->candidates.size() + again->discarded_count, objects) << reply;
    }
}

TEST(EngineInference, AChatTurnMidRunMakesExtractionYieldAndRunAgain) {
    QualifiedRig rig;
    ASSERT_TRUE(rig.host->ensure_ready(std::nullopt, nullptr));
    auto board = engine::chat_priority::Board::shared();
    Result<inference::ExtractionOutput> out = inference::ExtractionOutput{};
    std::atomic<bool> done{false};
    std::thread extractor([&] {
        std::string long_document;
        for (int i = 0; i < 40; ++i) long_document += "Line " + std::to_string(i) + ": I keep bees in the garden. ";
        out = inference::extract(long_document);
        done.store(true);
    });
    std::this_thread::sleep_for(300ms);
    ASSERT_FALSE(done.load()) << "the extraction ended before the chat turn could begin";
    Clock::time_point turn_end;
    {
        auto turn = board->chat_turn();  // a reply begins: the running part is asked to yield
        std::this_thread::sleep_for(500ms);
        EXPECT_FALSE(done.load()) << "the extraction went on during the chat turn";
        turn_end = Clock::now();
    }
    extractor.join();
    // It yielded, waited for the turn and ran again: a result, not Cancelled.
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_GE(Clock::now(), turn_end);
}

TEST(EngineInference, AnswersRefuseWithoutRoomOneAtATimeAndCancel) {
    {
        QualifiedRig small(256);
        // The grounded prompt alone needs more than 256 − 150 tokens.
        auto refused = inference::answer("What do I drink?", {"mem-1\tYou like tea"});
        ASSERT_TRUE(refused) << refused.error().message();
        EXPECT_EQ(refused->text, inference::prompt_too_large_text);
    }
    QualifiedRig rig;
    ASSERT_TRUE(rig.host->ensure_ready(std::nullopt, nullptr));
    {
        // While a question holds the slot, another is refused and a cancel
        // reaches the holder's stop.
        providers::CancelPair held;
        auto guard = inference::begin_in_flight(held);
        ASSERT_TRUE(guard);
        auto second = inference::answer_general("Another question?");
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), CoreError(errors::InferenceUnavailable{"another question is already being answered"}));
        EXPECT_FALSE(held.is_set());
        inference::cancel_in_flight();
        EXPECT_TRUE(held.is_set());
    }
    Result<inference::LocalAnswer> first = inference::LocalAnswer{};
    std::thread asker([&] { first = inference::answer_general("Tell me a very long story about the sea."); });
    std::this_thread::sleep_for(150ms);  // the first is counting or writing by now
    inference::cancel_in_flight();
    asker.join();
    // Cancelled mid-answer, or finished before the cancel landed.
    if (!first) {
        EXPECT_EQ(first.error(), CoreError(errors::Cancelled{}));
    }
    // The slot is free again.
    EXPECT_TRUE(inference::answer_general("Hello?"));
}

}  // namespace
}  // namespace tolvar::testing
