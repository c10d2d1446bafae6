/*
 * Computes a median speed from the kept samples and turns both measurement records into JSON and
 * back. The readers check each member in turn and return the first error they meet, so a caller
 * gets either a complete record or an error. What to_json writes uses the same member names the
 * readers require.
 */
#include "models/measurements.h"

#include <algorithm>

namespace tolvar::models {

std::optional<double> SpeedRate::rate_per_gb() const {
    if (samples.empty()) return std::nullopt;
    // Sorts a copy, because the member keeps its samples in order of age.
    auto sorted = samples;
    std::sort(sorted.begin(), sorted.end());
    auto mid = sorted.size() / 2;
    if (sorted.size() % 2 == 1) return sorted[mid];
    // An even count has two middle values: 4, 1, 3, 2 sorts to 1, 2, 3, 4, mid is 2, and the
    // answer is (2 + 3) / 2 = 2.5.
    return (sorted[mid - 1] + sorted[mid]) / 2.0;
}

json::Value to_json(const SpeedRate& rate) {
    json::Value samples = json::Value::array();
    for (double s : rate.samples) samples.push_back(s);
    json::Value out = json::Value::object();
    out["samples"] = samples;
    return out;
}

json::Parsed<SpeedRate> read_speed_rate(const json::Value& value) {
    auto record = json::RecordReader::open(value, "SpeedRate");
    if (!record) return std::unexpected(record.error());
    // One unreadable item fails the whole list instead of being skipped. An empty array is
    // accepted and later gives no rate.
    auto samples = record->required("samples", [](const json::Value& v) -> json::Parsed<std::vector<double>> {
        if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
        std::vector<double> out;
        for (const auto& item : v) {
            auto d = json::read_f64(item);
            if (!d) return std::unexpected(d.error());
            out.push_back(*d);
        }
        return out;
    });
    if (!samples) return std::unexpected(samples.error());
    return SpeedRate{std::move(*samples)};
}

json::Value to_json(const BenchResult& r) {
    json::Value out = json::Value::object();
    out["promptTps"] = json::f32_json(r.prompt_tps);
    out["genTps"] = json::f32_json(r.gen_tps);
    out["ttftMs"] = r.ttft_ms;
    out["promptTokens"] = r.prompt_tokens;
    out["genTokens"] = r.gen_tokens;
    out["measuredAt"] = r.measured_at;
    return out;
}

json::Parsed<BenchResult> read_bench_result(const json::Value& value) {
    auto record = json::RecordReader::open(value, "BenchResult");
    if (!record) return std::unexpected(record.error());
    // These bounds are what let the values be narrowed to 32 bits below without loss.
    auto u32 = [](const json::Value& v) { return json::read_integer(v, 0, UINT32_MAX, "u32"); };
    BenchResult r;
    auto prompt_tps = record->required("promptTps", json::read_f32);
    if (!prompt_tps) return std::unexpected(prompt_tps.error());
    auto gen_tps = record->required("genTps", json::read_f32);
    if (!gen_tps) return std::unexpected(gen_tps.error());
    auto ttft = record->required("ttftMs", u32);
    if (!ttft) return std::unexpected(ttft.error());
    auto prompt_tokens = record->required("promptTokens", u32);
    if (!prompt_tokens) return std::unexpected(prompt_tokens.error());
    auto gen_tokens = record->required("genTokens", u32);
    if (!gen_tokens) return std::unexpected(gen_tokens.error());
    auto measured = record->required("measuredAt", json::read_u64);
    if (!measured) return std::unexpected(measured.error());
    // The record is filled only once all the members have been read.
    r.prompt_tps = *prompt_tps;
    r.gen_tps = *gen_tps;
    r.ttft_ms = static_cast<std::uint32_t>(*ttft);
    r.prompt_tokens = static_cast<std::uint32_t>(*prompt_tokens);
    r.gen_tokens = static_cast<std::uint32_t>(*gen_tokens);
    r.measured_at = *measured;
    return r;
}

}  // namespace tolvar::models
