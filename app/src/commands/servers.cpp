#include "commands/servers.h"

#include "backup/send_manifest.h"
#include "chat_app/chat_app.h"
#include "commands/models.h"
#include "commands/settings.h"
#include "providers/cloud/manager.h"
#include "startup/state.h"

namespace tolvar::commands::servers {

namespace {

using chat_app::ChatApp;
using ipc::Invocation;
using ipc::Outcome;
using ipc::core_failure;
using providers::cloud::Manager;
using startup::Startup;
using startup::Store;

ipc::Expected<std::shared_ptr<Manager>> manager_of(Invocation& in) {
    auto app = TRY(in.state<ChatApp>("app"));
    if (!app->servers) return core_failure(CoreError(errors::StoreUnavailable{}));
    return app->servers;
}

ipc::Expected<std::monostate> write_gate(Invocation& in) {
    auto startup = TRY(in.state<Startup>("startup"));
    auto store = TRY(in.state<Store>("store"));
    if (auto refusal = startup->write_readiness(*store)) return core_failure(startup::write_blocked(*refusal));
    return std::monostate{};
}

// One step on the writer connection, its view as the reply.
template <class F>
Outcome on_store(Invocation& in, F step) {
    auto store = TRY(in.state<Store>("store"));
    auto done = store->db->with_conn(step);
    if (!done) return core_failure(std::move(done).error());
    return providers::cloud::to_json(*done);
}

Outcome add(Invocation& in) {
    auto manager = TRY(manager_of(in));
    auto form = TRY(in.record<providers::cloud::NewProvider>(
        "provider", [](const json::Value& v) { return providers::cloud::read_new_provider(v); }));
    TRY(write_gate(in));
    return on_store(in, [&](db::Connection& conn) { return manager->add(conn, form); });
}

Outcome list(Invocation& in) {
    auto manager = TRY(manager_of(in));
    auto store = TRY(in.state<Store>("store"));
    auto views = store->db->with_conn([&](db::Connection& conn) { return manager->provider_views(conn); });
    if (!views) return core_failure(std::move(views).error());
    return providers::cloud::providers_list_json(*views);
}

Outcome set_token(Invocation& in) {
    auto manager = TRY(manager_of(in));
    auto id = TRY(in.arg<std::string>("id"));
    auto token = TRY(in.arg<std::string>("token"));
    TRY(write_gate(in));
    return on_store(in, [&](db::Connection& conn) { return manager->set_token(conn, id, token); });
}

Outcome set_enabled(Invocation& in) {
    auto manager = TRY(manager_of(in));
    auto id = TRY(in.arg<std::string>("id"));
    auto enabled = TRY(in.arg<bool>("enabled"));
    TRY(write_gate(in));
    return on_store(in, [&](db::Connection& conn) -> Result<providers::cloud::ProviderView> {
        auto entry = TRY(manager->config_of(conn, id));
        entry.enabled = enabled;
        return manager->save(conn, std::move(entry));
    });
}

Outcome remove(Invocation& in) {
    auto manager = TRY(manager_of(in));
    auto id = TRY(in.arg<std::string>("id"));
    TRY(write_gate(in));
    auto store = TRY(in.state<Store>("store"));
    if (auto done = manager->remove(*store->db, id); !done) return core_failure(std::move(done).error());
    return json::Value(nullptr);
}

Outcome test(Invocation& in) {
    auto manager = TRY(manager_of(in));
    auto id = TRY(in.arg<std::string>("id"));
    auto store = TRY(in.state<Store>("store"));
    auto done = in.run_blocking([manager, db = store->db, id]() -> Result<json::Value> {
        auto result = TRY(manager->test(*db, id, {}));
        return providers::cloud::to_json(result);
    });
    if (!done) return std::unexpected(models::lost_task());
    if (!*done) return core_failure(std::move(*done).error());
    return std::move(**done);
}

Outcome upgrade_notice(Invocation& in) {
    auto store = TRY(in.state<Store>("store"));
    auto taken = settings::take_local_only_notice(*store);
    if (!taken) return core_failure(std::move(taken).error());
    return json::Value(*taken);
}

// What one reply sent to a chat server: its record, or null without one.
Outcome send_inspect(Invocation& in) {
    auto id = TRY(in.arg<std::string>("messageId"));
    auto store = TRY(in.state<Store>("store"));
    auto record = store->db->with_conn([&](db::Connection& conn) { return send_manifest::record_json(conn, id); });
    if (!record) return core_failure(std::move(record).error());
    return std::move(*record);
}

}  // namespace

void register_server_commands(ipc::BodyRegistry& registry) {
    registry.add("providers_add", add);
    registry.add("providers_list", list);
    registry.add("providers_set_token", set_token);
    registry.add("providers_set_enabled", set_enabled);
    registry.add("providers_remove", remove);
    registry.add("providers_test", test);
    registry.add("providers_upgrade_notice", upgrade_notice);
    registry.add("cloud_send_inspect", send_inspect);
}

}  // namespace tolvar::commands::servers
