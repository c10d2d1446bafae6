/*
 * Decodes the calls about warming models, waiting messages and download checks, and passes each to
 * the service in the app state that does the work. Quick calls go straight to the service, while
 * slower ones run in a blocking task whose result goes through one shared helper into the reply.
 * Each task captures its own copies of the service pointers and arguments, so it does not lean on
 * the handler's locals. Two further helpers turn a missing downloads hub or a blocked store into a
 * refusal before work begins.
 */
#include "commands/model_load.h"

#include "chat_app/chat_app.h"
#include "commands/chat.h"
#include "commands/models.h"
#include "startup/state.h"

namespace tolvar::commands::model_load {

namespace {

namespace cs = tolvar::chat::service;
using chat_app::ChatApp;
using ipc::core_failure;
using ipc::Invocation;
using ipc::Outcome;

// The blocking task's Result as the reply, its values through `encode`.
template <class T, class Encode>
Outcome answer(std::expected<Result<T>, ipc::JoinFailure> done, Encode encode) {
    // The outer layer says whether the task ended with an answer, the inner one whether the
    // service succeeded. Only after both tests may the value be read.
    if (!done) return std::unexpected(models::lost_task());
    if (!*done) return core_failure(std::move(*done).error());
    return encode(**done);
}

// The hub pointer may be null in the app state. Commands that need it go through here, so they
// refuse the call instead of following a null pointer inside the task.
ipc::Expected<std::shared_ptr<tolvar::models::DownloadsHub>> hub_of(const ChatApp& app) {
    if (!app.downloads) return core_failure(CoreError(errors::StoreUnavailable{}));
    return app.downloads;
}

// Meant to be used under TRY: a refusal leaves the calling handler at once, and the empty
// monostate on success carries no information.
ipc::Expected<std::monostate> writable(Invocation& in) {
    auto startup = TRY(in.state<startup::Startup>("startup"));
    auto store = TRY(in.state<startup::Store>("store"));
    if (auto refusal = startup->write_readiness(*store)) return core_failure(startup::write_blocked(*refusal));
    return std::monostate{};
}

Outcome background_events(Invocation& in) {
    auto app = TRY(in.state<ChatApp>("app"));
    auto channel = TRY(in.channel("onEvent"));
    // The channel is handed over to the automatic loading, which can write to it after this call
    // has replied.
    app->auto_load->listen_background(std::move(channel));
    return json::Value(nullptr);
}

Outcome waiting_list(Invocation& in) {
    auto app = TRY(in.state<ChatApp>("app"));
    // Runs on the handler's own thread, without a blocking task.
    auto views = app->chat->waiting_messages();
    if (!views) return core_failure(std::move(views).error());
    json::Value out = json::Value::array();
    for (const auto& view : *views) out.push_back(cs::to_json(view));
    return out;
}

Outcome waiting_remove(Invocation& in) {
    auto app = TRY(in.state<ChatApp>("app"));
    auto id = TRY(in.arg<std::string>("messageId"));
    // The gate stands after the decoding and before the removal, so a malformed call is refused as
    // such even while writes are blocked.
    TRY(writable(in));
    auto removed = app->chat->waiting_remove(id);
    if (!removed) return core_failure(std::move(removed).error());
    return json::Value(*removed);
}

Outcome warm_events(Invocation& in) {
    auto app = TRY(in.state<ChatApp>("app"));
    auto channel = TRY(in.channel("onEvent"));
    app->auto_load->listen_warm(channel);
    return json::Value(nullptr);
}

// Parks a message through the chat service and replies with its waiting view. Later events for the
// message go through the sink, which the service receives along with the request.
Outcome send_waiting(Invocation& in) {
    auto app = TRY(in.state<ChatApp>("app"));
    cs::SendRequest request = TRY(chat::read_send_request(in));
    request.instruction = TRY(in.optional_arg<std::string>("instruction"));
    auto channel = TRY(in.channel("onEvent"));
    // Must come before the task starts, since send_waiting is the step that writes.
    TRY(writable(in));
    auto sink = std::make_shared<chat::ChannelSink>(std::move(channel));
    auto auto_load = app->auto_load;
    auto service = app->chat;
    // The return type is spelled out because TRY returns an error from this lambda while the last
    // line returns a view; both have to convert to the same Result.
    auto parked = in.run_blocking([service, auto_load, request, sink]() -> Result<cs::WaitingView> {
        // If parking fails, TRY leaves the lambda here and the flush below does not run. The flush
        // has to follow the parking, or it would not see this message.
        auto view = TRY(service->send_waiting(request, sink));
        // A message whose model is ready already is answered now.
        auto_load->flush();
        return view;
    });
    return answer(std::move(parked), [](const cs::WaitingView& view) { return cs::to_json(view); });
}

Outcome speed_label(Invocation& in) {
    auto app = TRY(in.state<ChatApp>("app"));
    auto id = TRY(in.arg<std::string>("modelId"));
    auto service = app->models;
    return answer(in.run_blocking([service, id] { return service->model_speed_label(id); }),
                  [](const tolvar::models::SpeedLabel& label) { return tolvar::models::to_json(label); });
}

Outcome wait_for_wifi(Invocation& in) {
    auto app = TRY(in.state<ChatApp>("app"));
    auto id = TRY(in.arg<std::string>("modelId"));
    auto hub = TRY(hub_of(*app));
    return answer(in.run_blocking([hub, id] { return hub->wait_for_wifi(id); }),
                  [](const tolvar::models::DownloadView& row) { return tolvar::models::to_json(row); });
}

Outcome network_metered(Invocation& in) {
    auto app = TRY(in.state<ChatApp>("app"));
    auto hub = TRY(hub_of(*app));
    // The task wraps a plain bool in a Result so that `answer` can take it. The reply pairs it
    // with the size limit: on a metered network it is metered true with wifiAskOverBytes
    // 1000000000.
    return answer(in.run_blocking([hub]() -> Result<bool> { return hub->is_metered(); }), [](bool metered) {
        return json::Value{{"metered", metered}, {"wifiAskOverBytes", wifi_ask_over_bytes}};
    });
}

Outcome space_check(Invocation& in) {
    auto app = TRY(in.state<ChatApp>("app"));
    auto id = TRY(in.arg<std::string>("modelId"));
    auto hub = TRY(hub_of(*app));
    auto service = app->models;
    // The hub and the service are captured as pointers and dereferenced inside the task, which
    // keeps both alive until the check is done.
    return answer(in.run_blocking([hub, service, id] { return models::space_check_for_model(id, *hub, *service); }),
                  [](const tolvar::models::fit::SpaceCheckView& view) { return tolvar::models::fit::to_json(view); });
}

// Linux offers no built-in model: its channel is dropped and never hears anything.
Outcome system_events(Invocation& in) {
    // The decoding still matters: a call without a valid channel is refused here, though the
    // channel itself is not kept.
    TRY(in.channel("onEvent"));
    return json::Value(nullptr);
}

// Null stands for "no built-in model". The arguments are not looked at.
Outcome system_status(Invocation&) { return json::Value(nullptr); }

Outcome system_download(Invocation& in) {
    auto app = TRY(in.state<ChatApp>("app"));
    auto host = app->engine_host;
    // A device without a system model gets an error from the called function; otherwise the reply
    // is one of the strings from `word`, such as "started".
    return answer(in.run_blocking([host] { return models::start_system_model_download(*host); }),
                  [](models::SystemDownloadOutcome outcome) { return json::Value(std::string(models::word(outcome))); });
}

Outcome warm(Invocation& in) {
    auto app = TRY(in.state<ChatApp>("app"));
    auto id = TRY(in.arg<std::string>("modelId"));
    auto auto_load = app->auto_load;
    // The task's outcome is an enum value, which goes to the page as its text.
    return answer(in.run_blocking([auto_load, id] { return auto_load->warm(id); }),
                  [](tolvar::engine::WarmOutcome outcome) { return json::Value(std::string(tolvar::engine::text(outcome))); });
}

}  // namespace

void register_model_load_commands(ipc::BodyRegistry& registry) {
    registry.add("chat_background_events", background_events);
    registry.add("chat_waiting_list", waiting_list);
    registry.add("chat_waiting_remove", waiting_remove);
    registry.add("engine_warm_events", warm_events);
    // The four commands above do their work without a blocking task and are registered without
    // this failure. Those below are registered with it, and it is the same one `answer` gives for
    // a lost task.
    const auto lost = models::lost_task();
    registry.add("chat_send_waiting", send_waiting, lost);
    registry.add("model_speed_label", speed_label, lost);
    registry.add("downloads_wait_for_wifi", wait_for_wifi, lost);
    registry.add("network_metered", network_metered, lost);
    registry.add("download_space_check", space_check, lost);
    registry.add("system_model_events", system_events, lost);
    registry.add("system_model_status", system_status, lost);
    registry.add("system_model_download", system_download, lost);
    registry.add("engine_warm", warm, lost);
}

}  // namespace tolvar::commands::model_load
