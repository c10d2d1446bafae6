/*
 * Serves the engine commands and tells subscribed pages about engine changes. Commands reach the
 * engine host through the app, with the memory check, load and unload run on the blocking pool.
 * State changes take another path: the observer turns each one into a view, notes the model in the
 * store and broadcasts the view to the listeners.
 */
#include "commands/engine.h"

#include "answer/answer.h"
#include "chat_app/chat_app.h"
#include "feedback/app_start.h"

namespace tolvar::commands::engine_commands {

namespace {

using chat_app::ChatApp;
using ipc::Invocation;
using ipc::Outcome;
using ipc::core_failure;
using tolvar::engine::EngineStateView;

ipc::CommandFailure engine_failure(std::string_view reason) {
    return ipc::CommandFailure(CoreError(errors::EngineFailure{std::string(reason)}));
}

Outcome state(Invocation& in) {
    auto app = TRY(in.state<ChatApp>("app"));
    return app->engine_host->state_view().to_json();
}

Outcome events(Invocation& in) {
    auto app = TRY(in.state<ChatApp>("app"));
    auto channel = TRY(in.channel("onEvent"));
    app->listen_engine(channel);
    return json::Value(nullptr);
}

Outcome log_tail(Invocation& in) {
    auto app = TRY(in.state<ChatApp>("app"));
    // The supervisor's last log comes first and the host's kept one second; null means neither has
    // any.
    if (auto tail = app->engine_host->supervisor()->last_log()) return json::Value(*tail);
    if (auto kept = app->engine_host->log_fallback()) return json::Value(*kept);
    return json::Value(nullptr);
}

Outcome preflight(Invocation& in) {
    auto app = TRY(in.state<ChatApp>("app"));
    auto id = TRY(in.arg<std::string>("modelId"));
    auto host = app->engine_host;
    auto done = in.run_blocking([host, id] { return host->preflight(id); });
    // Work that ended without a result gets the command's own engine failure, the same one it is
    // registered with; an error from the host is passed on unchanged.
    if (!done) return std::unexpected(engine_failure(preflight_ended_text));
    if (!*done) return core_failure(std::move(*done).error());
    return (*done)->to_json();
}

Outcome load(Invocation& in) {
    auto app = TRY(in.state<ChatApp>("app"));
    auto id = TRY(in.arg<std::string>("modelId"));
    auto host = app->engine_host;
    auto done = in.run_blocking([host, id] { return host->load(id); });
    if (!done) return std::unexpected(engine_failure(load_ended_text));
    if (!*done) return core_failure(std::move(*done).error());
    return json::Value(nullptr);
}

Outcome unload(Invocation& in) {
    auto app = TRY(in.state<ChatApp>("app"));
    auto host = app->engine_host;
    auto chat = app->chat;
    (void)in.run_blocking([host, chat] {
        host->unload();
        // With nothing left running, the answer plugin hears the end even
        // when it heard one already.
        if (chat) answer::reset_after_unload(*chat);
        return true;
    });
    return json::Value(nullptr);
}

}  // namespace

void EngineListeners::broadcast(const json::Value& view) {
    std::lock_guard lock(mutex_);
    // Sends and prunes in one pass: the predicate runs once per channel, so each gets the view
    // once, and a failed send removes it.
    std::erase_if(channels_, [&view](const ipc::Channel& channel) { return !channel.send(view); });
}

bool EngineListeners::add(const ipc::Channel& channel, const std::function<json::Value()>& current) {
    std::lock_guard lock(mutex_);
    // current runs with the mutex held, so it must not call back into this object, whose methods
    // take the same non-recursive mutex.
    if (!channel.send(current())) return false;
    channels_.push_back(channel);
    return true;
}

std::size_t EngineListeners::size() {
    std::lock_guard lock(mutex_);
    return channels_.size();
}

EngineStateObserver::EngineStateObserver(std::weak_ptr<tolvar::engine::EngineHost> host, db::SharedChatDb store,
                                         std::shared_ptr<EngineListeners> listeners)
    : host_(std::move(host)), store_(std::move(store)), listeners_(std::move(listeners)) {}

void EngineStateObserver::operator()(const tolvar::engine::EngineState& state) const {
    // The reference is weak, so the observer does not keep the host alive; a change reported after
    // the host is gone is ignored.
    auto host = host_.lock();
    if (!host) return;
    // The notes are copied under their locks and released here.
    const EngineStateView view = host->view_reported(state);
    std::optional<std::string> model;
    if (view.is<EngineStateView::Starting>()) model = view.as<EngineStateView::Starting>().model;
    if (view.is<EngineStateView::Ready>()) model = view.as<EngineStateView::Ready>().model;
    // Only Starting and Ready carry a model, so other states write nothing. A failed write is
    // ignored and the pages still get the view.
    if (model && store_)
        (void)store_->with_conn([&model](db::Connection& conn) { return feedback::note_loaded_model(conn, *model); });
    listeners_->broadcast(view.to_json());
}

void register_engine_commands(ipc::BodyRegistry& registry) {
    registry.add("engine_state", state);
    registry.add("engine_events", events);
    registry.add("engine_log_tail", log_tail);
    registry.add("engine_preflight", preflight, engine_failure(preflight_ended_text));
    registry.add("engine_load", load, engine_failure(load_ended_text));
    registry.add("engine_unload", unload);
}

}  // namespace tolvar::commands::engine_commands
