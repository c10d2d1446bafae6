// The app's client of one running engine: the request side of the HTTP
// transport (open_request) and LlamaClient, which offers the engine's nine
// endpoints as plain calls.
//
// One rule: every call is one connection with its own time limits, and every
// failure comes back as a ProviderError value; nothing the engine sends (or
// fails to send) can hang a caller past its limits or abort the program.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/http.h"
#include "json.h"
#include "providers/types.h"

namespace tolvar::engine {

using Millis = std::chrono::milliseconds;

// One chat message in the chat-completion wire form (the engine and the
// person's chat servers speak the same one).
nlohmann::json wire_message(const providers::ChatMessage& message);

struct EngineEndpoint {
    std::string api_key;
    std::optional<std::string> socket_path;  // absent: TCP on 127.0.0.1
    std::uint16_t port = 0;
};

// Connects, sends the head (with the key as a bearer token) and the body.
IoResult<EngineConnection> open_request(const EngineEndpoint& endpoint, std::string_view method,
                                        std::string_view path, const std::optional<std::string>& body,
                                        std::chrono::nanoseconds connect_timeout, std::chrono::nanoseconds read_step);

// A silence limit as a number of read steps (at least 1).
std::uint64_t idle_steps(std::chrono::nanoseconds limit, std::chrono::nanoseconds read_step);

struct EngineHealth {
    enum class State : std::uint8_t { ready, loading, other };
    State state = State::other;
    std::uint16_t status = 0;  // other only; 0 when the response had no status
    // Ready only: whether the projector it was given loaded (nothing when it
    // was given none), and why not.
    std::optional<bool> projector_loaded;
    std::string projector_reason;
    // Loaded only: the window positions one picture takes with it, and how
    // many pictures one request may carry within the engine's memory bound
    // (what one may add to its memory against the bound; 0: it did not say).
    std::uint32_t picture_tokens = 0;
    std::uint32_t pictures_in_memory = 0;
    friend bool operator==(const EngineHealth&, const EngineHealth&) = default;
};

// Token counting, as the chat context sees it.
class Tokenize {
public:
    virtual ~Tokenize() = default;
    virtual providers::ProviderResult<std::vector<std::uint32_t>> tokenize(std::string_view text) const = 0;
};

class LlamaClient final : public Tokenize {
public:
    explicit LlamaClient(EngineEndpoint endpoint);

    std::string api_key;
    std::optional<std::string> socket_path;
    std::uint16_t port = 0;
    std::chrono::nanoseconds connect_timeout = std::chrono::seconds(2);
    std::chrono::nanoseconds read_step = Millis(100);
    std::chrono::nanoseconds first_data_limit = std::chrono::seconds(600);
    std::chrono::nanoseconds between_data_limit = std::chrono::seconds(60);
    std::chrono::nanoseconds request_limit = std::chrono::seconds(30);

    // The client the engine host uses for slot save and restore.
    static LlamaClient for_slots(EngineEndpoint endpoint);

    providers::ProviderResult<EngineHealth> health() const;
    providers::ProviderResult<std::vector<std::uint32_t>> tokenize(std::string_view text) const override;
    providers::ProviderResult<std::string> apply_template(
        const std::vector<std::pair<std::string, std::string>>& messages) const;
    providers::ProviderResult<std::vector<float>> embed(std::string_view text) const;
    // The window positions pictures of these sizes (width, height) take with
    // the loaded projector, one for each size in order.
    providers::ProviderResult<std::vector<std::uint32_t>> picture_positions(
        const std::vector<std::pair<std::uint32_t, std::uint32_t>>& sizes) const;
    providers::ProviderResult<std::vector<float>> rerank(std::string_view query,
                                                          const std::vector<std::string>& passages) const;
    providers::ProviderResult<json::Value> save_slot(std::string_view file_name) const;
    providers::ProviderResult<json::Value> restore_slot(std::string_view file_name) const;
    providers::ProviderResult<providers::StreamOutcome> chat_stream(providers::ChatRequest request,
                                                                    providers::StreamSink& sink,
                                                                    const providers::CancelPair& cancel) const;

private:
    EngineEndpoint endpoint() const;
    providers::ProviderResult<json::Value> exchange(std::string_view path, const nlohmann::json& body) const;
};

// The JSON body of a streamed chat completion (members in byte order).
nlohmann::json chat_request_body(const providers::ChatRequest& request);

}  // namespace tolvar::engine
