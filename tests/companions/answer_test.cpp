/*
 * Runs the answer calls against a scripted provider instead of an engine. The fixture proves a
 * small file as the qualified model, then installs a ready source that hands out the provider, a
 * fixed token count and a context size. Tests steer a question through those fields and read back
 * the recorded requests, so they check both what came out and whether anything was sent. The
 * digest, ready source and engine are set through free functions and outlive a test, so each
 * fixture clears them again.
 */
#include "inference/answer.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "inference/qualified_model.h"
#include "support/temp_dir.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using inference::LocalAnswer;

// Answers with a set text; with `wait_for_cancel` it holds the request
// until its stop pair is set, as a slow engine would.
class ScriptedProvider final : public providers::ChatProvider {
public:
    std::string reply;
    bool wait_for_cancel = false;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<providers::ChatRequest> requests;

    const providers::ProviderId& provider_id() const override { return id_; }
    providers::ProviderResult<std::vector<providers::OfferedModel>> models() override { return {}; }
    providers::ProviderResult<providers::StreamOutcome> stream(providers::ChatRequest request, providers::StreamSink&,
                                                               const providers::CancelPair& cancel) override {
        {
            // The lock covers the push alone. If it were held through the cancel loop below, a
            // test waiting on `changed` could not take the mutex back, and would never get to the
            // cancel that ends the loop.
            std::lock_guard lock(mutex);
            requests.push_back(std::move(request));
        }
        changed.notify_all();
        providers::StreamOutcome outcome;
        if (wait_for_cancel) {
            while (!cancel.is_set()) std::this_thread::sleep_for(5ms);
            // A cancel is a finish reason on a successful result, not a provider error; the answer
            // call turns it into errors::Cancelled.
            outcome.finish = providers::FinishReason::Cancelled{};
            return outcome;
        }
        outcome.text = reply;
        return outcome;
    }
    // Drops the extras and forwards, so a request is recorded and held in the same way through
    // either entry point.
    providers::ProviderResult<providers::StreamOutcome> stream_turn(providers::ChatRequest request,
                                                                    providers::TurnExtras, providers::StreamSink& sink,
                                                                    const providers::CancelPair& cancel) override {
        return stream(std::move(request), sink, cancel);
    }
    std::size_t sent() {
        std::lock_guard lock(mutex);
        return requests.size();
    }

private:
    providers::ProviderId id_{"local"};
};

class Answers : public ::testing::Test {
protected:
    void SetUp() override {
        model = dir / "model.gguf";
        write_file(model, "GGUF qualified");
        // The expected digest is taken from the file just written, so it must be set before the
        // reconnect, which checks the model against it. A fatal failure in the reconnect skips the
        // test body, but TearDown still runs.
        inference::test_hooks::set_expected_digest(inference::engine::hash_file(model).value());
        ASSERT_TRUE(inference::reconnect_stored_model(model));
        // The lambda holds `this` and reads the fields when it is called, so a test may change
        // `tokens`, `ctx` or the reply after SetUp.
        inference::test_hooks::set_ready_source([this](const providers::CancelPair&) -> Result<inference::ReadyInference> {
            inference::ReadyInference ready;
            ready.provider = provider;
            ready.count_tokens = [this](std::string_view, std::string_view) -> Result<std::uint32_t> { return tokens; };
            ready.model = "tiny";
            ready.ctx = ctx;
            return ready;
        });
    }
    void TearDown() override {
        // The ready source points into this fixture, so it has to go before the fixture is
        // destroyed.
        inference::test_hooks::set_ready_source(nullptr);
        inference::test_hooks::set_expected_digest(std::nullopt);
        inference::clear_engine();
        inference::engine::forget_digests_under(dir.path());
    }

    TempDir dir;
    fs::path model;
    std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
    std::uint32_t tokens = 40;
    std::uint32_t ctx = 4096;
};

TEST(Citations, OnlyGivenIdsMayBeCited) {
    const std::vector<std::string> ids{"mem-1", "mem-2"};
    using Ids = std::optional<std::vector<std::string>>;
    // Ids come back once each, in order of first appearance. One unknown id voids the whole result
    // (nullopt), even beside a valid one, while a text without a closed bracket pair gives an
    // empty list.
    const std::tuple<std::string, std::vector<std::string>, Ids> cases[] = {
        {"You like tea [mem-1][mem-1]", ids, Ids{{"mem-1"}}},
        {"[mem-2] and [mem-1], then [mem-2]", ids, Ids{{"mem-2", "mem-1"}}},
        {"You like tea [mem-1] [note]", ids, std::nullopt},
        {"No brackets at all", ids, Ids{std::vector<std::string>{}}},
        {"An open [mem-1 never closed", ids, Ids{std::vector<std::string>{}}},
        {"[mem-1]", {}, std::nullopt},
        {"Empty [] id", {""}, Ids{{""}}},
    };
    for (const auto& [text, valid, expected] : cases) EXPECT_EQ(inference::cited_memory_ids(text, valid), expected) << text;
}

TEST(Citations, PromptRoomLeaves150TokensAndNeverPasses3946) {
    // The room is the context less 150, capped at 3946: 2048 gives 1898, while 8192 would give
    // 8042 and is cut. At 150 or below it is 0 and does not wrap around.
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {{4096, 3946}, {2048, 1898}, {8192, 3946},
                                                             {151, 1},     {150, 0},     {100, 0}};
    for (auto [ctx, room] : cases) EXPECT_EQ(inference::prompt_room(ctx), room) << ctx;
}

TEST_F(Answers, AGroundedAnswerCitesItsItemsAndSendsTheFixedPrompt) {
    provider->reply = "  You like tea [mem-1][mem-1]\n";
    // An item splits at its tab into id and text; without a tab the id is empty and the whole
    // string is the text, hence the "[]" line in the prompt. The reply loses its outer whitespace
    // but keeps its repeated marks, while the id list holds mem-1 once.
    auto answered = inference::answer("What do I drink?", {"mem-1\tYou like tea", "no tab here"});
    ASSERT_TRUE(answered) << answered.error().message();
    EXPECT_EQ(*answered, (LocalAnswer{"You like tea [mem-1][mem-1]", {"mem-1"}}));
    ASSERT_EQ(provider->sent(), 1u);
    const auto& request = provider->requests[0];
    EXPECT_EQ(request.model, "tiny");
    EXPECT_EQ(request.temperature, 0.0f);
    // The same 150 tokens that prompt_room leaves free: 3946 + 150 fills a context of 4096.
    EXPECT_EQ(request.max_tokens, 150u);
    EXPECT_FALSE(request.response_schema);
    ASSERT_EQ(request.messages.size(), 2u);
    EXPECT_EQ(request.messages[0].role, providers::Role::system);
    EXPECT_EQ(request.messages[0].content, inference::grounded_system_prompt);
    EXPECT_EQ(request.messages[1].content,
              "Memory items:\n[mem-1] You like tea\n[] no tab here\n\nQuestion: What do I drink?");
}

TEST_F(Answers, UnsupportedAnswersBecomeTheFixedSentence) {
    // The first and last replies cite nothing, and the second cites an id that was not given; both
    // kinds end in the same sentence with no ids.
    for (const char* reply : {"That is not in your memories.", "You like tea [mem-1] [note]", "Tea, surely."}) {
        provider->reply = reply;
        EXPECT_EQ(inference::answer("q", {"mem-1\tYou like tea"}).value(),
                  (LocalAnswer{std::string(inference::unsupported_answer_text), {}}))
            << reply;
    }
    provider->reply = "[mem-1]";
    EXPECT_EQ(inference::answer("q", {}).value().text, inference::unsupported_answer_text);
}

TEST_F(Answers, APromptWithoutRoomIsRefusedWithoutARequest) {
    // A context of 100 has a room of 0, so even one token is too many. The refusal is a normal
    // value with a fixed text, not an error.
    ctx = 100;
    tokens = 1;
    EXPECT_EQ(inference::answer("q", {"mem-1\tx"}).value(), (LocalAnswer{std::string(inference::prompt_too_large_text), {}}));
    ctx = 4096;
    // One token past the room of 3946; the 3946 further down still fits, so the limit is
    // inclusive.
    tokens = 3947;
    EXPECT_EQ(inference::answer_general("q").value().text, inference::prompt_too_large_text);
    EXPECT_EQ(provider->sent(), 0u);
    tokens = 3946;
    provider->reply = " Paris. ";
    EXPECT_EQ(inference::answer_general("Capital of France?").value(), (LocalAnswer{"Paris.", {}}));
    ASSERT_EQ(provider->sent(), 1u);
    EXPECT_EQ(provider->requests[0].messages[0].content, inference::general_system_prompt);
    EXPECT_EQ(provider->requests[0].messages[1].content, "Question: Capital of France?");
}

TEST_F(Answers, OneQuestionAtATimeAndCancelEndsIt) {
    inference::cancel_in_flight();  // nothing running: nothing happens
    provider->wait_for_cancel = true;
    Result<LocalAnswer> first = LocalAnswer{};
    std::thread asker([&] { first = inference::answer("q", {"mem-1\tx"}); });
    {
        // The second question may be asked only once the first has reached the provider. If it got
        // in first, it would be held itself, and this thread would never reach the cancel.
        std::unique_lock lock(provider->mutex);
        ASSERT_TRUE(provider->changed.wait_for(lock, 10s, [&] { return !provider->requests.empty(); }));
    }
    auto second = inference::answer_general("another");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), CoreError(errors::InferenceUnavailable{"another question is already being answered"}));
    inference::cancel_in_flight();
    // `first` is written by the other thread, so it is read only after the join; the provider's
    // plain fields are changed after it too.
    asker.join();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), CoreError(errors::Cancelled{}));

    provider->wait_for_cancel = false;
    provider->reply = "Fine.";
    EXPECT_EQ(inference::answer_general("again").value().text, "Fine.");
}

TEST_F(Answers, AChangedModelFileRefusesBeforeAnythingIsAsked) {
    // The bytes are the same as before, so it is the replaced file, not different content, that
    // must be noticed.
    write_file(dir / "copy", "GGUF qualified");
    fs::rename(dir / "copy", model);
    EXPECT_EQ(inference::answer("q", {}).error(),
              CoreError(errors::InferenceUnavailable{"the model file changed after it was verified"}));
    // The first refusal also dropped the configured model, so the next question gets a different
    // reason.
    EXPECT_EQ(inference::answer_general("q").error(), CoreError(errors::InferenceUnavailable{"no model is configured"}));
    EXPECT_EQ(provider->sent(), 0u);
}

}  // namespace
}  // namespace tolvar::testing
