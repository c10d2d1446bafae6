/*
 * Measures a model's speed by streaming one fixed prompt and timing the events, and sorts hardware
 * into classes with a default rate. run_bench_with_cancel sends the request, lets TimingSink note
 * the first event and the count, and fills RawTimings from the sink and the provider's usage
 * report. summarize then does the arithmetic without touching a clock or provider. speed_class and
 * default_rate_per_gb work from the hardware description alone and share no state with the bench.
 */
#include "models/bench.h"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "models/text.h"
#include "utf8.h"

namespace tolvar::models::bench {
namespace {

using text::lower;

constexpr std::string_view nothing_written = "the model wrote nothing, so its speed could not be measured";

double seconds(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e9; }

std::chrono::nanoseconds not_negative(std::chrono::nanoseconds d) { return std::max(d, std::chrono::nanoseconds(0)); }

// Lower-cased words split at Unicode white space.
std::vector<std::string> words_of(std::string_view raw) {
    // utf8::next walks the text below, so invalid input goes through utf8::lossy first. Runs of
    // white space add no empty words: "Apple  M2 Pro" gives apple, m2, pro.
    const std::string valid = utf8::is_valid(raw) ? std::string(raw) : utf8::lossy(raw);
    const std::string_view text = valid;
    std::vector<std::string> words;
    std::string word;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t begin = at;
        const char32_t c = utf8::next(text, at);
        if (utf8::is_white_space(c)) {
            if (!word.empty()) words.push_back(lower(word));
            word.clear();
        } else {
            word.append(text.substr(begin, at - begin));
        }
    }
    // The last word has no white space after it to push it.
    if (!word.empty()) words.push_back(lower(word));
    return words;
}

}  // namespace

const std::string_view test_passage =
    "The lighthouse stood on a bare rock a mile out from the harbour, and for nearly two hundred years a "
    "keeper climbed its spiral stair each evening to light the great lamp and wind its clockwork. The "
    "first keepers burned whale oil and trimmed the wicks by hand through the long winter nights, writing "
    "the weather in a heavy leather book that still sits in the town museum. Later came paraffin, then a "
    "great glass lens that turned on a bath of mercury and threw its beam twenty miles across the water. "
    "Storms often cut the rock off from the shore for weeks, so the keepers baked their own bread, mended "
    "their own boots and kept a small garden of potatoes and kale in a walled hollow out of the spray. "
    "One keeper raised three children there and taught them to read from the ship lists and the tide "
    "tables. When the light was made automatic the last family rowed ashore on a calm morning in May, and "
    "the whole town came down to the quay to meet them with flags and music. The lamp still turns every "
    "night, but now nobody climbs the stair to tend it. Summarise the text above in three sentences.";

// Only events carrying text or reasoning set the first-token time, so other events cannot shorten
// it. The count is of events, not tokens, and stops at its maximum instead of wrapping to 0.
void TimingSink::event(providers::StreamEvent event) {
    if (!event.is<providers::StreamEvent::Text>() && !event.is<providers::StreamEvent::Reasoning>()) return;
    if (!first_) first_ = Clock::now();
    if (count_ < std::numeric_limits<std::uint32_t>::max()) ++count_;
}

// For 250 prompt tokens, 101 output tokens, the first after 0.5 s and 2.5 s in total, the prompt
// rate is 250 / 0.5 = 500 and the generation rate 100 / 2.0 = 50 tokens per second.
Result<BenchResult> summarize(const RawTimings& t) {
    if (t.output_tokens == 0) return std::unexpected(CoreError(errors::ModelOperation{std::string(nothing_written)}));
    const double ttft = seconds(not_negative(t.first_token));
    const double total = seconds(not_negative(t.total));
    // At least 1 ms, so a first token that arrives at once does not cause a division by zero.
    const double d = std::max(ttft, 0.001);
    BenchResult result;
    result.prompt_tps = t.prompt_tokens == 0 ? 0.0f : static_cast<float>(t.prompt_tokens / d);
    if (t.reported_tps > 0) {
        result.gen_tps = t.reported_tps;
    } else if (t.output_tokens >= 2 && total > ttft) {
        // The first token has already arrived at ttft, so only the remaining ones fall into the
        // time after it.
        result.gen_tps = static_cast<float>((t.output_tokens - 1) / (total - ttft));
    } else {
        // With a single token, or no time after the first, there is no interval to measure, so the
        // whole run counts: 1 token in 0.5 s is 2 tokens per second.
        result.gen_tps = static_cast<float>(t.output_tokens / std::max(total, d));
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(not_negative(t.first_token)).count();
    // Clamped before narrowing, since a longer wait would wrap to a small number.
    result.ttft_ms = static_cast<std::uint32_t>(std::min<long long>(ms, std::numeric_limits<std::uint32_t>::max()));
    result.prompt_tokens = t.prompt_tokens;
    result.gen_tokens = t.output_tokens;
    result.measured_at = t.measured_at;
    return result;
}

Result<BenchResult> run_bench_with_cancel(providers::ChatProvider& provider, std::string_view model_id,
                                          std::uint64_t measured_at, std::uint32_t max_tokens,
                                          const providers::CancelPair& cancel) {
    if (cancel.is_set()) return std::unexpected(CoreError(errors::Cancelled{}));
    providers::ChatRequest request;
    request.model = std::string(model_id);
    request.messages.push_back(providers::ChatMessage::make(providers::Role::user, std::string(test_passage)));
    request.temperature = 0.0f;
    request.max_tokens = max_tokens;

    TimingSink sink(TimingSink::Clock::now());
    auto outcome = provider.stream(std::move(request), sink, cancel);
    // Read as soon as the stream returns, so the checks below add nothing to the total.
    const auto end = TimingSink::Clock::now();
    // Tested before the provider's error, so a stream that fails because it was cancelled is
    // reported as cancelled and not as an engine failure.
    if (cancel.is_set()) return std::unexpected(CoreError(errors::Cancelled{}));
    if (!outcome) {
        return std::unexpected(CoreError(errors::EngineFailure{"the speed test stopped: " + outcome.error().message()}));
    }
    if (outcome->finish.is<providers::FinishReason::Cancelled>()) return std::unexpected(CoreError(errors::Cancelled{}));
    // Without a first event there is no first-token time, even if usage reports tokens. This check
    // also makes the dereference of sink.first() below valid.
    if (!sink.first()) return std::unexpected(CoreError(errors::ModelOperation{std::string(nothing_written)}));

    RawTimings timings;
    if (outcome->usage) {
        timings.prompt_tokens = outcome->usage->prompt;
        timings.reported_tps = outcome->usage->tps;
    }
    // The provider's own token count wins. When it is absent or 0 the event count is used, which
    // is at least 1 here because a first event was seen.
    timings.output_tokens =
        outcome->usage && outcome->usage->completion != 0 ? outcome->usage->completion : sink.count();
    timings.first_token = *sink.first() - sink.start();
    timings.total = end - sink.start();
    timings.measured_at = measured_at;
    return summarize(timings);
}

Result<BenchResult> run_bench_with(providers::ChatProvider& provider, std::string_view model_id,
                                   std::uint64_t measured_at, std::uint32_t max_tokens) {
    return run_bench_with_cancel(provider, model_id, measured_at, max_tokens, providers::CancelPair{});
}

fit::SpeedClass speed_label(const BenchResult& result) {
    if (result.gen_tps >= 20) return fit::SpeedClass::fast;
    if (result.gen_tps >= 8) return fit::SpeedClass::usable;
    return fit::SpeedClass::slow;
}

std::uint8_t speed_class(const hardware::HardwareInfo& info) {
    // This comes first so that a device with a memory budget is class 4 even when it also has
    // unified memory or an Apple GPU.
    if (info.memory_budget || lower(info.os_version.value_or("")).starts_with("android")) return 4;
    const bool apple_gpu = info.gpu && info.gpu->vendor == hardware::GpuVendor::Apple;
    if (info.unified_memory || apple_gpu) {
        // "Pro", "Max" and "Ultra" name the larger Apple chips only; on other
        // machines they are marketing words ("Ryzen 7 PRO", "Core Ultra").
        if (!apple_gpu) return 0;
        // Whole words are compared, so "Apple M3 Max" gives 1 and "Apple M3" gives 0, and a longer
        // word that merely contains "pro" does not match.
        for (const auto& w : words_of(info.chip.value_or("")))
            if (w == "pro" || w == "max" || w == "ultra") return 1;
        return 0;
    }
    if (!info.gpu || info.gpu->total_bytes == 0) return 3;
    return 2;
}

// Dividing the rate by the model file's size in GB gives tokens per second: class 2 with an 8 GB
// file comes to 200 / 8 = 25. Classes 3 and 4 share the default branch with any other number.
double default_rate_per_gb(std::uint8_t speed_class) {
    switch (speed_class) {
        case 0: return 50;
        case 1: return 120;
        case 2: return 200;
        default: return 25;
    }
}

}  // namespace tolvar::models::bench
