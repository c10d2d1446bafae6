#include "chat/service/one_shot.h"

#include <fmt/format.h>

#include "chat/service/turn_files.h"
#include "models/thinking.h"

namespace tolvar::chat::service {

CoreError helper_failure(const providers::ProviderError& error) {
    using PE = providers::ProviderError;
    log_line(fmt::format("the engine did not answer a helper request: {}", error.message()));
    if (auto too_long = length_refusal(error)) return std::move(*too_long);
    if (error.is<PE::Unavailable>()) {
        // The engine not started or not loaded: the one case that is "not ready".
        return CoreError(errors::EngineFailure{error.message()});
    }
    if (error.is<PE::Connection>() || error.is<PE::Unreachable>())
        return CoreError(errors::InferenceUnavailable{"the engine could not be reached; try again in a moment"});
    if (error.is<PE::Busy>())
        return CoreError(errors::InferenceUnavailable{"the engine is busy with another answer; try again in a moment"});
    return CoreError(errors::InferenceUnavailable{"the engine refused the request; try again, or start a new chat"});
}

providers::SharedProvider local_provider(Inner& inner) {
    if (inner.providers)
        for (const auto& provider : inner.providers->snapshot())
            if (provider && provider->provider_id().as_str() == "local") return provider;
    return nullptr;
}

Result<OneShot> OneShot::on_local(Inner& inner, std::string model, json::Value schema, std::uint32_t limit,
                                  StopToken stop) {
    if (auto provider = local_provider(inner))
        return OneShot(inner, std::move(provider), std::move(model), std::move(schema), limit, std::move(stop));
    return std::unexpected(CoreError(errors::ModelUnavailable{}));
}

Result<OneShot> OneShot::on_local_with_helper_token(Inner& inner, std::string model, json::Value schema,
                                                   std::uint32_t limit) {
    StopToken token;
    {
        std::lock_guard lock(inner.helper_token_mutex);
        token = inner.helper_token;
    }
    return on_local(inner, std::move(model), std::move(schema), limit, std::move(token));
}

Result<std::string> OneShot::complete(std::string_view system, std::string_view user) {
    return TRY(answer(system, user)).text;
}

Result<OneShot::Answer> OneShot::answer(std::string_view system, std::string_view user) {
    if (is_stopped(stop_)) return std::unexpected(CoreError(errors::EngineFailure{"cancelled"}));
    providers::ChatRequest request;
    request.model = model_;
    request.messages.push_back(providers::ChatMessage::make(providers::Role::system, std::string(system)));
    request.messages.push_back(providers::ChatMessage::make(providers::Role::user, std::string(user)));
    models::thinking::apply_off(model_, request.messages);
    request.temperature = 0.0F;
    request.max_tokens = limit_;
    request.reasoning_budget = 0;
    request.response_schema = schema_;
    {
        std::lock_guard slot(inner_->slot_lock);
        inner_->clear_hot_slot();
    }
    providers::CollectingSink sink;
    auto outcome = provider_->stream(std::move(request), sink, stop_);
    if (!outcome) return std::unexpected(helper_failure(outcome.error()));
    return Answer{std::move(outcome->text), outcome->finish.is<providers::FinishReason::Length>()};
}

}  // namespace tolvar::chat::service
