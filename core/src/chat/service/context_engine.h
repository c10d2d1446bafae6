// The chat service's tokenizer and summariser for the context builder, over
// the local engine: counts by the engine's /tokenize (characters / 4 when it
// cannot), cached per model and text in the service, and the rolling
// summary asked of the reply's own provider and model.
//
// One rule: no service lock is held while the engine works; a reply's
// summary request first marks the hot slot empty, since it replaces what
// the engine holds for the chat.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "chat/context.h"
#include "chat/service/scaffold.h"
#include "engine/client.h"
#include "providers/types.h"

namespace tolvar::chat::service {

class EngineTokenizer final : public Tokenizer {
public:
    explicit EngineTokenizer(const engine::Tokenize* engine) : engine_(engine) {}
    std::uint64_t count(std::string_view text) const override;
    bool has_engine() const { return engine_ != nullptr; }
    // The engine's count, or nothing when it cannot count.
    std::optional<std::uint64_t> engine_count(std::string_view text) const;

private:
    const engine::Tokenize* engine_;
};

// ceil(characters / 4); 0 for an empty text.
std::uint64_t estimate_tokens(std::string_view text);

struct TokenCounts {
    std::mutex mutex;
    std::unordered_map<std::string, std::uint32_t> counts;
};

inline constexpr std::size_t token_cache_limit = 20'001;

class CachedEngineTokenizer final : public Tokenizer {
public:
    CachedEngineTokenizer(std::string model_id, TokenCounts& cache, const engine::Tokenize* engine)
        : model_id_(std::move(model_id)), cache_(cache), engine_(engine) {}
    std::uint64_t count(std::string_view text) const override;
    // model id, FNV-1a 64 of the text in lower-case hex, byte length; NUL between.
    static std::string key(std::string_view model_id, std::string_view text);

private:
    std::string model_id_;
    TokenCounts& cache_;
    EngineTokenizer engine_;
};

// One streamed request of the reply's provider (or of a bare engine client).
using StreamRequest = std::function<providers::ProviderResult<providers::StreamOutcome>(
    providers::ChatRequest, providers::StreamSink&, const StopToken&)>;

class ProviderSummarizer final : public Summarizer {
public:
    // before_request runs first: the reply marks its hot slot empty there.
    ProviderSummarizer(std::string model_id, StreamRequest stream, StopToken stop,
                       std::function<void()> before_request = {})
        : model_id_(std::move(model_id)), stream_(std::move(stream)), stop_(std::move(stop)),
          before_request_(std::move(before_request)) {}
    Result<std::string> summarise(const std::optional<std::string>& previous, std::span<const Message> turns) override;

private:
    std::string model_id_;
    StreamRequest stream_;
    StopToken stop_;
    std::function<void()> before_request_;
};

inline constexpr std::string_view summary_instruction =
    "Summarise the conversation below in under 200 words. Keep names, numbers, decisions and open questions. Reply "
    "with the summary only.";

}  // namespace tolvar::chat::service
