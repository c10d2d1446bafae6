// The chat service's tokenizer and summariser for the context builder, over
// the local engine: counts by the engine's /tokenize (characters / 4 when it
// cannot), and the rolling summary asked of the chat model.
//
// Least form: no token-count cache and no hot-slot bookkeeping yet; the
// summariser talks to one engine client directly.
#pragma once

#include <string>

#include "chat/context.h"
#include "engine/client.h"

namespace tolvar::chat::service {

class EngineTokenizer final : public Tokenizer {
public:
    explicit EngineTokenizer(const engine::Tokenize* engine) : engine_(engine) {}
    std::uint64_t count(std::string_view text) const override;

private:
    const engine::Tokenize* engine_;
};

class ProviderSummarizer final : public Summarizer {
public:
    ProviderSummarizer(const engine::LlamaClient& client, std::string model_id)
        : client_(client), model_id_(std::move(model_id)) {}
    Result<std::string> summarise(const std::optional<std::string>& previous, std::span<const Message> turns) override;

private:
    const engine::LlamaClient& client_;
    std::string model_id_;
};

inline constexpr std::string_view summary_instruction =
    "Summarise the conversation below in under 200 words. Keep names, numbers, decisions and open questions. Reply "
    "with the summary only.";

}  // namespace tolvar::chat::service
