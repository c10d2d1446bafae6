#include "engine/sse.h"

#include <cmath>
#include <limits>

#include "utf8.h"
#include "json.h"

namespace tolvar::engine::sse {
namespace {

using providers::ProviderError;
using providers::StreamEvent;

std::optional<std::uint64_t> non_negative_integer(const json::Value& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    }
    return std::nullopt;
}

// Members are found by comparing in place: a key text made for the lookup
// (a heap string past 15 bytes) would cost more than the chunk's parse.
const json::Value* member_of(const json::Value& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    for (const auto& [key, value] : object.get_ref<const json::Value::object_t&>())
        if (key == name) return &value;
    return nullptr;
}

std::optional<std::uint32_t> count_of(const json::Value& object, std::string_view name) {
    const json::Value* member = member_of(object, name);
    if (member == nullptr) return std::nullopt;
    const auto value = non_negative_integer(*member);
    if (!value) return std::nullopt;
    // A count past 32 bits is nonsense from the server; keep it at the ceiling
    // rather than wrapping to a small number.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(*value, std::numeric_limits<std::uint32_t>::max()));
}

const std::string* non_empty_string(const json::Value& object, std::string_view name) {
    const json::Value* value = member_of(object, name);
    if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty()) return nullptr;
    return &value->get_ref<const std::string&>();
}

}  // namespace

std::vector<std::string> SseParser::feed(std::string_view bytes) {
    std::vector<std::string> payloads;
    std::string repaired;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::size_t newline = bytes.find('\n', at);
        if (newline == std::string_view::npos) {
            line_.append(bytes.substr(at));
            break;
        }
        // Whole lines are read where they lie; only a line cut by the last
        // feed is put together first.
        std::string_view line = bytes.substr(at, newline - at);
        if (!line_.empty()) {
            line_.append(line);
            line = line_;
        }
        at = newline + 1;
        if (!utf8::is_valid(line)) {
            repaired = utf8::lossy(line);
            line = repaired;
        }
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) {
            if (has_data_) {
                payloads.push_back(std::move(pending_));
                pending_.clear();
                has_data_ = false;
            }
        } else if (line.size() >= 5 && line.starts_with("data:")) {
            std::string_view value = line.substr(5);
            if (value.starts_with(' ')) value.remove_prefix(1);
            if (has_data_) pending_.push_back('\n');
            pending_.append(value);
            has_data_ = true;
        }
        line_.clear();
    }
    return payloads;
}

providers::ProviderResult<bool> ChatStreamDecoder::handle(std::string_view payload, providers::StreamSink& sink) {
    const std::string_view trimmed = utf8::trim(payload);
    if (trimmed == "[DONE]") {
        done_ = true;
        return true;
    }
    auto parsed = json::parse(trimmed);
    if (!parsed) return std::unexpected(ProviderError::Protocol{"chunk is not JSON: " + parsed.error().text()});
    const json::Value& chunk = *parsed;
    if (!chunk.is_object()) return false;

    if (const json::Value* error = member_of(chunk, "error")) {
        std::string detail;
        const json::Value* message = error->is_object() ? member_of(*error, "message") : nullptr;
        if (message != nullptr && message->is_string()) {
            detail = message->get<std::string>();
        } else {
            detail = json::dump(*error);
        }
        return std::unexpected(ProviderError::Protocol{"server error in stream: " + detail});
    }

    const json::Value* choices = member_of(chunk, "choices");
    if (choices != nullptr && choices->is_array() && !choices->empty() && (*choices)[0].is_object()) {
        const json::Value& choice = (*choices)[0];
        const json::Value* delta = member_of(choice, "delta");
        if (delta != nullptr && delta->is_object()) {
            if (const std::string* content = non_empty_string(*delta, "content")) {
                text_ += *content;
                // The parsed chunk is this call's own: its piece is moved on, not copied.
                sink.event(StreamEvent{StreamEvent::Text{std::move(const_cast<std::string&>(*content))}});
            }
            // "reasoning" is a fallback name, read only when the usual one is absent.
            const char* reasoning_name =
                member_of(*delta, "reasoning_content") != nullptr ? "reasoning_content" : "reasoning";
            if (const std::string* reasoning = non_empty_string(*delta, reasoning_name)) {
                reasoning_ += *reasoning;
                sink.event(StreamEvent{StreamEvent::Reasoning{*reasoning}});
            }
            const json::Value* calls = member_of(*delta, "tool_calls");
            if (calls != nullptr && calls->is_array()) {
                for (std::size_t position = 0; position < calls->size(); ++position) {
                    const json::Value& call = (*calls)[position];
                    if (!call.is_object()) continue;
                    std::size_t key = position;
                    if (const json::Value* index = member_of(call, "index")) {
                        if (auto number = non_negative_integer(*index);
                            number && *number <= std::numeric_limits<std::size_t>::max()) {
                            key = static_cast<std::size_t>(*number);
                        }
                    }
                    PartialCall& partial = calls_[key];
                    if (const std::string* id = non_empty_string(call, "id")) partial.id = *id;
                    const json::Value* function = member_of(call, "function");
                    if (function != nullptr && function->is_object()) {
                        const json::Value* name = member_of(*function, "name");
                        if (name != nullptr && name->is_string()) partial.name += name->get_ref<const std::string&>();
                        const json::Value* arguments = member_of(*function, "arguments");
                        if (arguments != nullptr && arguments->is_string()) {
                            partial.arguments += arguments->get_ref<const std::string&>();
                        }
                    }
                }
            }
        }
        const json::Value* finish = member_of(choice, "finish_reason");
        if (finish != nullptr && finish->is_string()) {
            finish_ = providers::FinishReason::from_wire(finish->get_ref<const std::string&>());
        }
    }

    const json::Value* usage = member_of(chunk, "usage");
    if (usage != nullptr && usage->is_object()) {
        if (auto prompt = count_of(*usage, "prompt_tokens")) prompt_tokens_ = prompt;
        if (auto completion = count_of(*usage, "completion_tokens")) completion_tokens_ = completion;
    }

    const json::Value* timings = member_of(chunk, "timings");
    if (timings != nullptr && timings->is_object()) {
        const json::Value* speed = member_of(*timings, "predicted_per_second");
        if (speed != nullptr && speed->is_number()) tps_ = static_cast<float>(speed->get<double>());
        if (!prompt_tokens_) prompt_tokens_ = count_of(*timings, "prompt_n");
        if (!completion_tokens_) completion_tokens_ = count_of(*timings, "predicted_n");
        const json::Value* prompt_ms = member_of(*timings, "prompt_ms");
        if (!prompt_ms_ && prompt_ms != nullptr && prompt_ms->is_number()) prompt_ms_ = prompt_ms->get<double>();
    }
    return false;
}

std::vector<providers::ToolCall> ChatStreamDecoder::tool_calls() const {
    std::vector<providers::ToolCall> calls;
    for (const auto& [key, partial] : calls_) {
        if (partial.name.empty()) continue;
        calls.push_back(providers::ToolCall{
            .id = partial.id.empty() ? "call_" + std::to_string(key) : partial.id,
            .name = partial.name,
            .arguments = partial.arguments,
        });
    }
    return calls;
}

std::optional<providers::Usage> ChatStreamDecoder::usage() const {
    if (!prompt_tokens_ && !completion_tokens_ && !tps_) return std::nullopt;
    providers::Usage usage;
    usage.prompt = prompt_tokens_.value_or(0);
    usage.completion = completion_tokens_.value_or(0);
    usage.tps = tps_.value_or(0);
    if (prompt_ms_ && completion_tokens_ && *completion_tokens_ != 0) {
        const double ms = *prompt_ms_;
        if (std::isnan(ms) || ms <= 0) {
            usage.ttft_ms = 0;
        } else if (ms >= 18446744073709551615.0) {
            usage.ttft_ms = std::numeric_limits<std::uint64_t>::max();
        } else {
            usage.ttft_ms = static_cast<std::uint64_t>(std::round(ms));
        }
    }
    return usage;
}

}  // namespace tolvar::engine::sse
