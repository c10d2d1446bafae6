// The speed bench over a scripted provider (every ending a stream can have)
// and once over the real engine program with the tiny chat model; the
// summary's arithmetic; the speed classes of the hardware.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "engine_integration/engine_harness.h"
#include "models/bench.h"
#include "providers/local.h"

namespace tolvar::models::bench {
namespace {

using namespace std::chrono_literals;
using providers::CancelPair;
using providers::ChatRequest;
using providers::FinishReason;
using providers::ProviderError;
using providers::ProviderResult;
using providers::StreamEvent;
using providers::StreamOutcome;
using providers::StreamSink;

// Plays `script` into the sink; `during` runs after the events, before the
// answer, so a test can cancel mid-stream.
class ScriptedProvider final : public providers::ChatProvider {
public:
    std::vector<StreamEvent> events;
    std::chrono::milliseconds pause{0};  // between events
    ProviderResult<StreamOutcome> answer = StreamOutcome{};
    // The hook gets the same pair that the bench handed to stream, so cancelling here reaches the
    // run being measured.
    std::function<void(const CancelPair&)> during;
    // Filled on each call to stream, including those forwarded by stream_turn, so an empty list
    // proves that the provider was not called.
    std::vector<ChatRequest> requests;

    const providers::ProviderId& provider_id() const override { return id_; }
    ProviderResult<std::vector<providers::OfferedModel>> models() override { return std::vector<providers::OfferedModel>{}; }
    ProviderResult<StreamOutcome> stream(ChatRequest request, StreamSink& sink, const CancelPair& cancel) override {
        // The request is recorded before any event goes out, so it can be checked even when the
        // scripted answer is an error.
        requests.push_back(std::move(request));
        for (const auto& e : events) {
            // The pause comes before an event, the first one included, so the time to the first
            // token is at least one pause.
            if (pause.count() > 0) std::this_thread::sleep_for(pause);
            sink.event(e);
        }
        if (during) during(cancel);
        // The answer is copied out and the events stay in place, so a test may change the answer
        // and run the same provider again.
        return answer;
    }
    ProviderResult<StreamOutcome> stream_turn(ChatRequest request, providers::TurnExtras, StreamSink& sink,
                                              const CancelPair& cancel) override {
        // The extras are dropped: a turn plays the same script as a plain stream and is recorded
        // in the same list.
        return stream(std::move(request), sink, cancel);
    }

private:
    providers::ProviderId id_{"scripted"};
};

StreamEvent text(const char* piece) { return StreamEvent{StreamEvent::Text{piece}}; }
StreamEvent thought(const char* piece) { return StreamEvent{StreamEvent::Reasoning{piece}}; }

// Builds a successful ending that carries token counts and a speed. A zero stands for a figure
// that was not reported, so the bench has to work that one out itself.
StreamOutcome with_usage(std::uint32_t prompt, std::uint32_t completion, float tps) {
    StreamOutcome out;
    out.usage = providers::Usage{std::nullopt, std::nullopt, prompt, completion, tps};
    return out;
}

TEST(BenchPassage, OneLineOf1088Bytes) {
    // The length is pinned because the passage is the prompt of each measurement: a longer or
    // shorter one would change the prompt work behind the figures.
    EXPECT_EQ(test_passage.size(), 1088u);
    EXPECT_EQ(test_passage.find('\n'), std::string_view::npos);
    EXPECT_TRUE(test_passage.ends_with("Summarise the text above in three sentences."));
}

TEST(Bench, SendsTheFixedGreedyRequest) {
    ScriptedProvider provider;
    // Four events, of which three carry output. Started brings no token, so the count below is 3,
    // with the reasoning piece counted like text.
    provider.events = {text("a"), thought("b"), StreamEvent{StreamEvent::Started{"x"}}, text("c")};
    // The last two arguments come back further down: 1234 as measured_at and 128 as the request's
    // max_tokens.
    auto result = run_bench_with(provider, "model-a", 1234, 128);
    ASSERT_TRUE(result) << result.error().message();
    // An assertion that ends the test, since the next line indexes the first request and would
    // read past an empty list.
    ASSERT_EQ(provider.requests.size(), 1u);
    const auto& r = provider.requests[0];
    EXPECT_EQ(r.model, "model-a");
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0].content, test_passage);
    EXPECT_EQ(r.messages[0].role, providers::Role::user);
    EXPECT_TRUE(r.messages[0].tool_calls.empty() && r.messages[0].image_parts.empty() && !r.messages[0].tool_call_id);
    // Temperature zero makes the choice of tokens greedy, so that repeated runs do not differ by
    // sampling.
    EXPECT_EQ(r.temperature, 0.0f);
    EXPECT_EQ(r.max_tokens, 128u);
    // The settings are joined with "or", so a single one that is set fails the check.
    EXPECT_FALSE(r.top_p || r.top_k || r.min_p || r.repeat_penalty || r.reasoning_budget || r.reasoning_effort);
    EXPECT_TRUE(r.tools.empty());
    // No usage: three counted events, no prompt figures.
    EXPECT_EQ(result->gen_tokens, 3u);
    EXPECT_EQ(result->prompt_tokens, 0u);
    // With no prompt count there is nothing to divide by the time to the first token, so the speed
    // stays at zero.
    EXPECT_EQ(result->prompt_tps, 0.0f);
    EXPECT_EQ(result->measured_at, 1234u);
}

TEST(Bench, ReportedSpeedWinsAndUsageCountsTokens) {
    ScriptedProvider provider;
    provider.events = {text("a"), text("b")};
    // Gives the run a measurable first-token time. Only a lower bound of 5 ms is checked below,
    // since a sleep may last longer than asked.
    provider.pause = 5ms;
    provider.answer = with_usage(40, 17, 33.5f);
    auto result = run_bench_with(provider, "m", 0, 24);
    ASSERT_TRUE(result);
    // Compared exactly because the reported figure is passed through, not recomputed from the two
    // events and their timing.
    EXPECT_EQ(result->gen_tps, 33.5f);
    // The usage says 17 although two events arrived: one event may hold several tokens, so the
    // reported count is preferred.
    EXPECT_EQ(result->gen_tokens, 17u);
    EXPECT_EQ(result->prompt_tokens, 40u);
    EXPECT_GE(result->ttft_ms, 5u);
    // A usage with no completion count falls back to the events.
    provider.answer = with_usage(40, 0, 0);
    // The same two text events are played again, and with a completion count of zero they are what
    // gets counted.
    EXPECT_EQ(run_bench_with(provider, "m", 0, 24)->gen_tokens, 2u);
}

TEST(Bench, EveryFailureHasItsKind) {
    ScriptedProvider silent;
    // A usage event is not output. The stream ends normally here, yet no token was counted, and
    // that is reported as an error instead of a speed of zero.
    silent.events = {StreamEvent{StreamEvent::Usage{}}};
    auto nothing = run_bench_with(silent, "m", 0, 24);
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().kind(), "model_operation");
    EXPECT_EQ(nothing.error().as<errors::ModelOperation>()->reason,
              "the model wrote nothing, so its speed could not be measured");

    ScriptedProvider broken;
    // One piece arrives before the connection fails. A partial stream does not give a result: the
    // provider's error decides.
    broken.events = {text("a")};
    broken.answer = std::unexpected(ProviderError(ProviderError::Connection{"reset by peer"}));
    auto failed = run_bench_with(broken, "m", 0, 24);
    ASSERT_FALSE(failed);
    ASSERT_TRUE(failed.error().is<errors::EngineFailure>());
    // The expected text is built from the provider error's own message, so a change of wording
    // there does not break this test.
    EXPECT_EQ(failed.error().as<errors::EngineFailure>()->reason,
              "the speed test stopped: " + ProviderError(ProviderError::Connection{"reset by peer"}).message());

    // Cancelled mid-stream, though the stream itself returned normally.
    ScriptedProvider cancelled;
    cancelled.events = {text("a")};
    // The scripted answer stays a success, so the run must look at the token itself after the
    // stream returns to notice this.
    cancelled.during = [](const CancelPair& c) { c.own.cancel(); };
    auto stopped = run_bench_with(cancelled, "m", 0, 24);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind(), "cancelled");

    // A linked flag set before the start: nothing is sent.
    ScriptedProvider unused;
    CancelPair pair;
    // The outer token is optional and has to be created before it can be cancelled. The pair's own
    // token stays unset, so this shows that either one stops the run.
    pair.outer = providers::CancelToken{};
    pair.outer->cancel();
    EXPECT_EQ(run_bench_with_cancel(unused, "m", 0, 24, pair).error().kind(), "cancelled");
    EXPECT_TRUE(unused.requests.empty());

    ScriptedProvider finished_cancelled;
    finished_cancelled.events = {text("a")};
    StreamOutcome out;
    // Here neither token is set: the cancellation is known only from the finish reason inside a
    // successful outcome, and it must still give no measurement.
    out.finish = FinishReason::Cancelled{};
    finished_cancelled.answer = out;
    EXPECT_EQ(run_bench_with(finished_cancelled, "m", 0, 24).error().kind(), "cancelled");
}

TEST(BenchSummary, Arithmetic) {
    // Shortens the cases below to prompt tokens, output tokens, time to the first token and total
    // time, with a reported speed of zero unless one is given.
    auto summary = [](std::uint32_t prompt, std::uint32_t out, std::chrono::nanoseconds first,
                      std::chrono::nanoseconds total, float reported = 0) {
        return summarize(RawTimings{prompt, out, first, total, 7, reported});
    };
    // One token, no reported speed: 1 / max(total, ttft, 1 ms).
    EXPECT_FLOAT_EQ(summary(0, 1, 200ms, 500ms)->gen_tps, 2.0f);
    // Both times are zero, so the 1 ms floor is the divisor: 1 / 0.001 s = 1000. Without the floor
    // this would divide by zero.
    EXPECT_FLOAT_EQ(summary(0, 1, 0ms, 0ms)->gen_tps, 1000.0f);
    // First token at 0 ms: the prompt speed uses 1 ms.
    EXPECT_FLOAT_EQ(summary(50, 3, 0ms, 1s)->prompt_tps, 50'000.0f);
    // Several tokens: (n − 1) over the time after the first.
    const auto several = summary(100, 11, 250ms, 1250ms);
    // 11 tokens leave 10 after the first, made in 1250 − 250 = 1000 ms, which gives 10 a second.
    // The first token is left out because its wait belongs to the prompt.
    EXPECT_FLOAT_EQ(several->gen_tps, 10.0f);
    // 100 prompt tokens over the 250 ms before the first token: 100 / 0.25 = 400.
    EXPECT_FLOAT_EQ(several->prompt_tps, 400.0f);
    EXPECT_EQ(several->ttft_ms, 250u);
    // Negative durations count as zero.
    EXPECT_EQ(summary(0, 2, -5ms, -5ms)->ttft_ms, 0u);
    // The timings alone would give (2 − 1) / 1 s = 1 token a second; the reported 55 replaces
    // that.
    EXPECT_FLOAT_EQ(summary(0, 2, 1s, 2s, 55.0f)->gen_tps, 55.0f);
    // Ten prompt tokens were read but none were written, so the summary is an error even though a
    // prompt speed could be worked out.
    EXPECT_EQ(summary(10, 0, 1s, 2s).error().kind(), "model_operation");
}

TEST(SpeedRate, MedianOfTheSamples) {
    // The samples are out of order, so they have to be sorted before the middle one, 20, is taken.
    // The extra parentheses keep the commas in the braces from splitting the macro's arguments.
    EXPECT_EQ((SpeedRate{{10, 30, 20}}.rate_per_gb()), 20.0);
    // With an even count the two middle samples are averaged: (20 + 30) / 2 = 25.
    EXPECT_EQ((SpeedRate{{10, 20, 30, 40}}.rate_per_gb()), 25.0);
    // No samples give no rate, not a zero that a caller might divide by.
    EXPECT_EQ(SpeedRate{}.rate_per_gb(), std::nullopt);
}

TEST(SpeedClass, FromTheHardware) {
    using hardware::GpuInfo;
    using hardware::GpuVendor;
    // The chip name goes into both the hardware and its GPU, and the GPU reports zero bytes
    // because it shares the machine's memory.
    auto apple = [](const char* chip) {
        hardware::HardwareInfo hw;
        hw.unified_memory = true;
        hw.chip = chip;
        hw.gpu = GpuInfo{chip, 0, 0, 1, GpuVendor::Apple};
        return hw;
    };
    EXPECT_EQ(speed_class(apple("Apple M3 Max")), 1);
    // The tab shows that words are split at any blank, not just at a space.
    EXPECT_EQ(speed_class(apple("Apple M3\tPro")), 1);
    EXPECT_EQ(speed_class(apple("Apple M3")), 0);
    // "Maximal" begins with "Max" but is another word, so a plain substring search would give the
    // wrong class here.
    EXPECT_EQ(speed_class(apple("Apple M3 Maximal")), 0);

    // Integrated graphics elsewhere: the chip's marketing words do not count.
    hardware::HardwareInfo ryzen;
    ryzen.unified_memory = true;
    ryzen.chip = "AMD Ryzen 7 PRO 7840U";
    ryzen.gpu = GpuInfo{"AMD Radeon Graphics", 0, 0, 1, GpuVendor::Amd};
    EXPECT_EQ(speed_class(ryzen), 0);
    // "Ultra" is treated like "PRO" above: the GPU's vendor is not Apple, so the class stays 0.
    ryzen.chip = "Intel(R) Core(TM) Ultra 7 155H";
    EXPECT_EQ(speed_class(ryzen), 0);

    hardware::HardwareInfo pc;
    // Default hardware has no GPU at all and lands in the CPU class, 3.
    EXPECT_EQ(speed_class(pc), 3);
    pc.gpu = GpuInfo{"NVIDIA", 8'000'000'000, 7'000'000'000, 1, GpuVendor::Nvidia};
    EXPECT_EQ(speed_class(pc), 2);
    // A card whose memory is unknown cannot be counted on, so the machine falls back to the class
    // of one without a card.
    pc.gpu->total_bytes = 0;
    EXPECT_EQ(speed_class(pc), 3);
    hardware::HardwareInfo phone;
    // The capitals show that the system name is matched without regard to case.
    phone.os_version = "ANDROID 14 (API 34)";
    EXPECT_EQ(speed_class(phone), 4);
    phone.os_version.reset();
    // With the system name gone, a memory budget is enough by itself to place the machine in class
    // 4.
    phone.memory_budget = 1;
    EXPECT_EQ(speed_class(phone), 4);

    EXPECT_EQ(default_rate_per_gb(0), 50);
    EXPECT_EQ(default_rate_per_gb(1), 120);
    EXPECT_EQ(default_rate_per_gb(2), 200);
    EXPECT_EQ(default_rate_per_gb(3), 25);
    EXPECT_EQ(default_rate_per_gb(4), 25);
    // The limits are checked at their edges: 20 tokens a second is already fast, 19.9 is not, and
    // 7.9 has dropped to slow.
    EXPECT_EQ(speed_label(BenchResult{0, 20}), fit::SpeedClass::fast);
    EXPECT_EQ(speed_label(BenchResult{0, 19.9f}), fit::SpeedClass::usable);
    EXPECT_EQ(speed_label(BenchResult{0, 7.9f}), fit::SpeedClass::slow);
}

// --- Over the real engine --------------------------------------------------------------

TEST(BenchOverEngine, TinyChatModelGivesTokens) {
    // An engine that cannot run fails this test with its reason; the test is not skipped.
    const auto missing = tolvar::testing::engine_missing_reason();
    ASSERT_FALSE(missing) << "the engine cannot run here: " << *missing;
    const auto& models = tolvar::testing::tiny_models();
    ASSERT_TRUE(models) << models.error();
    engine::EngineConfig config;
    config.model = models->chat;
    // Room for the whole prompt: even at one token a byte, 1088 for the passage and 24 for the
    // answer come to 1112, which leaves space for the chat template.
    config.ctx_size = 4096;
    config.threads = 1;
    config.jinja = true;
    auto engine = tolvar::testing::RunningEngine::start(std::move(config), tolvar::testing::EngineTransport::unix_socket);
    ASSERT_TRUE(engine) << engine.error();
    // The bench must wait for this, or loading the model would be counted in the first-token time
    // or the request would be refused.
    auto ready = (*engine)->wait_ready(60s);
    ASSERT_TRUE(ready) << ready.error() << "\n" << (*engine)->log();

    // Declared after the engine, so it is destroyed before the engine whose client it uses.
    providers::ClientProvider provider((*engine)->client());
    auto result = run_bench_with(provider, "tiny", 99, 24);
    ASSERT_TRUE(result) << result.error().message() << "\n" << (*engine)->log();
    // Ranges instead of exact figures, because speed depends on the machine and the model may stop
    // before the limit of 24.
    EXPECT_GT(result->gen_tokens, 0u);
    EXPECT_LE(result->gen_tokens, 24u);
    EXPECT_GT(result->prompt_tokens, 0u);
    EXPECT_GT(result->gen_tps, 0.0f);
    EXPECT_EQ(result->measured_at, 99u);

    // Cancelled before it starts: the engine is not asked.
    CancelPair cancel;
    // This sets the pair's own token, where the scripted test set the outer one.
    cancel.own.cancel();
    EXPECT_EQ(run_bench_with_cancel(provider, "tiny", 0, 24, cancel).error().kind(), "cancelled");
}

}  // namespace
}  // namespace tolvar::models::bench
