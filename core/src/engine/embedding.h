// The embedding and rerank engines: two more engine children, started on
// demand for meaning search, each under its own supervisor (no engine log)
// with one fixed configuration. `Embed` turns texts into vectors of at most
// 256 values of unit length; `Rerank` scores passages against a query.
//
// One rule: only storing a document or a warm-up starts a child, under the
// engine's start lock with a second look; queries and scores never do and
// turn every failure into nothing, so search goes on without them.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/supervisor.h"
#include "providers/types.h"

namespace tolvar::engine {

inline constexpr std::string_view embedding_model_id = "nomic-embed-text-v1.5";
inline constexpr std::string_view rerank_model_id = "bge-reranker-v2-m3";
inline constexpr std::string_view query_prefix = "search_query: ";
inline constexpr std::string_view document_prefix = "search_document: ";
inline constexpr std::size_t vector_width = 256;

// Whether the engine refused a text for its own bytes (past its window, a
// body past its bound, or a text that ended the engine), so the same text
// would be refused again; any other failure (not started, stopped, busy,
// broken) lies outside the text.
bool refused_for_content(const providers::ProviderError& error);

// The failure of a text the engine ended on twice, the second time sent
// alone to a fresh engine.
inline constexpr std::string_view ended_the_engine = "the embedding engine ended while embedding this text";

class Embed {
public:
    virtual ~Embed() = default;
    virtual std::string model_id() const = 0;
    virtual std::optional<std::vector<float>> query_vector(std::string_view text) = 0;
    virtual providers::ProviderResult<std::vector<float>> document_vector(std::string_view text) = 0;
};

class Rerank {
public:
    virtual ~Rerank() = default;
    virtual bool installed() const = 0;
    // The model whose refusals the caller keeps.
    virtual std::string model_id() const = 0;
    // One score a passage; a passage the engine refused in this call, for
    // its own text, scores minus infinity, which no score of the engine is.
    // The engine keeps no refusal: the caller keeps them, and sends a
    // refused passage no more.
    virtual std::optional<std::vector<float>> scores(std::string_view query, const std::vector<std::string>& passages) = 0;
};

namespace companion {

// The engine supervisor's fixed options, without an engine log (the chat
// engine adds its own).
SupervisorOptions supervisor_options();
// A regular file at the path (links followed).
bool installed(const std::filesystem::path& model);
// The first 256 values, scaled to length 1 in 64-bit arithmetic; a vector
// without length stays as it is.
std::vector<float> fit_vector(std::vector<float> values);
EngineConfig embedding_config(const std::filesystem::path& model);
EngineConfig rerank_config(const std::filesystem::path& model);

// The rerank engine's window in tokens: the engine holds a request's pairs of
// the query and a passage to it, each and as a whole.
inline constexpr std::uint32_t rerank_window = 4096;
// The tokens each pair is allowed for what the model sets around its texts.
inline constexpr std::size_t rerank_pair_room = 64;
// The passages in runs of [first, end) that each fit one request's window:
// a token stands for at least a byte, so the bytes of the query beside each
// passage and its room bound its tokens. A passage past that alone is a run
// of its own, for the engine's count to judge.
std::vector<std::pair<std::size_t, std::size_t>> rerank_runs(std::string_view query,
                                                             const std::vector<std::string>& passages);

}  // namespace companion

// The questions an engine refused for their own text or ended on, by
// digest, for the engine's life: each stays refused whichever was asked or
// refused since, as one asked again would fail again or end the engine again.
// Never capped: dropping the oldest would send it again, and only a question
// past the window or one that ends the engine is kept, each as 64 digits.
class RefusedQuestions {
public:
    bool holds(std::string_view question) const;
    void keep(std::string_view question);

private:
    mutable std::mutex mutex_;
    std::set<std::string, std::less<>> digests_;
};

// One engine child with a fixed configuration, started at most once at a time.
class CompanionEngine {
public:
    CompanionEngine(std::shared_ptr<EngineSupervisor> supervisor, std::filesystem::path model, std::string model_id);
    ~CompanionEngine();

    bool installed() const { return companion::installed(model); }
    bool running() const { return supervisor->endpoint().has_value(); }
    // Stops the child (shutdown, erase); a later call may start it again.
    void stop();

    std::filesystem::path model;
    std::string id;  // the model id
    std::shared_ptr<EngineSupervisor> supervisor;
    std::mutex start_lock;

protected:
    // The endpoint after starting the child if it was not running; the
    // error text of a failed start, or none when the start left no endpoint.
    std::expected<EngineEndpoint, std::optional<std::string>> ensure_started(const EngineConfig& config);
    // Each request held to the supervisor's companion_request deadline.
    LlamaClient client_for(EngineEndpoint endpoint) const;
    // Whether the engine that took a request (its process then) is gone
    // since, the request failing with no answer of the engine's own and no
    // stop asked for; the supervisor is first left to notice the end and
    // bring the engine back, so the next request goes to that one.
    bool ended_on(std::optional<std::uint32_t> engine, const providers::ProviderError& error) const;

    RefusedQuestions refused_questions;
};

class EmbeddingEngine final : public CompanionEngine, public Embed {
public:
    static std::shared_ptr<EmbeddingEngine> create(const std::filesystem::path& program, std::filesystem::path model,
                                                   std::string model_id,
                                                   SupervisorOptions options = companion::supervisor_options());
    using CompanionEngine::CompanionEngine;

    std::string model_id() const override { return id; }
    // A question the engine refused for its own text, or ended on, is not
    // sent again: one turn asks for it twice (memory and knowledge), and a
    // turn sent again asks once more.
    std::optional<std::vector<float>> query_vector(std::string_view text) override;
    // A text the engine ends on is sent once more, alone to a fresh engine,
    // and refused only when it ends that one too: a text that happened to be
    // in the engine when something else ended it is not blamed.
    providers::ProviderResult<std::vector<float>> document_vector(std::string_view text) override;

private:
    // One request of the text to a started engine; `ended` says whether the
    // engine that took it is gone since.
    providers::ProviderResult<std::vector<float>> embed_once(std::string_view text, bool& ended);
};

class RerankEngine final : public CompanionEngine, public Rerank, public std::enable_shared_from_this<RerankEngine> {
public:
    static std::shared_ptr<RerankEngine> create(const std::filesystem::path& program, std::filesystem::path model,
                                                std::string model_id,
                                                SupervisorOptions options = companion::supervisor_options());
    using CompanionEngine::CompanionEngine;

    bool installed() const override { return CompanionEngine::installed(); }
    std::string model_id() const override { return id; }
    // A run of passages the engine ends on or refuses is sent again one
    // passage at a time (to the engine brought back); a passage it ends on or
    // refuses alone is refused, and the others are scored. A question the
    // engine ends on or refuses alone blames no passage and is not sent again.
    std::optional<std::vector<float>> scores(std::string_view query, const std::vector<std::string>& passages) override;
    providers::ProviderResult<void> warm();
    // One warm-up thread at a time, only when it would start something.
    void warm_in_background();
    bool warming_now() const { return warming.load(); }

    std::atomic<bool> warming{false};

private:
    // The scores of one run, its passages sent alone again when the run
    // ended the engine or was refused; none when the engine gave no scores
    // for some other cause.
    std::optional<std::vector<float>> score_run(std::string_view query, const std::vector<std::string>& run);
    // Whether the request failed for what it held: the engine ended on it or refused it.
    bool failed_on(std::optional<std::uint32_t> engine, const providers::ProviderError& error) const;
};

}  // namespace tolvar::engine
