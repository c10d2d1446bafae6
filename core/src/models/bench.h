// The speed bench: one fixed request streamed through a chat provider, its
// timings turned into a BenchResult; and the hardware's speed class, whose
// default rate stands in while no speed sample has been measured.
//
// Rule: the same passage on every bench and warm-up self-test, greedy and
// without thinking settings of its own, so results stay comparable; a bench
// that was cancelled, failed or saw no text reports that and never a figure.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core_error.h"
#include "models/fit.h"
#include "models/hardware.h"
#include "models/measurements.h"
#include "providers/types.h"

namespace tolvar::models::bench {

// 1088 bytes, one line, ending with "Summarise the text above in three sentences."
extern const std::string_view test_passage;

// Notes the first text or reasoning event and counts them; ignores the rest.
class TimingSink final : public providers::StreamSink {
public:
    using Clock = std::chrono::steady_clock;
    explicit TimingSink(Clock::time_point start) : start_(start) {}
    void event(providers::StreamEvent event) override;

    Clock::time_point start() const { return start_; }
    std::optional<Clock::time_point> first() const { return first_; }
    std::uint32_t count() const { return count_; }

private:
    Clock::time_point start_;
    std::optional<Clock::time_point> first_;
    std::uint32_t count_ = 0;
};

struct RawTimings {
    std::uint32_t prompt_tokens = 0;
    std::uint32_t output_tokens = 0;
    std::chrono::nanoseconds first_token{0};  // from sending to the first counted event
    std::chrono::nanoseconds total{0};
    std::uint64_t measured_at = 0;
    float reported_tps = 0;  // the engine's own speed; 0 when it gave none
};

// ModelOperation "the model wrote nothing, …" for 0 output tokens.
Result<BenchResult> summarize(const RawTimings& timings);

// Blocks for the whole generation. Cancelled when `cancel` is set before or
// after the stream or the stream ended as cancelled; EngineFailure "the speed
// test stopped: …" on a provider error.
Result<BenchResult> run_bench_with_cancel(providers::ChatProvider& provider, std::string_view model_id,
                                          std::uint64_t measured_at, std::uint32_t max_tokens,
                                          const providers::CancelPair& cancel);
Result<BenchResult> run_bench_with(providers::ChatProvider& provider, std::string_view model_id,
                                   std::uint64_t measured_at, std::uint32_t max_tokens);

// "fast" from 20 tokens per second, "usable" from 8, else "slow".
fit::SpeedClass speed_label(const BenchResult& result);

// 0: unified memory or an Apple GPU; 1: an Apple chip of the larger kinds;
// 2: a GPU of known memory; 3: no GPU or one of unknown memory; 4: a
// per-process memory budget or Android.
std::uint8_t speed_class(const hardware::HardwareInfo& info);
// Tokens per second × GB of model file, for a class: 50, 120, 200, 25, 25.
double default_rate_per_gb(std::uint8_t speed_class);

}  // namespace tolvar::models::bench
