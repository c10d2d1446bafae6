// chat::OneShot: one non-streamed completion of exactly a system and a user
// text on the local model, thinking off, with the caller's answer schema
// and token limit fixed when the request was prepared.
//
// Least form of the chat service's one-shot request: the interface its
// callers use, and one implementation over an engine client.
#pragma once

#include <string>
#include <string_view>

#include "core_error.h"
#include "engine/client.h"
#include "json.h"

namespace tolvar::chat {

class OneShot {
public:
    virtual ~OneShot() = default;
    // The answer text; any error means "no answer" to the callers.
    virtual Result<std::string> complete(std::string_view system, std::string_view user) = 0;
};

class EngineOneShot final : public OneShot {
public:
    EngineOneShot(const engine::LlamaClient& client, json::Value schema, std::uint32_t max_tokens)
        : client_(client), schema_(std::move(schema)), max_tokens_(max_tokens) {}
    Result<std::string> complete(std::string_view system, std::string_view user) override;

private:
    const engine::LlamaClient& client_;
    json::Value schema_;
    std::uint32_t max_tokens_;
};

}  // namespace tolvar::chat
