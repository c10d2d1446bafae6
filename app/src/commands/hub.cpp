// The model hub commands: the synced hub list's status and refresh, a
// repository's files and the free-text search. Every request leaves through
// the gated transport inside the hub client, one blocking task per command.
#include "chat_app/chat_app.h"
#include "commands/models.h"
#include "models/hub_client.h"

namespace tolvar::commands::models {

namespace {

using chat_app::ChatApp;
using ipc::Invocation;
using ipc::Outcome;
using ipc::core_failure;
using tolvar::models::HubClient;
using tolvar::models::ModelsService;


// The shared path of the four commands: work runs in a blocking task, a task that gave no result
// answers lost_task, and an error from work itself answers as a core failure.
template <class F>
Outcome run_hub(Invocation& in, F work) {
    auto app = TRY(in.state<ChatApp>("app"));
    // Captures the service and hub pointers, not app, so the task does not depend on this
    // function's local.
    auto done = in.run_blocking([service = app->models, hub = app->hub, work = std::move(work)]() mutable {
        return work(*service, *hub);
    });
    if (!done) return std::unexpected(lost_task());
    if (!*done) return core_failure(std::move(*done).error());
    return std::move(**done);
}

Outcome sync_status(Invocation& in) {
    // Returns no error of its own, so only a missing app or a lost task can fail this command.
    return run_hub(in, [](ModelsService& s, HubClient&) -> Result<json::Value> {
        return to_json(s.catalogue_sync_status());
    });
}

Outcome sync_catalogue(Invocation& in) {
    return run_hub(in, [](ModelsService& s, HubClient& hub) -> Result<json::Value> {
        return to_json(TRY(s.sync_catalogue(hub)));
    });
}

Outcome hub_files(Invocation& in) {
    // Read before the task starts, so a missing argument is refused without a request.
    auto repo = TRY(in.arg<std::string>("repo"));
    return run_hub(in, [repo](ModelsService& s, HubClient& hub) -> Result<json::Value> {
        // Starts as an array, so a repository without files answers [] and not null.
        json::Value out = json::Value::array();
        for (const auto& file : TRY(s.hub_files(hub, repo))) out.push_back(to_json(file));
        return out;
    });
}

Outcome hub_search(Invocation& in) {
    auto text = TRY(in.arg<std::string>("text"));
    // Asks the client directly; the models service takes no part.
    return run_hub(in, [text](ModelsService&, HubClient& hub) -> Result<json::Value> {
        return to_json(TRY(hub.search_with_text(text)));
    });
}

}  // namespace

void register_hub_commands(ipc::BodyRegistry& registry) {
    // The same failure run_hub gives for a lost task, shared by all four registrations.
    const auto lost = lost_task();
    registry.add("models_catalogue_sync_status", sync_status, lost);
    registry.add("models_sync_catalogue", sync_catalogue, lost);
    registry.add("models_hub_files", hub_files, lost);
    registry.add("models_hub_search", hub_search, lost);
}

}  // namespace tolvar::commands::models
