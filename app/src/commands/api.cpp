#include "commands/api.h"

#include "chat_app/chat_app.h"
#include "commands/store_calls.h"
#include "openapi/file.h"
#include "openapi/service.h"

namespace tolvar::commands::api {

namespace {

using chat_app::ChatApp;
using ipc::core_failure;
using ipc::Invocation;
using ipc::Outcome;

Outcome list(Invocation& in) {
    auto app = TRY(in.state<ChatApp>("app"));
    auto service = TRY(made(app->apis));
    auto listed = service->list();
    if (!listed) return core_failure(std::move(listed).error());
    return openapi::list_json(*listed);
}

Outcome import(Invocation& in) {
    auto startup = TRY(in.state<startup::Startup>("startup"));
    auto store = TRY(in.state<startup::Store>("store"));
    auto app = TRY(in.state<ChatApp>("app"));
    auto path = TRY(in.arg<std::string>("path"));
    if (auto refusal = write_gate(*startup, *store)) return std::unexpected(std::move(*refusal));
    auto picked = openapi::read_picked_file(path);
    if (!picked) return core_failure(std::move(picked).error());
    auto service = TRY(made(app->apis));
    auto added = service->add(picked->name, picked->text);
    if (!added) return core_failure(std::move(added).error());
    return openapi::to_json(*added);
}

Outcome remove(Invocation& in) {
    auto startup = TRY(in.state<startup::Startup>("startup"));
    auto store = TRY(in.state<startup::Store>("store"));
    auto app = TRY(in.state<ChatApp>("app"));
    auto id = TRY(in.arg<std::string>("id"));
    if (auto refusal = write_gate(*startup, *store)) return std::unexpected(std::move(*refusal));
    auto service = TRY(made(app->apis));
    if (auto removed = service->remove(id); !removed) return core_failure(std::move(removed).error());
    return json::Value(nullptr);
}

}  // namespace

void register_api_commands(ipc::BodyRegistry& registry) {
    registry.add("apis_list", list);
    registry.add("api_import", import);
    registry.add("api_delete", remove);
}

}  // namespace tolvar::commands::api
