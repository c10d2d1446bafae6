// CloudProvider: a chat server the person runs, as a chat back-end. A turn
// masks personal data before anything leaves, sends one request through the
// gated transport on a worker, decodes the event stream and puts the masked
// data back into what streams home.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/provider_config.h"
#include "core_error.h"
#include "egress/interfaces.h"
#include "providers/cloud/base_url.h"
#include "providers/cloud/decoder.h"
#include "providers/types.h"

namespace tolvar::providers::cloud {

struct Limits {
    std::chrono::milliseconds transport{15'000};  // handed to the transport with every request
    std::chrono::milliseconds poll{50};           // one wait on the worker's channel
    std::chrono::milliseconds reply{120'000};     // silence allowed before the status
    std::chrono::milliseconds idle{60'000};       // silence allowed after the status
};

enum class TurnKind : std::uint8_t { conversation, key_test, model_list };

struct TurnDescription {
    TurnKind kind = TurnKind::conversation;
    bool carries_profile = false;
};

// The heading the person's profile begins with in a system message.
inline constexpr std::string_view profile_heading = "What you always know about the person (from their saved memories):";

class CloudProvider final : public ChatProvider {
public:
    // The entry as stored (its address judged without a lookup).
    static Result<std::shared_ptr<CloudProvider>> make(tolvar::cloud::CloudProviderConfig entry,
                                                       egress::SharedTransport transport, Limits limits = {});

    const ProviderId& provider_id() const override { return id_; }
    ProviderResult<std::vector<OfferedModel>> models() override;
    ProviderResult<StreamOutcome> stream(ChatRequest request, StreamSink& sink, const CancelPair& cancel) override;
    ProviderResult<StreamOutcome> stream_turn(ChatRequest request, TurnExtras extras, StreamSink& sink,
                                              const CancelPair& cancel) override;

    const std::string& entry_id() const { return entry_id_; }
    const std::string& label() const { return label_; }
    const BaseUrl& base() const { return base_; }
    const std::optional<std::string>& token() const { return token_; }
    const Limits& limits() const { return limits_; }
    const egress::SharedTransport& transport() const { return transport_; }
    bool enabled() const { return enabled_; }

    void set_token(std::optional<std::string> token) { token_ = std::move(token); }

private:
    CloudProvider() = default;

    ProviderId id_;
    std::string entry_id_;
    std::string label_;
    std::vector<std::string> models_;
    bool enabled_ = true;
    BaseUrl base_;
    std::optional<std::string> token_;
    Limits limits_;
    egress::SharedTransport transport_;
};

// The provider of an entry as typed (its address looked up now) with its token.
Result<SharedProvider> build_provider_with_token(const tolvar::cloud::CloudProviderConfig& entry,
                                                 egress::SharedTransport transport, std::optional<std::string> token,
                                                 Limits limits = {});

struct SendOptions {
    TurnDescription description;
    std::shared_ptr<const send_manifest::Manifest> manifest;
    bool profile_agreed = false;
    std::optional<std::string> exact_text;
    std::optional<std::string> thread_id;
    std::uint32_t masked_items = 0;
    bool unmasked = false;
};

// One request: sends it and feeds the answer through the decoder into the
// sink. No finish reason means cancelled. Error bodies come back as sent;
// the caller unmasks them.
ProviderResult<std::optional<FinishReason>> stream_reply(const CloudProvider& provider, const ChatRequest& request,
                                                         const SendOptions& options, StreamSink& sink,
                                                         const CancelPair& cancel, Decoder& decoder);

}  // namespace tolvar::providers::cloud
