/*
 * Answers one question at a time on the local engine. answer() and answer_general() check the
 * configured model, build the user message and pass it to ask(), which takes the single slot, gets
 * a ready engine, counts the prompt's tokens and only then sends the request. The slot is
 * process-wide state under slot_mutex and holds a copy of the running question's stop pair, so
 * cancel_in_flight() can reach it from another thread. A grounded reply is returned only after
 * cited_memory_ids() has matched its citations to the given ids.
 */
#include "inference/answer.h"

#include <limits>
#include <mutex>

#include "engine/host.h"
#include "inference/qualified_model.h"

namespace tolvar::inference {

namespace {

struct Slot {
    std::uint64_t ticket = 0;
    providers::CancelPair stop;
};
std::mutex slot_mutex;
std::optional<Slot> in_flight;
// Raised before use, so the first ticket is 1 and 0 stays free to mark a moved-from guard. Guarded
// by slot_mutex, like in_flight.
std::uint64_t last_ticket = 0;

#if TOLVAR_TEST_HOOKS
std::mutex source_mutex;
std::function<Result<ReadyInference>(const providers::CancelPair&)> ready_source;
#endif

CoreError unavailable(std::string reason) { return errors::InferenceUnavailable{std::move(reason)}; }

Result<ReadyInference> ready_now(const providers::CancelPair& stop) {
#if TOLVAR_TEST_HOOKS
    {
        // Held while the source runs, so set_ready_source() waits for a call in progress and must
        // not be called from inside the source.
        std::lock_guard lock(source_mutex);
        if (ready_source) return ready_source(stop);
    }
#endif
    return ready_inference_engine(stop);
}

std::string trimmed(std::string_view text) {
    auto begin = text.find_first_not_of(" \t\n\r\f\v");
    if (begin == std::string_view::npos) return {};
    auto end = text.find_last_not_of(" \t\n\r\f\v");
    return std::string(text.substr(begin, end - begin + 1));
}

// Steps shared by both answers: one slot, a ready engine, room, one request.
Result<std::optional<std::string>> ask(std::string_view system, const std::string& user) {
    providers::CancelPair stop;
    // Lives until ask() returns, so the slot covers engine start, token count and request, and
    // every early return frees it.
    auto guard = begin_in_flight(stop);
    if (!guard) return std::unexpected(unavailable("another question is already being answered"));
    auto ready = TRY(ready_now(stop));
    const auto tokens = TRY(ready.count_tokens(system, user));
    // An empty optional is a success meaning "prompt too large"; the callers turn it into a fixed
    // text and no request is sent.
    if (tokens > prompt_room(ready.ctx)) return std::optional<std::string>();
    if (stop.is_set()) return std::unexpected(CoreError(errors::Cancelled{}));
    return std::optional<std::string>(TRY(run_answer_request(ready, system, user, stop)));
}

}  // namespace

InFlightGuard::~InFlightGuard() {
    if (ticket_ == 0) return;
    std::lock_guard lock(slot_mutex);
    if (in_flight && in_flight->ticket == ticket_) in_flight.reset();
}

std::optional<InFlightGuard> begin_in_flight(providers::CancelPair stop) {
    std::lock_guard lock(slot_mutex);
    if (in_flight) return std::nullopt;
    in_flight = Slot{++last_ticket, std::move(stop)};
    return InFlightGuard(in_flight->ticket);
}

void cancel_in_flight() {
    std::lock_guard lock(slot_mutex);
    // Only signals the stop. The slot stays taken until the running ask() returns and drops its
    // guard, so a question asked right after a cancel can still be refused.
    if (in_flight) in_flight->stop.own.cancel();
}

std::uint32_t prompt_room(std::uint32_t ctx) {
    // The test keeps the unsigned subtraction from wrapping. A ctx of 2,048 leaves 1,898; 4,096
    // leaves 3,946, exactly the cap; 8,192 leaves 8,042 and is cut to the cap.
    const std::uint32_t room = ctx > answer_tokens ? ctx - answer_tokens : 0;
    return std::min(room, prompt_token_cap);
}

Result<ReadyInference> ready_inference_engine(const providers::CancelPair& stop) {
    auto host = TRY(engine_host());
    // Taken before the engine is looked up and moved into the result, so it spans the caller's
    // whole request; an early return drops it.
    auto hold = host->hold();
    auto engine = host->peek();
    if (!engine) {
        auto made = host->ensure_ready(std::nullopt, nullptr);
        if (!made) return std::unexpected(engine_error_reason(std::move(made).error()));
        engine = std::move(*made);
    }
    // ensure_ready() is not given the stop pair, so a cancel that arrives while the engine starts
    // is noticed here.
    if (stop.is_set()) return std::unexpected(CoreError(errors::Cancelled{}));
    if (!engine->endpoint)
        return std::unexpected(unavailable("the model engine runs inside the app here and has no server to call"));
    tolvar::engine::LlamaClient client(*engine->endpoint);
    ReadyInference ready;
    ready.provider = host->provider();
    // Captures the client by value, because the local one is gone by the time the caller counts.
    ready.count_tokens = [client](std::string_view system, std::string_view user) {
        return count_prompt_tokens(client, system, user);
    };
    ready.model = engine->model;
    ready.ctx = engine->ctx;
    ready.hold = std::move(hold);
    return ready;
}

Result<std::uint32_t> count_prompt_tokens(const tolvar::engine::LlamaClient& client, std::string_view system,
                                          std::string_view user) {
    auto prompt = client.apply_template({{"system", std::string(system)}, {"user", std::string(user)}});
    if (!prompt) return std::unexpected(provider_error_reason(prompt.error()));
    auto tokens = client.tokenize(*prompt);
    if (!tokens) return std::unexpected(provider_error_reason(tokens.error()));
    // Clamped, since a plain cast of a huge count could wrap to a small number and pass the room
    // check in ask().
    return static_cast<std::uint32_t>(
        std::min<std::size_t>(tokens->size(), std::numeric_limits<std::uint32_t>::max()));
}

Result<std::string> run_answer_request(ReadyInference& ready, std::string_view system, std::string_view user,
                                       const providers::CancelPair& stop) {
    providers::ChatRequest request;
    request.model = ready.model;
    request.messages = {providers::ChatMessage::make(providers::Role::system, std::string(system)),
                        providers::ChatMessage::make(providers::Role::user, std::string(user))};
    request.temperature = 0.0f;
    // The same number prompt_room() sets aside, so a prompt that fits leaves space for the full
    // reply.
    request.max_tokens = answer_tokens;
    providers::CollectingSink sink;
    auto outcome = ready.provider->stream(std::move(request), sink, stop);
    if (!outcome) return std::unexpected(provider_error_reason(outcome.error()));
    // A cancelled stream can come back as a success with partial text; this turns it into an error
    // so the fragment is not taken for an answer.
    if (outcome->finish.is<providers::FinishReason::Cancelled>() || stop.is_set())
        return std::unexpected(CoreError(errors::Cancelled{}));
    return trimmed(outcome->text);
}

std::optional<std::vector<std::string>> cited_memory_ids(std::string_view answer, const std::vector<std::string>& ids) {
    std::vector<std::string_view> citations;
    // An unclosed "[" ends the scan. "Tea [a], milk [b][a]" gives a, b, a here and a, b after the
    // loop below.
    for (std::size_t at = 0;;) {
        const auto open = answer.find('[', at);
        if (open == std::string_view::npos) break;
        const auto close = answer.find(']', open + 1);
        if (close == std::string_view::npos) break;
        citations.push_back(answer.substr(open + 1, close - open - 1));
        at = close + 1;
    }
    std::vector<std::string> cited;
    // No citations gives an empty list, not nullopt, and this holds even when there are no ids.
    if (citations.empty()) return cited;
    if (ids.empty()) return std::nullopt;
    for (auto citation : citations) {
        if (std::ranges::find(ids, citation) == ids.end()) return std::nullopt;
        if (std::ranges::find(cited, citation) == cited.end()) cited.emplace_back(citation);
    }
    return cited;
}

Result<LocalAnswer> answer(std::string_view question, const std::vector<std::string>& items) {
    TRY(check_configured_model());
    std::vector<std::string> ids;
    std::string block;
    for (const auto& item : items) {
        const auto tab = item.find('\t');
        const std::string id = tab == std::string::npos ? std::string() : item.substr(0, tab);
        // "mem-003\tLikes tea" becomes "[mem-003] Likes tea"; an item without a tab keeps all its
        // text under an empty id.
        const std::string text = tab == std::string::npos ? item : item.substr(tab + 1);
        if (!ids.empty()) block += "\n";
        block += "[" + id + "] " + text;
        ids.push_back(id);
    }
    const std::string user = "Memory items:\n" + block + "\n\nQuestion: " + std::string(question);
    auto text = TRY(ask(grounded_system_prompt, user));
    if (!text) return LocalAnswer{std::string(prompt_too_large_text), {}};
    auto cited = cited_memory_ids(*text, ids);
    // The refusal sentence the system prompt asks for carries no citation, so it too is replaced
    // by the fixed text.
    if (!cited || cited->empty()) return LocalAnswer{std::string(unsupported_answer_text), {}};
    return LocalAnswer{std::move(*text), std::move(*cited)};
}

Result<LocalAnswer> answer_general(std::string_view question) {
    TRY(check_configured_model());
    auto text = TRY(ask(general_system_prompt, "Question: " + std::string(question)));
    if (!text) return LocalAnswer{std::string(prompt_too_large_text), {}};
    return LocalAnswer{std::move(*text), {}};
}

#if TOLVAR_TEST_HOOKS
namespace test_hooks {
void set_ready_source(std::function<Result<ReadyInference>(const providers::CancelPair&)> source) {
    std::lock_guard lock(source_mutex);
    ready_source = std::move(source);
}
}  // namespace test_hooks
#endif

}  // namespace tolvar::inference
