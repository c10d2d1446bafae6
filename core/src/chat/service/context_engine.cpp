#include "chat/service/context_engine.h"

#include "models/thinking.h"
#include "utf8.h"

namespace tolvar::chat::service {

std::uint64_t EngineTokenizer::count(std::string_view text) const {
    if (engine_)
        if (auto tokens = engine_->tokenize(text)) return tokens->size();
    return (utf8::char_count(text) + 3) / 4;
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
    providers::CollectingSink sink;
    auto outcome = client_.chat_stream(std::move(request), sink, providers::CancelPair{});
    if (!outcome) return std::unexpected(CoreError(errors::SummaryFailed{outcome.error().message()}));
    auto text = utf8::trim(outcome->text);
    if (text.empty()) return std::unexpected(CoreError(errors::SummaryFailed{"the model returned an empty summary"}));
    return std::string(text);
}

}  // namespace tolvar::chat::service
