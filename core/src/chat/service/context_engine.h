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
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "chat/context.h"
#include "chat/service/scaffold.h"
#include "engine/client.h"
#include "providers/types.h"

namespace tolvar::chat::service {

class EngineTokenizer final : public Tokenizer {
public:
    explicit EngineTokenizer(const engine::Tokenize* engine) : engine_(engine) {}
    std::uint64_t count(std::string_view text) const override;
    TokenCount measure(std::string_view text) const override;
    bool has_engine() const { return engine_ != nullptr; }
    // The engine's count; for a text it refuses as past its window, the
    // least it can hold (more than that window); nothing when it cannot count.
    std::optional<TokenCount> engine_count(std::string_view text) const;

private:
    const engine::Tokenize* engine_;
};

// ceil(characters / 4); 0 for an empty text.
std::uint64_t estimate_tokens(std::string_view text);

struct TokenCounts {
    std::mutex mutex;
    std::unordered_map<std::string, TokenCount> counts;
};

inline constexpr std::size_t token_cache_limit = 20'001;

class CachedEngineTokenizer final : public Tokenizer {
public:
    CachedEngineTokenizer(std::string model_id, TokenCounts& cache, const engine::Tokenize* engine)
        : model_id_(std::move(model_id)), cache_(cache), engine_(engine) {}
    std::uint64_t count(std::string_view text) const override;
    TokenCount measure(std::string_view text) const override;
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

// The window a summary request keeps for what the text count does not
// see: the chat template's marks around its two messages.
inline constexpr std::uint64_t summary_template_tokens = 48;
// At most this many requests for one summary: beyond them the oldest part
// is cut, so a chat of any length is summarised in bounded time.
inline constexpr std::size_t summary_parts_limit = 8;
// The least room a part of the conversation needs to be worth a request.
inline constexpr std::uint64_t summary_least_room = 64;

// The lines in order, gathered into consecutive parts (lines joined by a
// line feed) whose count by the tokenizer stays within room; a line that
// alone passes room is cut to the start that fits, ending in "…".
std::vector<std::string> parts_within(std::span<const std::string> lines, const Tokenizer& tokenizer,
                                      std::uint64_t room);

// The newest lines that fit room together, in chat order (the oldest part
// cut); the newest alone cut to its start when it passes room.
std::string newest_within(std::span<const std::string> lines, const Tokenizer& tokenizer, std::uint64_t room);

// A summary written in parts, each request within the window by the
// tokenizer's count: the first part with the summary so far (if any), each
// later one with the summary of the parts before it, which is at most one
// answer long. `fixed` is what a request takes besides the summary so far
// and the part; ask(summary so far, part) is one request's answer.
using AskPart = std::function<Result<std::string>(const std::optional<std::string>&, std::string)>;
Result<std::string> summarise_in_parts(std::span<const std::string> lines, const std::optional<std::string>& previous,
                                       const Tokenizer& tokenizer, std::uint64_t window, std::uint64_t fixed,
                                       const AskPart& ask);

// "Summary so far:\n{summary}\n\n" before a part, when there is one.
std::string with_summary_so_far(const std::optional<std::string>& summary, std::string_view part);

class ProviderSummarizer final : public Summarizer {
public:
    // Every request fits the window by the tokenizer's count, the turns
    // summarised in parts where they must be. before_request runs first:
    // the reply marks its hot slot empty there.
    ProviderSummarizer(std::string model_id, StreamRequest stream, StopToken stop, const Tokenizer& tokenizer,
                       std::uint64_t window, std::function<void()> before_request = {})
        : model_id_(std::move(model_id)), stream_(std::move(stream)), stop_(std::move(stop)),
          before_request_(std::move(before_request)), tokenizer_(tokenizer), window_(window) {}
    Result<std::string> summarise(const std::optional<std::string>& previous, std::span<const Message> turns) override;

private:
    Result<std::string> ask(std::string user);

    std::string model_id_;
    StreamRequest stream_;
    StopToken stop_;
    std::function<void()> before_request_;
    const Tokenizer& tokenizer_;
    std::uint64_t window_;
};

inline constexpr std::string_view summary_instruction =
    "Summarise the conversation below in under 200 words. Keep names, numbers, decisions and open questions. Reply "
    "with the summary only.";
inline constexpr std::uint32_t summary_answer_tokens = 400;

}  // namespace tolvar::chat::service
