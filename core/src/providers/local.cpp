/*
 * Routes chat requests either to the system model or to an engine reached through LlamaClient.
 * LocalProvider asks the supervisor for the current endpoint on each call and builds a fresh
 * client for it, while ClientProvider keeps using the one client it was given. In both,
 * stream_turn drops the extras and ends in stream.
 */
#include "providers/local.h"

#include <fmt/format.h>

#include "engine/client.h"
#include "models/prompt_style.h"

namespace tolvar::providers {
namespace {

std::string state_debug(const engine::EngineState& state) {
    if (state.is<engine::EngineState::Starting>()) return "Starting";
    if (state.is<engine::EngineState::Ready>()) return "Ready";
    if (state.is<engine::EngineState::Failed>()) return "Failed";
    return "Stopped";
}

}  // namespace

LocalProvider::LocalProvider(std::shared_ptr<engine::EngineSupervisor> supervisor,
                             std::shared_ptr<engine::SystemModel> system_model)
    : supervisor_(std::move(supervisor)), system_model_(std::move(system_model)) {}

ProviderResult<std::vector<OfferedModel>> LocalProvider::models() {
    // The local copy keeps ready valid below, even if the supervisor moves to another state
    // meanwhile. An engine that is not ready yields an empty list, not an error.
    auto state = supervisor_->state();
    if (!state.is<engine::EngineState::Ready>()) return std::vector<OfferedModel>{};
    const auto& ready = state.as<engine::EngineState::Ready>();
    return std::vector<OfferedModel>{{ready.model, ready.model, ready.ctx}};
}

ProviderResult<StreamOutcome> LocalProvider::stream(ChatRequest request, StreamSink& sink, const CancelPair& cancel) {
    // Must come before the endpoint lookup: a system model needs no running engine, and its id
    // must not be sent to one.
    if (engine::system_model::is_system_model_id(request.model)) {
        if (system_model_) return system_model_->stream(request, sink, cancel);
        return std::unexpected(ProviderError(ProviderError::UnknownModel{request.model}));
    }
    // Works on this call's own copy of the messages, since request is taken by value.
    models::prompt_style::apply(request.model, request.messages);
    auto endpoint = supervisor_->endpoint();
    if (!endpoint) {
        // The state is read separately from the endpoint, so the text, such as "the engine is not
        // ready (Starting)", may already show a later state.
        return std::unexpected(ProviderError(
            ProviderError::Unavailable{fmt::format("the engine is not ready ({})", state_debug(supervisor_->state()))}));
    }
    engine::LlamaClient client(*endpoint);
    client.connect_timeout = connect_;
    client.read_step = read_step_;
    client.first_data_limit = first_data_;
    client.between_data_limit = between_data_;
    client.request_limit = request_;
    return client.chat_stream(std::move(request), sink, cancel);
}

ProviderResult<StreamOutcome> LocalProvider::stream_turn(ChatRequest request, TurnExtras, StreamSink& sink,
                                                         const CancelPair& cancel) {
    return stream(std::move(request), sink, cancel);
}

ProviderResult<StreamOutcome> ClientProvider::stream(ChatRequest request, StreamSink& sink, const CancelPair& cancel) {
    // Unlike LocalProvider, this applies no prompt style and does not check for system model ids.
    return client_.chat_stream(std::move(request), sink, cancel);
}

ProviderResult<StreamOutcome> ClientProvider::stream_turn(ChatRequest request, TurnExtras, StreamSink& sink,
                                                          const CancelPair& cancel) {
    return stream(std::move(request), sink, cancel);
}

}  // namespace tolvar::providers
