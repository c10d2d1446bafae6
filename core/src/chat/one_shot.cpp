#include "chat/one_shot.h"

namespace tolvar::chat {

Result<std::string> EngineOneShot::complete(std::string_view system, std::string_view user) {
    providers::ChatRequest request;
    request.messages.push_back(providers::ChatMessage::make(providers::Role::system, std::string(system)));
    request.messages.push_back(providers::ChatMessage::make(providers::Role::user, std::string(user)));
    request.max_tokens = max_tokens_;
    request.reasoning_budget = 0;
    if (!schema_.is_null()) request.response_schema = schema_;
    providers::CollectingSink sink;
    auto outcome = client_.chat_stream(std::move(request), sink, providers::CancelPair{});
    if (!outcome) return std::unexpected(CoreError(errors::EngineFailure{outcome.error().message()}));
    return outcome->text;
}

}  // namespace tolvar::chat
