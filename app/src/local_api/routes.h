// The routes of the local API and the chat-call steps both chat dialects
// share: the ledger row first, the memory block, the ledger finish.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local_api/server.h"
#include "local_api/wire.h"

namespace tolvar::local_api {

struct Call {
    const ServerState& state;
    const ApiKeyView& key;
    Wire& wire;
    std::uint64_t bytes_in = 0;
};

// GET /v1/models and POST /v1/chat/completions.
void serve_models(Call& call);
void serve_chat_completions(Call& call, std::string_view body);
// POST /v1/messages.
void serve_messages(Call& call, std::string_view body);

// The Anthropic error form: {"error":{"message","type"},"type":"error"}.
json::Value error_body(std::string_view type, std::string_view message);
bool send_anthropic_error(Wire& wire, std::uint16_t status, std::string_view type, std::string_view message);

struct ModelCheck {
    ApiError error;
    bool load_failure = false;
};
// The model a request names, by its id or by the shown name only it has (then
// `model` becomes its id), or why it cannot be answered.
std::optional<ModelCheck> check_model(Backend& backend, std::string& model);

// The chat-call steps.
std::string call_detail(const ApiKeyView& key);
// A failed model check is recorded after its answer, with no finish.
void record_failed_check(Call& call);
std::optional<std::string> open_row(Call& call);
void add_memory(Call& call, providers::ChatRequest& request);
void insert_memory_block(std::vector<providers::ChatMessage>& messages, const std::string& block);
void close_row(Call& call, const std::string& row);
// Success clears the load-failure text; a failure other than busy sets it.
void note_outcome(const std::optional<ApiError>& failure);

inline constexpr std::string_view unreadable_body = "The request could not be read: the request body is not valid JSON.";
// Only text reaches the model here: a request with a part of another kind
// (a picture, a sound, a file) is refused in words rather than answered as if
// the model had seen it. The sentence names the part's type.
std::string left_out_part(std::string_view type);
inline constexpr std::string_view streaming_tools =
    "Streaming tool calls are not supported. Ask without streaming.";
inline constexpr std::string_view unrecorded = "Tolvar could not record this call, so it was not answered.";

}  // namespace tolvar::local_api
