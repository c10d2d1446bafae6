#include "commands/mcp.h"

#include "chat_app/chat_app.h"
#include "launch_flags.h"
#include "startup/state.h"
#include "tools/mcp/service.h"

namespace tolvar::commands::mcp {

namespace {

using chat_app::ChatApp;
using ipc::Invocation;
using ipc::Outcome;
using ipc::core_failure;
using tools::mcp::McpService;

constexpr std::string_view lost_task = "the tool server request ended unexpectedly";

ipc::Expected<std::shared_ptr<McpService>> service_of(Invocation& in) {
    auto app = TRY(in.state<ChatApp>("app"));
    if (!app->mcp) return core_failure(CoreError(errors::StoreUnavailable{}));
    return app->mcp;
}

// The flag first, then the write gate.
ipc::Expected<std::monostate> may_change(Invocation& in) {
    if (!launch_flags::is_on(launch_flags::LaunchFeature::mcp_oauth))
        return core_failure(CoreError(errors::NotInThisBuild{"mcp_oauth"}));
    auto startup = TRY(in.state<startup::Startup>("startup"));
    auto store = TRY(in.state<startup::Store>("store"));
    if (auto refusal = startup->write_readiness(*store)) return core_failure(startup::write_blocked(*refusal));
    return std::monostate{};
}

Outcome view_answer(Result<tools::mcp::ServerView> view) {
    if (!view) return core_failure(std::move(view).error());
    return tools::mcp::to_json(*view);
}

// A service call on the blocking pool; a task that dies answers lost_task.
template <class F>
Outcome on_pool(Invocation& in, F work) {
    auto done = in.run_blocking(std::move(work));
    if (!done) return core_failure(CoreError(errors::InvalidChatOperation{std::string(lost_task)}));
    return view_answer(std::move(*done));
}

Outcome list(Invocation& in) {
    auto service = TRY(service_of(in));
    auto views = service->list();
    if (!views) return core_failure(std::move(views).error());
    json::Value servers = json::Value::array();
    for (const auto& v : *views) servers.push_back(tools::mcp::to_json(v));
    const bool keychain = service->secrets() && service->secrets()->available();
    return json::Value{{"servers", std::move(servers)}, {"keychain", keychain}};
}

Outcome add(Invocation& in) {
    (void)TRY(in.state<startup::Startup>("startup"));
    (void)TRY(in.state<startup::Store>("store"));
    auto service = TRY(service_of(in));
    auto server = TRY(in.record<tools::mcp::NewServer>(
        "server", [](const json::Value& v) { return tools::mcp::read_new_server(v); }));
    TRY(may_change(in));
    return on_pool(in, [service, server] { return service->add(server); });
}

Outcome remove(Invocation& in) {
    (void)TRY(in.state<startup::Startup>("startup"));
    (void)TRY(in.state<startup::Store>("store"));
    auto service = TRY(service_of(in));
    auto id = TRY(in.arg<std::string>("id"));
    TRY(may_change(in));
    if (auto done = service->remove(id); !done) return core_failure(std::move(done).error());
    return json::Value(nullptr);
}

Outcome check(Invocation& in) {
    (void)TRY(in.state<startup::Startup>("startup"));
    (void)TRY(in.state<startup::Store>("store"));
    auto service = TRY(service_of(in));
    auto id = TRY(in.arg<std::string>("id"));
    TRY(may_change(in));
    return on_pool(in, [service, id] { return service->check(id); });
}

Outcome set_enabled(Invocation& in) {
    (void)TRY(in.state<startup::Startup>("startup"));
    (void)TRY(in.state<startup::Store>("store"));
    auto service = TRY(service_of(in));
    auto id = TRY(in.arg<std::string>("id"));
    auto enabled = TRY(in.arg<bool>("enabled"));
    TRY(may_change(in));
    return on_pool(in, [service, id, enabled] { return service->set_enabled(id, enabled); });
}

}  // namespace

void register_mcp_commands(ipc::BodyRegistry& registry) {
    const ipc::CommandFailure lost = ipc::CommandFailure(CoreError(errors::InvalidChatOperation{std::string(lost_task)}));
    registry.add("mcp_servers_list", list);
    registry.add("mcp_server_add", add, lost);
    registry.add("mcp_server_remove", remove);
    registry.add("mcp_server_check", check, lost);
    registry.add("mcp_server_set_enabled", set_enabled, lost);
}

}  // namespace tolvar::commands::mcp
