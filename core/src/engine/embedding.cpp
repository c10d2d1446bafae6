/*
 * Runs two helper engines beside the chat engine: one turns text into vectors, the other scores
 * passages against a question. Documents and warm-up start an engine when none is up; questions
 * and scoring use just one that is already running and otherwise return nothing, so a chat turn
 * doesn't wait for a model to load. Before each request the engine's pid is noted, and after a
 * failure it is compared with the current one to learn whether the request ended the engine.
 * Questions that did so, or were refused, are remembered in refused_questions and not sent again.
 * Documents and passages get one more try alone.
 */
#include "engine/embedding.h"

#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app_log.h"
#include "memory/records.h"
#include "thread_name.h"

namespace tolvar::engine {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// True when the text itself is the cause, so sending it again would be no use: status 400 or 413,
// or the Protocol error document_vector makes once a text has ended the engine twice. A 500 or a
// failed connection says nothing about the text and gives false.
bool refused_for_content(const providers::ProviderError& error) {
    using PE = providers::ProviderError;
    // The app sends one well-formed text a request, so the engine's request
    // refusals speak of that text; its own failures are 5xx.
    if (error.is<PE::Protocol>()) return error.as<PE::Protocol>().detail == ended_the_engine;
    if (!error.is<PE::Http>()) return false;
    const auto status = error.as<PE::Http>().status;
    return status == 400 || status == 413;
}

namespace companion {

// The client limits here belong to the supervisor. The requests in the rest of the code take
// theirs from client_for, which sets its own values and asks the supervisor only for the request
// limit.
SupervisorOptions supervisor_options() {
    SupervisorOptions options;
    options.log_dir = std::nullopt;
    options.load_limit = 180s;
    options.poll_interval = 100ms;
    options.backoff_start = 1s;
    options.backoff_max = 8s;
    options.stable_after = 60s;
    options.max_restarts = 3;
    options.client_connect = 500ms;
    options.client_read_step = 100ms;
    options.client_first_data = 600s;
    options.client_between_data = 60s;
    options.client_request = 5s;
    return options;
}

bool installed(const fs::path& model) {
    struct stat st {};
    return ::stat(model.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Cuts a vector to vector_width and scales it to length 1, so that a dot product of two results is
// their cosine. {3, 4} has the sum 25 and the root 5 and becomes {0.6, 0.8}. The cut comes first,
// since cutting after scaling would leave the length below 1. A shorter vector is not padded.
std::vector<float> fit_vector(std::vector<float> values) {
    if (values.size() > vector_width) values.resize(vector_width);
    double sum = 0;
    for (float v : values) sum += static_cast<double>(v) * static_cast<double>(v);
    const double root = std::sqrt(sum);
    // An all-zero vector would be divided by 0. The negated test also catches a NaN sum, which is
    // not greater than 0; such vectors go back unscaled.
    if (values.empty() || !(sum > 0) || !std::isfinite(root)) return values;
    for (float& v : values) v = static_cast<float>(static_cast<double>(v) / root);
    return values;
}

namespace {
// What both helper engines share. jinja and reasoning_deepseek don't reach the command line here,
// because to_args skips them once embeddings or reranking is set.
EngineConfig base_config(const fs::path& model, std::uint32_t ctx) {
    EngineConfig config;
    config.model = model;
    config.spec_mode = SpecOff{};
    config.ctx_size = ctx;
    config.parallel = 1;
    config.flash_attn = false;
    config.jinja = true;
    config.reasoning_deepseek = true;
    config.storage_streaming = false;
    config.cache_type_k = CacheKind::f16;
    config.cache_type_v = CacheKind::f16;
    return config;
}
}  // namespace

EngineConfig embedding_config(const fs::path& model) {
    auto config = base_config(model, 2048);
    config.embeddings = true;
    return config;
}

EngineConfig rerank_config(const fs::path& model) {
    // The same rerank_window bounds the runs in rerank_runs; a smaller window here alone would let
    // runs grow past what the engine takes.
    auto config = base_config(model, rerank_window);
    config.reranking = true;
    return config;
}

// Splits the passages into half-open index ranges that cover them all in order. Sizes are counted
// in bytes, so no tokenizer call is needed. With a window of 1000 and pairs of 400, 500 and 300,
// the first two make 900 and stay together, the third would make 1200, and the result is {0, 2}
// and {2, 3}. A pair too big for the window still gets a run of its own and is not dropped.
std::vector<std::pair<std::size_t, std::size_t>> rerank_runs(std::string_view query,
                                                             const std::vector<std::string>& passages) {
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    std::size_t first = 0;
    std::size_t used = 0;
    for (std::size_t i = 0; i < passages.size(); ++i) {
        // The question is counted for each passage, as the engine reads it anew with each one.
        const std::size_t pair = query.size() + passages[i].size() + rerank_pair_room;
        // The engine takes a list whose tokens stay below its window.
        if (i > first && used + pair >= rerank_window) {
            runs.emplace_back(first, i);
            first = i;
            used = 0;
        }
        // Added after a possible reset, so the passage that closed one run is counted in the next.
        used += pair;
    }
    // Closes the last run; with no passages there is none and the list stays empty.
    if (first < passages.size()) runs.emplace_back(first, passages.size());
    return runs;
}

}  // namespace companion

CompanionEngine::CompanionEngine(std::shared_ptr<EngineSupervisor> supervisor_, fs::path model_, std::string id_)
    : model(std::move(model_)), id(std::move(id_)), supervisor(std::move(supervisor_)) {}

CompanionEngine::~CompanionEngine() { stop(); }

// The result is dropped: the destructor calls this too and has no caller to hand a failure to.
void CompanionEngine::stop() { (void)supervisor->stop(); }

// Compares digests, so the questions themselves are not kept in memory. The hash is made before
// the lock is taken, which keeps the locked part short.
bool RefusedQuestions::holds(std::string_view question) const {
    const auto digest = memory::sha256_hex(question);
    std::lock_guard lock(mutex_);
    return digests_.contains(digest);
}

void RefusedQuestions::keep(std::string_view question) {
    auto digest = memory::sha256_hex(question);
    std::lock_guard lock(mutex_);
    digests_.insert(std::move(digest));
}

// Returns the running engine's endpoint, starting the engine first if needed. The first look takes
// no lock, so callers don't queue while the engine is up. The error has two forms: a text when the
// start failed, and an empty optional when the start worked but the engine was gone again before
// its endpoint could be read.
std::expected<EngineEndpoint, std::optional<std::string>> CompanionEngine::ensure_started(const EngineConfig& config) {
    if (auto endpoint = supervisor->endpoint()) return *endpoint;
    std::lock_guard lock(start_lock);
    // Someone else may have started it while this caller waited.
    if (auto endpoint = supervisor->endpoint()) return *endpoint;
    if (auto started = supervisor->start_with(config, false); !started)
        return std::unexpected(std::optional<std::string>(started.error().message()));
    if (auto endpoint = supervisor->endpoint()) return *endpoint;
    return std::unexpected(std::optional<std::string>());
}

LlamaClient CompanionEngine::client_for(EngineEndpoint endpoint) const {
    LlamaClient client(std::move(endpoint));
    client.connect_timeout = 2s;
    client.read_step = 100ms;
    client.first_data_limit = 600s;
    client.between_data_limit = 60s;
    client.request_limit = supervisor->companion_request();
    return client;
}

// Tells whether the request behind this error took the engine down. The caller passes the pid it
// read before sending: 4100 then and 4133 now, or no pid now, means yes; still 4100 means no.
// Without a pid from before there is nothing to compare, and the answer is no.
bool CompanionEngine::ended_on(std::optional<std::uint32_t> engine, const providers::ProviderError& error) const {
    // An answer came from the engine, which is still there; a failure
    // without one may be its end. A stop asked for (the app quitting, the
    // model removed) is no end of the request's making.
    if (!engine || refused_for_content(error) || error.is<providers::ProviderError::Http>()) return false;
    // settled() comes before the pid is read, so the comparison uses what the supervisor has after
    // that call and not a pid from before it.
    const auto state = supervisor->settled();
    return !state.is<EngineState::Stopped>() && supervisor->engine_pid() != engine;
}

std::shared_ptr<EmbeddingEngine> EmbeddingEngine::create(const fs::path& program, fs::path model, std::string model_id,
                                                         SupervisorOptions options) {
    std::shared_ptr<EngineSupervisor> supervisor = EngineSupervisor::with_options(program, std::move(options));
    return std::make_shared<EmbeddingEngine>(std::move(supervisor), std::move(model), std::move(model_id));
}

// One attempt, starting the engine if needed. ended is set only when the request took the engine
// down; a failed start leaves it false, so document_vector doesn't try again.
providers::ProviderResult<std::vector<float>> EmbeddingEngine::embed_once(std::string_view text, bool& ended) {
    ended = false;
    auto endpoint = ensure_started(companion::embedding_config(model));
    if (!endpoint) {
        if (endpoint.error())
            return std::unexpected(providers::ProviderError::Unavailable{
                fmt::format("the embedding model could not start: {}", *endpoint.error())});
        return std::unexpected(
            providers::ProviderError::Unavailable{"the embedding server went away as it started"});
    }
    // Must be read before the request goes out: afterwards it could already be the pid of a
    // restarted engine, and the end would go unseen.
    const auto engine = supervisor->engine_pid();
    // Documents and questions get different prefixes, and the prefix is part of what the model
    // reads, so the same text gives one vector here and another in query_vector.
    auto vector = client_for(std::move(*endpoint)).embed(std::string(document_prefix) + std::string(text));
    if (!vector) {
        ended = ended_on(engine, vector.error());
        return std::unexpected(vector.error());
    }
    return companion::fit_vector(std::move(*vector));
}

// Sends a text at most twice. The second try happens only if the engine ended during the first,
// which may have been chance; other failures go straight back to the caller.
providers::ProviderResult<std::vector<float>> EmbeddingEngine::document_vector(std::string_view text) {
    if (!CompanionEngine::installed())
        return std::unexpected(providers::ProviderError::Unavailable{
            fmt::format("the embedding model {} is not installed", id)});
    bool ended = false;
    auto vector = embed_once(text, ended);
    if (vector || !ended) return vector;
    app_log::write(app_log::Category::Engine,
                   "engine: the embedding engine ended with a text in it; it is sent alone again");
    auto again = embed_once(text, ended);
    // Two ends in a row are put down to the text. The error is replaced by one refused_for_content
    // recognises, so the caller can tell it from a passing failure.
    if (!again && ended) return std::unexpected(providers::ProviderError::Protocol{std::string(ended_the_engine)});
    return again;
}

// Gives nothing when no engine is up, the question was refused before, or the request fails; the
// caller gets no reason. Unlike document_vector it neither starts the engine nor tries again.
std::optional<std::vector<float>> EmbeddingEngine::query_vector(std::string_view text) {
    auto endpoint = supervisor->endpoint();
    if (!endpoint) return std::nullopt;
    if (refused_questions.holds(text)) return std::nullopt;
    const auto engine = supervisor->engine_pid();
    auto vector = client_for(std::move(*endpoint)).embed(std::string(query_prefix) + std::string(text));
    if (!vector) {
        // A question the engine ended on is not sent again either: a turn
        // sent again would end the engine its restart just brought back.
        if (ended_on(engine, vector.error()) || refused_for_content(vector.error())) refused_questions.keep(text);
        return std::nullopt;
    }
    return companion::fit_vector(std::move(*vector));
}

std::shared_ptr<RerankEngine> RerankEngine::create(const fs::path& program, fs::path model, std::string model_id,
                                                   SupervisorOptions options) {
    std::shared_ptr<EngineSupervisor> supervisor = EngineSupervisor::with_options(program, std::move(options));
    return std::make_shared<RerankEngine>(std::move(supervisor), std::move(model), std::move(model_id));
}

// One score for each passage, in the order given. If one run fails, the scores gathered so far are
// thrown away, since a partial list could not be matched to the passages. No passages give an
// empty list, which is a success and not the empty optional.
std::optional<std::vector<float>> RerankEngine::scores(std::string_view query, const std::vector<std::string>& passages) {
    if (passages.empty()) return std::vector<float>{};
    if (!supervisor->endpoint()) return std::nullopt;
    if (refused_questions.holds(query)) return std::nullopt;
    std::vector<float> scores;
    scores.reserve(passages.size());
    for (const auto& [first, end] : companion::rerank_runs(query, passages)) {
        const std::vector<std::string> run(passages.begin() + static_cast<std::ptrdiff_t>(first),
                                           passages.begin() + static_cast<std::ptrdiff_t>(end));
        auto scored = score_run(query, run);
        if (!scored) return std::nullopt;
        scores.insert(scores.end(), scored->begin(), scored->end());
    }
    return scores;
}

// A refusal is tested first, which spares the wait on the supervisor's state that ended_on may
// bring.
bool RerankEngine::failed_on(std::optional<std::uint32_t> engine, const providers::ProviderError& error) const {
    return refused_for_content(error) || ended_on(engine, error);
}

// Scores one run, and on failure finds out what was to blame: first the question alone, then each
// passage alone. Nothing is returned when the cause lies elsewhere, such as a lost connection.
std::optional<std::vector<float>> RerankEngine::score_run(std::string_view query, const std::vector<std::string>& run) {
    auto endpoint = supervisor->endpoint();
    if (!endpoint) return std::nullopt;
    const auto engine = supervisor->engine_pid();
    auto scored = client_for(std::move(*endpoint)).rerank(query, run);
    if (scored && scored->size() == run.size()) return std::move(*scored);
    // An answer with the wrong number of scores can't be paired with the passages and is treated
    // as no answer.
    if (scored || !failed_on(engine, scored.error())) return std::nullopt;
    // failed_on was true, so if this was no refusal, the engine ended.
    const bool ended = !refused_for_content(scored.error());
    // The question alone first, with an empty passage: one the engine ends
    // on or refuses would fail beside every passage, and no passage is to blame.
    auto probe = supervisor->endpoint();
    if (!probe) return std::nullopt;
    const auto probed = supervisor->engine_pid();
    auto question = client_for(std::move(*probe)).rerank(query, {std::string()});
    if (!question) {
        // Kept only when the question itself failed; a timeout with the engine still there must
        // not bar the question from later turns.
        if (failed_on(probed, question.error())) refused_questions.keep(query);
        return std::nullopt;
    }
    // A passage that fails alone keeps this value and so ranks below each finite score, while the
    // others keep theirs. If the second of three fails, the result is {s0, -inf, s2}.
    std::vector<float> scores(run.size(), -std::numeric_limits<float>::infinity());
    // A passage refused alone answers the same again; one the engine ended
    // on may have been in it by chance, so it is sent alone once more.
    if (run.size() == 1 && !ended) {
        app_log::write(app_log::Category::Engine, "engine: the passage order engine refused a passage; it is not sent again");
        return scores;
    }
    app_log::write(app_log::Category::Engine,
                   ended ? "engine: the passage order engine ended with passages in it; each is sent alone again"
                         : "engine: the passage order engine refused a run of passages; each is sent alone again");
    for (std::size_t i = 0; i < run.size(); ++i) {
        // Endpoint and pid are read anew for each passage, because the one before may have ended
        // the engine and a restarted one has another pid.
        auto again = supervisor->endpoint();
        if (!again) return std::nullopt;
        const auto fresh = supervisor->engine_pid();
        auto alone = client_for(std::move(*again)).rerank(query, {run[i]});
        if (alone && alone->size() == 1) {
            scores[i] = alone->front();
        } else if (!alone && failed_on(fresh, alone.error())) {
            app_log::write(app_log::Category::Engine,
                           "engine: a passage ended or was refused by the passage order engine alone; it is not sent again");
        } else {
            // Neither a score nor a failure the passage caused, so marking it as worst would be
            // wrong; the whole run is given up.
            return std::nullopt;
        }
    }
    return scores;
}

providers::ProviderResult<void> RerankEngine::warm() {
    if (!CompanionEngine::installed())
        return std::unexpected(providers::ProviderError::Unavailable{
            fmt::format("the passage order model {} is not installed", id)});
    auto endpoint = ensure_started(companion::rerank_config(model));
    // A start that left no endpoint still counts as warmed: scores say nothing.
    if (!endpoint && endpoint.error())
        return std::unexpected(providers::ProviderError::Unavailable{
            fmt::format("the passage order model could not start: {}", *endpoint.error())});
    return {};
}

// Starts the engine off the caller's thread. The flag goes from false to true in one atomic step,
// so of two callers at once one makes the thread and the other returns.
void RerankEngine::warm_in_background() {
    if (!CompanionEngine::installed() || running()) return;
    bool expected = false;
    if (!warming.compare_exchange_strong(expected, true)) return;
    try {
        // The thread is detached, so it holds its own shared pointer to keep the engine object
        // alive until warm() is done. This needs an object owned by a shared_ptr, as create()
        // makes it.
        std::thread([self = shared_from_this()] {
            thread_name::set_current("tolvar-rerank-warm");
            (void)self->warm();
            // Cleared whether warm() worked or failed, so a later call can try again.
            self->warming.store(false);
        }).detach();
    } catch (const std::system_error&) {
        // No thread, no warm-up: a later call may try again.
        warming.store(false);
        app_log::write(app_log::Category::Engine, "engine: the passage order warm-up thread could not start");
    }
}

}  // namespace tolvar::engine
