/*
 * Runs chat requests on the app's own engine, one at a time, and words what goes wrong for the
 * caller. chat and stream both go through answer: it waits for answer_lock_, readies the model,
 * then runs the provider named "local" with a Sink that passes text on and records the run's id. A
 * failure becomes a BackendFailure first, and model_unavailable turns that into a status and a
 * text. cancel_inflight reaches waiting requests through a counter and running ones through their
 * tokens. Memory texts are built separately, with a guard kept per thread.
 */
#include "local_api/backend.h"

#include <regex>
#include <thread>

#include <fmt/format.h>

#include "chat/memory_bridge.h"
#include "models/shown_name.h"
#include "utf8.h"

namespace tolvar::local_api {

namespace {

using providers::ProviderError;

// The reader guard of the last memory block built on this connection thread;
// it keeps those memories from being forgotten while the answer uses them.
thread_local std::optional<chat::memory_bridge::MemoryContext> memory_guard;

BackendFailure message(std::string text) { return {BackendFailure::Message{std::move(text)}}; }
BackendFailure model_failure(const std::string& model, std::string reason) {
    return {BackendFailure::Model{model, std::move(reason)}};
}

constexpr std::string_view not_started = "the model could not be started";

// The reason a prompt does not fit, from the figures of the engine's refusal
// ("… (N prompt tokens, M in the context)", "… (N bytes of text, more than M
// tokens can hold)"); without figures, the plain reason.
std::string too_long_reason(const std::string& said) {
    static const std::regex tokens(R"(\((\d+) prompt tokens, (\d+) in the context\))");
    static const std::regex bytes(R"(\((\d+) bytes of text, more than (\d+) tokens can hold\))");
    std::smatch m;
    // From "(9000 prompt tokens, 8192 in the context)" comes "it takes 9000 tokens and the model's
    // context holds 8192; send a shorter request". It has no full stop, as model_unavailable adds
    // one.
    if (std::regex_search(said, m, tokens))
        return fmt::format("it takes {} tokens and the model's context holds {}; send a shorter request", m[1].str(),
                           m[2].str());
    if (std::regex_search(said, m, bytes))
        return fmt::format("its {} bytes of text are more than the model's context of {} tokens can hold; send a "
                           "shorter request",
                           m[1].str(), m[2].str());
    return "the prompt is longer than the model's context; send a shorter request";
}

BackendFailure from_provider(const ProviderError& error, const std::string& model) {
    using P = ProviderError;
    // The text must stay exactly busy_text: is_busy and model_unavailable know this case by
    // comparing it.
    if (error.is<P::Busy>()) return message(std::string(busy_text));
    if (error.is<P::Http>()) {
        // The engine's own refusal of a prompt longer than the context it runs with.
        const auto& http = error.as<P::Http>();
        // The mark is looked for in the raw body, so the refusal is known even if the body does
        // not parse; said then stays empty and too_long_reason gives its plain reason.
        if (http.status == 400 && http.body.find("exceed_context_size_error") != std::string::npos) {
            // Worded here from the engine's figures: its own sentence tells
            // the caller to enlarge a context the caller cannot set.
            auto body = json::parse(http.body);
            std::string said;
            if (body && body->is_object())
                if (auto e = body->find("error"); e != body->end() && e->is_object())
                    if (auto m = e->find("message"); m != e->end() && m->is_string()) said = m->get<std::string>();
            return {BackendFailure::TooLong{too_long_reason(said)}};
        }
        // Other refusals with 400 get their own wording only when their type is one of the two
        // below; the rest falls through to the general message.
        if (http.status == 400)
            if (auto body = json::parse(http.body); body && body->is_object())
                if (auto e = body->find("error"); e != body->end() && e->is_object()) {
                    auto type = e->find("type");
                    // Its refusal of pictures that would take more of its memory
                    // than it allows one request (the type the turn's reader,
                    // chat::service::pictures_memory_error, knows it by):
                    // fewer or smaller ones may pass.
                    if (type != e->end() && *type == "pictures_memory_error")
                        return {BackendFailure::Refused{
                            "the request's pictures need more of the model engine's memory than it allows one request; "
                            "send fewer or smaller pictures"}};
                    // Without a message there is nothing to pass on, so that case falls through as
                    // well.
                    if (type != e->end() && *type == "invalid_request_error")
                        if (auto m = e->find("message"); m != e->end() && m->is_string() && !m->get<std::string>().empty())
                            return {BackendFailure::Refused{m->get<std::string>()}};
                }
        return message("Tolvar stopped answering while the model was working.");
    }
    if (error.is<P::Connection>()) return message("Tolvar lost its connection to the model while answering.");
    if (error.is<P::Protocol>()) return message("The model answered in a way Tolvar could not read.");
    if (error.is<P::UnknownModel>()) return model_failure(model, "is no longer installed here");
    if (error.is<P::Unreachable>()) return message("Tolvar's model engine did not answer.");
    if (error.is<P::KeyRejected>()) return message("Tolvar's own model engine refused the request.");
    if (error.is<P::RateLimited>()) return message("Tolvar's model engine asked for a pause. Try again shortly.");
    if (error.is<P::NothingSent>()) {
        // There is no default: a refusal value without a case leaves the switch and ends at the
        // last line of the function.
        switch (error.as<P::NothingSent>().refusal) {
            case providers::SendRefusal::Blocked:
                return message("Tolvar is set to allow no network sends, so this call was stopped.");
            case providers::SendRefusal::Declined:
                return message("The send Tolvar asked about was not allowed, so the call stopped.");
            case providers::SendRefusal::NoAnswer:
                return message("Nobody answered what Tolvar asked, so the call stopped.");
            case providers::SendRefusal::LedgerUnwritable:
                return message("Tolvar could not record the call, so it made nothing.");
            case providers::SendRefusal::BadAddress:
                return message("The address was not one Tolvar may contact, so the call stopped.");
        }
    }
    return model_failure(model, std::string(not_started));
}

// Lives on answer's stack for one run. on_text_ is a borrowed pointer, null for chat, which takes
// its text from the outcome. id_ and its mutex are shared with the backend, so
// current_completion_id can read the id while the run goes on.
class Sink final : public providers::StreamSink {
public:
    Sink(providers::CancelToken token, std::shared_ptr<std::mutex> id_mutex,
         std::shared_ptr<std::optional<std::string>> id, const TextCallback* on_text)
        : token_(std::move(token)), id_mutex_(std::move(id_mutex)), id_(std::move(id)), on_text_(on_text) {}

    void event(providers::StreamEvent event) override {
        if (auto* started = std::get_if<providers::StreamEvent::Started>(&event.value)) {
            std::lock_guard lock(*id_mutex_);
            *id_ = started->id;
        } else if (auto* text = std::get_if<providers::StreamEvent::Text>(&event.value)) {
            // A false from the callback cancels the run, through a copy of the token that answer
            // made for it.
            if (on_text_ && *on_text_ && !(*on_text_)(text->piece)) token_.cancel();
        }
    }

private:
    providers::CancelToken token_;
    std::shared_ptr<std::mutex> id_mutex_;
    std::shared_ptr<std::optional<std::string>> id_;
    const TextCallback* on_text_;
};

// Drops the ending full stop of a sentence that is put inside another one.
std::string_view without_stop(std::string_view text) {
    // Only one stop goes: "Busy." becomes "Busy", and the sentence around it brings its own.
    if (!text.empty() && text.back() == '.') text.remove_suffix(1);
    return text;
}

}  // namespace

bool is_busy(const BackendFailure& failure) {
    auto* m = std::get_if<BackendFailure::Message>(&failure.value);
    return m && m->text == busy_text;
}

// Refused and TooLong concern the request itself and give 400; the others give 503. Busy goes out
// as it is, while another message is set into a sentence: "No reply." for model m1 gives "Tolvar
// could not load m1: No reply."
ApiError model_unavailable(const BackendFailure& failure, std::string_view requested_model) {
    std::string text;
    if (auto* m = std::get_if<BackendFailure::Message>(&failure.value)) {
        text = m->text == busy_text ? m->text
                                    : fmt::format("Tolvar could not load {}: {}.", requested_model, without_stop(m->text));
    } else if (auto* model = std::get_if<BackendFailure::Model>(&failure.value)) {
        text = fmt::format("Tolvar could not load {}: {}.", model->model, without_stop(model->reason));
    } else if (auto* refused = std::get_if<BackendFailure::Refused>(&failure.value)) {
        return {"invalid_request_error", 400, fmt::format("The request was refused: {}.", without_stop(refused->reason))};
    } else {
        // std::get throws if the failure holds any other kind, so a new kind needs a branch above.
        const auto& long_prompt = std::get<BackendFailure::TooLong>(failure.value);
        return {"invalid_request_error", 400,
                fmt::format("The request is too long for the model's context: {}.", without_stop(long_prompt.reason))};
    }
    return {"model_unavailable", 503, std::move(text)};
}

EngineBackend::EngineBackend(std::shared_ptr<engine::EngineHost> host,
                             std::shared_ptr<providers::ProviderRegistry> providers, db::SharedChatDb store,
                             BackendTiming timing)
    : host_(std::move(host)), providers_(std::move(providers)), store_(std::move(store)), timing_(timing) {}

std::expected<std::vector<providers::OfferedModel>, std::string> EngineBackend::models() {
    std::vector<providers::OfferedModel> offered;
    for (const auto& model : host_->installed()) offered.push_back({model.id, tolvar::models::shown_model_name(host_->installed_models(), model), std::nullopt});
    return offered;
}

std::string EngineBackend::memory_block() { return memory_block_for(""); }

ChatResult EngineBackend::chat(const providers::ChatRequest& request) { return answer(request, nullptr); }

ChatResult EngineBackend::stream(const providers::ChatRequest& request, const TextCallback& on_text) {
    return answer(request, &on_text);
}

ChatResult EngineBackend::answer(const providers::ChatRequest& request, const TextCallback* on_text) {
    const auto start = std::chrono::steady_clock::now();
    // Read before the wait, so that a cancel_inflight in the meantime is seen: with 4 read here
    // and 5 found later, the waiter gives up with the busy text.
    const auto generation = cancel_generation_.load();
    // Polls rather than blocks, so that the wait can end on the limit or on a cancel. The lock is
    // tried first, so a free one is taken even when the limit is 0.
    while (!answer_lock_.try_lock()) {
        if (std::chrono::steady_clock::now() - start >= timing_.wait_limit || cancel_generation_.load() != generation)
            return std::unexpected(message(std::string(busy_text)));
        std::this_thread::sleep_for(timing_.poll);
    }
    // Takes over the lock already held, so that it is let go on every return below.
    std::unique_lock lock(answer_lock_, std::adopt_lock);
    // Catches a cancel that fell between the last look and getting the lock.
    if (cancel_generation_.load() != generation) return std::unexpected(message(std::string(busy_text)));

    // Declared after lock and so destroyed before it: this hold ends before the next request can
    // get in.
    auto hold = host_->hold_engine();
    if (!host_->ensure_ready(request.model, nullptr)) {
        // A model on the disk that cannot be used says why, not that it did not start.
        if (auto unusable = host_->installed_models().why_unusable(request.model))
            return std::unexpected(model_failure(
                request.model, fmt::format("it is on this computer but cannot be used: {}; delete it in Tolvar's Models page, "
                                           "then bring it in again",
                                           unusable->detail)));
        return std::unexpected(model_failure(request.model, std::string(not_started)));
    }

    providers::CancelToken token;
    {
        std::lock_guard guard(inflight_mutex_);
        // From here cancel_inflight can reach the run. Each return below must come after
        // forget_token, or the token would stay in the list.
        inflight_.push_back(token);
    }
    {
        std::lock_guard guard(*current_id_mutex_);
        // Otherwise the id of the run before would be read as this one's until Started arrives.
        current_id_->reset();
    }
    auto forget_token = [&] {
        std::lock_guard guard(inflight_mutex_);
        std::erase_if(inflight_, [&](const providers::CancelToken& t) { return t.flag() == token.flag(); });
    };

    std::optional<providers::SharedProvider> local;
    for (auto& provider : providers_->snapshot())
        if (provider->provider_id().as_str() == "local") local = provider;
    if (!local) {
        forget_token();
        return std::unexpected(model_failure(request.model, std::string(not_started)));
    }
    Sink sink(token, current_id_mutex_, current_id_, on_text);
    // on_text, token and sink are used only during this call, so borrowing the callback by pointer
    // is enough.
    auto outcome = (*local)->stream(request, sink, providers::CancelPair{token, std::nullopt});
    forget_token();
    if (!outcome) return std::unexpected(from_provider(outcome.error(), request.model));
    return std::move(*outcome);
}

std::string EngineBackend::memory_block_for(std::string_view query) {
    // Comes first, so that an early return does not leave the memories of an earlier request
    // guarded.
    memory_guard.reset();
    if (!utf8::is_valid(query) || utf8::trim(query).empty()) return {};
    chat::memory_bridge::MemoryBudget budget{300, 600, 8};
    auto context = store_->with_conn([&](db::Connection& conn) {
        return chat::memory_bridge::memory_block(conn, query, budget, chat::memory_bridge::ProfileMode::on,
                                                 std::nullopt, std::nullopt);
    });
    // A failed lookup gives no memories rather than an error, so the request can go on without
    // them.
    if (!context) return {};
    std::string block;
    // The list holds copies of both parts, so context can be moved into the guard afterwards. Two
    // parts are joined by a blank line; one part alone gets none.
    for (const auto& part : {context->profile_block, context->matched_block}) {
        if (!part || part->empty()) continue;
        if (!block.empty()) block += "\n\n";
        block += *part;
    }
    memory_guard.emplace(std::move(*context));
    return block;
}

// Must run on the thread that built the block: the guard is per thread, and another thread would
// only clear its own.
void EngineBackend::release_memory() { memory_guard.reset(); }

std::optional<std::string> EngineBackend::current_completion_id() {
    std::lock_guard guard(*current_id_mutex_);
    // A copy made under the lock. It has no value until the run has reported its id, and keeps
    // that id after the run until the next one clears it.
    return *current_id_;
}

void EngineBackend::cancel_inflight() {
    // This reaches requests still waiting for the lock, which have no token in the list yet; the
    // loop below reaches those that do.
    cancel_generation_.fetch_add(1);
    std::lock_guard guard(inflight_mutex_);
    for (const auto& token : inflight_) token.cancel();
}

}  // namespace tolvar::local_api
