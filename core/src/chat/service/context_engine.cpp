#include "chat/service/context_engine.h"

#include <fmt/format.h>

#include "models/thinking.h"
#include "utf8.h"

namespace tolvar::chat::service {

std::uint64_t estimate_tokens(std::string_view text) { return (utf8::char_count(text) + 3) / 4; }

std::optional<std::uint64_t> EngineTokenizer::engine_count(std::string_view text) const {
    if (!engine_) return std::nullopt;
    auto tokens = engine_->tokenize(text);
    if (!tokens) return std::nullopt;
    return tokens->size();
}

std::uint64_t EngineTokenizer::count(std::string_view text) const {
    return engine_count(text).value_or(estimate_tokens(text));
}

std::string CachedEngineTokenizer::key(std::string_view model_id, std::string_view text) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    std::string out(model_id);
    out.push_back('\0');
    out += fmt::format("{:x}", hash);
    out.push_back('\0');
    out += std::to_string(text.size());
    return out;
}

std::uint64_t CachedEngineTokenizer::count(std::string_view text) const {
    if (!engine_.has_engine()) return estimate_tokens(text);
    auto k = key(model_id_, text);
    {
        std::lock_guard lock(cache_.mutex);
        if (auto it = cache_.counts.find(k); it != cache_.counts.end()) return it->second;
    }
    auto counted = engine_.engine_count(text);  // no lock while the engine works
    if (!counted) return estimate_tokens(text);
    std::lock_guard lock(cache_.mutex);
    if (cache_.counts.size() >= token_cache_limit) cache_.counts.clear();
    cache_.counts[k] = static_cast<std::uint32_t>(*counted);
    return *counted;
}

Result<std::string> ProviderSummarizer::summarise(const std::optional<std::string>& previous,
                                                  std::span<const Message> turns) {
    std::string user;
    if (previous) user = "Summary so far:\n" + *previous + "\n\n";
    user += "New messages:\n";
    for (const auto& t : turns) user += std::string(role_text(t.role)) + ": " + t.content + "\n";
    providers::ChatRequest request;
    request.model = model_id_;
    request.messages.push_back(providers::ChatMessage::make(providers::Role::system, std::string(summary_instruction)));
    request.messages.push_back(providers::ChatMessage::make(providers::Role::user, std::move(user)));
    request.temperature = 0.2f;
    request.max_tokens = 400;
    models::thinking::apply_off(model_id_, request.messages);
    if (before_request_) before_request_();
    providers::CollectingSink sink;
    auto outcome = stream_(std::move(request), sink, stop_);
    if (!outcome) return std::unexpected(CoreError(errors::SummaryFailed{outcome.error().message()}));
    auto text = utf8::trim(outcome->text);
    if (text.empty()) return std::unexpected(CoreError(errors::SummaryFailed{"the model returned an empty summary"}));
    return std::string(text);
}

}  // namespace tolvar::chat::service
