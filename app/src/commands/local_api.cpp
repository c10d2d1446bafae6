#include "commands/local_api.h"

#include <array>
#include <chrono>

#include "chat_app/chat_app.h"
#include "local_api/key_store.h"
#include "local_api/server.h"
#include "settings/store.h"
#include "startup/state.h"

namespace tolvar::ipc {

template <>
struct Decode<tolvar::local_api::ApiScope> {
    static Parsed<tolvar::local_api::ApiScope> from(const json::Value& v) {
        static constexpr std::array<std::string_view, 2> names{"chat", "memory:read"};
        auto index = json::read_unit_variant(v, names);
        if (!index) return std::unexpected(index.error());
        return *index == 0 ? tolvar::local_api::ApiScope::chat : tolvar::local_api::ApiScope::memory_read;
    }
};

}  // namespace tolvar::ipc

namespace tolvar::commands::local_api {

namespace {

using chat_app::ChatApp;
using ipc::core_failure;
using ipc::Invocation;
using ipc::Outcome;
using startup::Startup;
using startup::Store;
using tolvar::local_api::ApiScope;
using tolvar::local_api::KeyStore;

std::int64_t wall_ms() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    return std::max<std::int64_t>(0, ms.count());
}

Outcome keys_list(Invocation& in) {
    auto store = TRY(in.state<Store>("store"));
    auto keys = store->db->with_conn_mut([](db::Connection& conn) { return KeyStore(conn).list(); });
    if (!keys) return core_failure(std::move(keys).error());
    json::Value out = json::Value::array();
    for (const auto& key : *keys) out.push_back(to_json(key));
    return out;
}

Outcome key_create(Invocation& in) {
    auto startup = TRY(in.state<Startup>("startup"));
    auto store = TRY(in.state<Store>("store"));
    auto name = TRY(in.arg<std::string>("name"));
    auto scopes = TRY(in.arg<std::vector<ApiScope>>("scopes"));
    if (auto refusal = startup->write_readiness(*store)) return core_failure(startup::write_blocked(*refusal));
    auto made = store->db->with_conn_mut([&](db::Connection& conn) { return KeyStore(conn).create(name, scopes, wall_ms()); });
    if (!made) return core_failure(std::move(made).error());
    json::Value out = json::Value::object();
    out["key"] = to_json(made->key);
    out["secret"] = made->secret;
    return out;
}

Outcome key_revoke(Invocation& in) {
    auto startup = TRY(in.state<Startup>("startup"));
    auto store = TRY(in.state<Store>("store"));
    auto id = TRY(in.arg<std::string>("id"));
    if (auto refusal = startup->write_readiness(*store)) return core_failure(startup::write_blocked(*refusal));
    auto removed = store->db->with_conn_mut([&](db::Connection& conn) { return KeyStore(conn).revoke(id); });
    if (!removed) return core_failure(std::move(removed).error());
    return json::Value(*removed);
}

Outcome status(Invocation& in) {
    auto configured = [&]() -> std::uint16_t {
        auto store = in.try_state<Store>();
        if (!store) return tolvar::local_api::default_port;
        auto server = store->db->with_conn([](db::Connection& conn) { return tolvar::settings::SettingsStore(conn).local_server(); });
        return server ? server->port : tolvar::local_api::default_port;
    }();
    if (auto app = in.try_state<ChatApp>()) return to_json(app->local_api_report(configured));
    return to_json(tolvar::local_api::report_of(std::nullopt, configured));
}

}  // namespace

void register_local_api_commands(ipc::BodyRegistry& registry) {
    registry.add("local_api_keys_list", keys_list);
    registry.add("local_api_key_create", key_create);
    registry.add("local_api_key_revoke", key_revoke);
    registry.add("local_api_status", status);
}

}  // namespace tolvar::commands::local_api
