// The chat provider "local": streams a request on whatever engine runs now
// (the caller made the wanted model ready through the engine host first).
// It neither loads nor chooses models.
//
// One rule: a system model id never reaches the engine. It goes to the
// system model when the app set one; without one (Linux offers none) it is
// UnknownModel, and the sink hears nothing of it.
#pragma once

#include <chrono>
#include <memory>

#include "engine/client.h"
#include "engine/supervisor.h"
#include "engine/system_model.h"
#include "providers/types.h"

namespace tolvar::providers {

class LocalProvider final : public ChatProvider {
public:
    LocalProvider(std::shared_ptr<engine::EngineSupervisor> supervisor,
                  std::shared_ptr<engine::SystemModel> system_model);

    const ProviderId& provider_id() const override { return id_; }
    ProviderResult<std::vector<OfferedModel>> models() override;
    ProviderResult<StreamOutcome> stream(ChatRequest request, StreamSink& sink, const CancelPair& cancel) override;
    ProviderResult<StreamOutcome> stream_turn(ChatRequest request, TurnExtras extras, StreamSink& sink,
                                              const CancelPair& cancel) override;

private:
    ProviderId id_{"local"};
    std::chrono::milliseconds connect_{2'000};
    std::chrono::milliseconds read_step_{100};
    std::chrono::seconds first_data_{600};
    std::chrono::seconds between_data_{60};
    std::chrono::seconds request_{30};
    std::shared_ptr<engine::EngineSupervisor> supervisor_;
    std::shared_ptr<engine::SystemModel> system_model_;
};

// The provider "local" on one engine a program reached itself (a port and a
// key it was given) rather than through the supervisor.
class ClientProvider final : public ChatProvider {
public:
    explicit ClientProvider(engine::LlamaClient client) : client_(std::move(client)) {}

    const ProviderId& provider_id() const override { return id_; }
    ProviderResult<std::vector<OfferedModel>> models() override { return std::vector<OfferedModel>{}; }
    ProviderResult<StreamOutcome> stream(ChatRequest request, StreamSink& sink, const CancelPair& cancel) override;
    ProviderResult<StreamOutcome> stream_turn(ChatRequest request, TurnExtras extras, StreamSink& sink,
                                              const CancelPair& cancel) override;

private:
    ProviderId id_{"local"};
    engine::LlamaClient client_;
};

}  // namespace tolvar::providers
