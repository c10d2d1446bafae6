#include "models/bench.h"

#include <chrono>
#include <optional>

namespace tolvar::models::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view passage =
    "Summarise this in one sentence: The river rose after three days of rain, and the town moved its market "
    "to the hill until the water went down again.";

// Notes when the first text arrives and counts the pieces.
class TimingSink final : public providers::StreamSink {
public:
    void event(providers::StreamEvent event) override {
        if (event.is<providers::StreamEvent::Text>() || event.is<providers::StreamEvent::Reasoning>()) {
            if (!first) first = Clock::now();
            ++pieces;
        }
    }
    std::optional<Clock::time_point> first;
    std::uint32_t pieces = 0;
};

}  // namespace

providers::ProviderResult<BenchResult> run_bench_with(providers::ChatProvider& provider, std::string_view model_id,
                                                      std::uint64_t measured_at, std::uint32_t max_tokens) {
    providers::ChatRequest request;
    request.model = std::string(model_id);
    request.messages.push_back(providers::ChatMessage::make(providers::Role::user, std::string(passage)));
    request.temperature = 0.0f;
    request.top_k = 1;
    request.max_tokens = max_tokens;
    request.reasoning_budget = 0;
    TimingSink sink;
    const providers::CancelPair cancel{};
    const auto start = Clock::now();
    auto outcome = provider.stream(std::move(request), sink, cancel);
    const auto end = Clock::now();
    if (!outcome) return std::unexpected(outcome.error());

    BenchResult result;
    result.measured_at = measured_at;
    const auto first = sink.first.value_or(end);
    const double ttft_s = std::chrono::duration<double>(first - start).count();
    const double gen_s = std::chrono::duration<double>(end - first).count();
    result.ttft_ms = static_cast<std::uint32_t>(ttft_s * 1000.0);
    if (outcome->usage) {
        result.prompt_tokens = outcome->usage->prompt;
        result.gen_tokens = outcome->usage->completion;
    } else {
        result.gen_tokens = sink.pieces;
    }
    if (result.gen_tokens > 1 && gen_s > 0) result.gen_tps = static_cast<float>((result.gen_tokens - 1) / gen_s);
    if (result.prompt_tokens > 0 && ttft_s > 0) result.prompt_tps = static_cast<float>(result.prompt_tokens / ttft_s);
    return result;
}

}  // namespace tolvar::models::bench
