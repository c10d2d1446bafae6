// Speed measurements of models: the per-gigabyte speed samples (SpeedRate)
// and one model's benchmark result (BenchResult), with their stored JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "json.h"

namespace tolvar::models {

struct SpeedRate {
    std::vector<double> samples;  // oldest first

    // The median of the samples; none when there are none.
    std::optional<double> rate_per_gb() const;
};

json::Value to_json(const SpeedRate& rate);
// Requires "samples"; other members are ignored.
json::Parsed<SpeedRate> read_speed_rate(const json::Value& value);

struct BenchResult {
    float prompt_tps = 0;
    float gen_tps = 0;
    std::uint32_t ttft_ms = 0;
    std::uint32_t prompt_tokens = 0;
    std::uint32_t gen_tokens = 0;
    std::uint64_t measured_at = 0;  // seconds since the Unix epoch
    friend bool operator==(const BenchResult&, const BenchResult&) = default;
};

// Members "promptTps", "genTps", "ttftMs", "promptTokens", "genTokens", "measuredAt".
json::Value to_json(const BenchResult& result);
json::Parsed<BenchResult> read_bench_result(const json::Value& value);

}  // namespace tolvar::models
