/*
 * Brings a model to the point where a first message need not wait for the load, and tells
 * listeners how far it has got. Warmer::warm claims the model in warming_, readies the engine
 * through the host, may take a speed sample, then streams a one-token request whose output is
 * thrown away. Each return after the claim emits a final event first and then drops the claim.
 * System models bypass all this: their backend's availability is turned straight into an event.
 * WarmBoard keeps the latest event as well as passing it on.
 */
#include "engine/warm.h"

#include <chrono>
#include <cmath>

#include "chat/prompt.h"
#include "models/bench.h"
#include "models/hardware.h"
#include "models/thinking.h"
#include "settings/store.h"

namespace tolvar::engine {

using system_model::is_system_model_id;

namespace {

// Swallows the streamed events: a warm-up wants the engine's work on the prompt, not the reply.
class Discard final : public providers::StreamSink {
public:
    void event(providers::StreamEvent) override {}
};

}  // namespace

json::Value WarmEvent::to_json() const {
    json::Value out = json::Value::object();
    out["model"] = model;
    out["phase"] = phase == WarmPhase::loading ? "loading" : phase == WarmPhase::ready ? "ready" : "failed";
    // The key is present on every failed event, even when no reason was set, and absent in the
    // other phases.
    if (phase == WarmPhase::failed) out["reason"] = reason.value_or("");
    return out;
}

std::string_view text(WarmOutcome outcome) {
    switch (outcome) {
        case WarmOutcome::warmed: return "warmed";
        case WarmOutcome::already_warm: return "already_warm";
        case WarmOutcome::already_running: return "already_running";
        case WarmOutcome::system: return "system";
        case WarmOutcome::busy: return "busy";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can point out a new outcome that has no word yet.
    return "warmed";
}

// The last event is kept under the listeners' lock, so two threads' events
// reach the listeners in the order last() saw them.
void WarmBoard::emit(const WarmEvent& event) {
    std::lock_guard lock(listeners_mutex_);
    {
        // Held only for the store, so a listener may call last() from its callback. Calling emit()
        // or add_listener() there would lock listeners_mutex_ twice on one thread, which
        // std::mutex does not allow.
        std::lock_guard last_lock(last_mutex_);
        last_ = event;
    }
    for (auto& listener : listeners_) listener(event);
}

std::optional<WarmEvent> WarmBoard::last() {
    std::lock_guard lock(last_mutex_);
    return last_;
}

// A new listener hears later events only; the one before has to be read with last().
void WarmBoard::add_listener(std::function<void(const WarmEvent&)> listener) {
    std::lock_guard lock(listeners_mutex_);
    listeners_.push_back(std::move(listener));
}

providers::ChatRequest warm_request(const chat::opening::Opening& opening, std::string_view model) {
    providers::ChatRequest request;
    request.model = std::string(model);
    if (auto prompt = chat::prompt::turn_prompt(opening.input(model)).system_prompt)
        request.messages.push_back(providers::ChatMessage::make(providers::Role::system, std::move(*prompt)));
    request.messages.push_back(providers::ChatMessage::make(providers::Role::user, "Hi"));
    models::thinking::apply_off(model, request.messages);
    request.temperature = 0.0f;
    // One token is enough, because the whole prompt must be processed before the first token can
    // come out.
    request.max_tokens = 1;
    request.reasoning_budget = 0;
    return request;
}

Result<providers::ChatRequest> warm_request(db::Connection& conn, std::string_view model) {
    return warm_request(TRY(chat::opening::read(conn, "tolvar")), model);
}

// saturated_ is never left empty, so speed_test calls it without a check.
Warmer::Warmer(std::shared_ptr<EngineHost> host, std::shared_ptr<providers::ChatProvider> provider,
               db::SharedChatDb db, LoadProbe saturated)
    : host_(std::move(host)),
      provider_(std::move(provider)),
      db_(std::move(db)),
      saturated_(saturated ? std::move(saturated) : LoadProbe(models::hardware::this_machine_saturated)) {}

// Emits nothing when the registry, the model or its backend is absent. A download that is running
// and one still needed both show as loading.
void Warmer::post_system(const std::string& model) {
    const auto& root = host_->system_model();
    const SystemModel* found = root ? root->find(model) : nullptr;
    if (!found || !found->backend) return;
    switch (found->backend->availability()) {
        case SystemStatus::ready: board_->emit({model, WarmPhase::ready, std::nullopt}); break;
        case SystemStatus::downloading:
        case SystemStatus::needsDownload: board_->emit({model, WarmPhase::loading, std::nullopt}); break;
        default: board_->emit({model, WarmPhase::failed, "unavailable"}); break;
    }
}

// Posts again only while the last event is about a system model; once another model has been
// warmed, the board has moved on.
void Warmer::system_status_changed() {
    auto last = board_->last();
    if (last && is_system_model_id(last->model)) post_system(last->model);
}

// Stores speed times size in units of 1,000,000,000 bytes: 40 tokens per second on a
// 5,000,000,000-byte model gives 40 * 5 = 200. Each step that fails returns quietly, as warm()
// does not depend on the sample.
void Warmer::speed_test(const std::string& model) {
    auto rate = db_->with_conn([](db::Connection& conn) { return settings::SettingsStore(conn).speed_rate(); });
    if (!rate || rate->rate_per_gb()) return;
    // The one sample sets every model's speed verdict until it is replaced:
    // taken while other work fills the CPUs it would call every model slow,
    // so it waits for a warm-up on a machine that is not saturated.
    if (saturated_().value_or(false)) return;
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives a negative count, which the unsigned cast below would turn
    // into a huge number.
    const auto now_s = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(since).count();
    auto result = models::bench::run_bench_with(*provider_, model, static_cast<std::uint64_t>(now_s), 24);
    if (!result) return;
    const double speed = result->gen_tps;
    // Stays 0 when the model is not among the installed ones, and the check below then drops the
    // sample.
    std::uint64_t size = 0;
    for (const auto& entry : host_->installed())
        if (entry.id == model) size = entry.size_bytes;
    const double per_gb = speed * static_cast<double>(size) / 1'000'000'000.0;
    if (!(std::isnormal(speed) && speed > 0) || size == 0 || !std::isfinite(per_gb)) return;
    (void)db_->with_conn([&](db::Connection& conn) { return settings::SettingsStore(conn).record_speed_sample(per_gb); });
}

Result<WarmOutcome> Warmer::warm(const std::string& model, const std::function<bool()>& busy) {
    if (is_system_model_id(model)) {
        post_system(model);
        return WarmOutcome::system;
    }
    // A running reply stops the warm-up only if a different model is loaded. With this model
    // loaded, or none, it goes on.
    if (busy && busy()) {
        auto loaded = host_->loaded_id();
        if (loaded && *loaded != model) return WarmOutcome::busy;
    }
    {
        std::lock_guard lock(warming_mutex_);
        // The insert both checks and claims under one lock. Every return from here on must call
        // finish(), or later calls for this model would keep getting already_running.
        if (!warming_.insert(model).second) return WarmOutcome::already_running;
    }
    auto finish = [&] {
        std::lock_guard lock(warming_mutex_);
        warming_.erase(model);
    };
    {
        // Both conditions are needed: last_warmed_ may name a model the engine has since dropped,
        // and a loaded model may not have had its prompt processed.
        bool warm_already = false;
        if (host_->loaded_id() == model) {
            std::lock_guard lock(last_warmed_mutex_);
            warm_already = last_warmed_ == model;
        }
        if (warm_already) {
            board_->emit({model, WarmPhase::ready, std::nullopt});
            finish();
            return WarmOutcome::already_warm;
        }
    }
    board_->emit({model, WarmPhase::loading, std::nullopt});
    std::optional<CoreError> failure;
    {
        // Lives to the end of this block, so it spans the load, the speed test and the request.
        auto hold = host_->hold_engine();
        auto ready = host_->ensure_ready(model, nullptr);
        if (!ready) {
            failure = ready.error();
        } else {
            (void)host_->take_last_load_ms();
            // Asked a second time because a reply may have begun during the load. Only the speed
            // test is then left out; the request below still runs.
            if (!(busy && busy())) speed_test(model);
            // A store that does not read warms the built-in assistant's
            // opening, which most chats open with.
            auto request = db_->with_conn([&](db::Connection& conn) { return warm_request(conn, model); });
            Discard sink;
            const providers::CancelPair cancel{};
            auto streamed = provider_->stream(
                request ? std::move(*request) : warm_request(chat::opening::Opening{}, model), sink, cancel);
            if (!streamed)
                failure = CoreError(errors::ModelOperation{"the warm-up stopped: " + streamed.error().message()});
        }
    }
    if (failure) {
        {
            std::lock_guard lock(last_warmed_mutex_);
            // Cleared whichever model it named, so the next warm() does the full work.
            last_warmed_.reset();
        }
        board_->emit({model, WarmPhase::failed, failure->message()});
        finish();
        return std::unexpected(std::move(*failure));
    }
    {
        std::lock_guard lock(last_warmed_mutex_);
        // There is one slot: warming B after A replaces A, and a later warm-up of A starts over.
        last_warmed_ = model;
    }
    board_->emit({model, WarmPhase::ready, std::nullopt});
    finish();
    return WarmOutcome::warmed;
}

}  // namespace tolvar::engine
