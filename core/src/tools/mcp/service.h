// The tool servers the person added: adding (checked name, address and
// token, the token kept in the login keyring), checking (connect, list,
// health), switching, removing, listing, and registering each enabled
// server's stored tools in the shared registry.
//
// One rule: no lock is held during a network exchange, and the registry is
// changed only under its write lock, never while the database is used.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core_error.h"
#include "db/chat_db.h"
#include "json.h"
#include "network/ledger.h"
#include "secrets/store.h"
#include "tools/mcp/client.h"
#include "tools/mcp/store.h"
#include "tools/mcp/tool.h"
#include "tools/registry.h"

namespace tolvar::tools::mcp {

inline constexpr std::string_view no_such_server = "there is no such tool server";

struct NewServer {
    std::string name;
    std::string url;
    std::optional<std::string> token;
};
// {"name","url","token"} or [name, url, token?].
json::Parsed<NewServer> read_new_server(const json::Value& value);

struct ServerView {
    std::string id, name, url, host;
    bool enabled = true;
    bool has_token = false;
    ServerHealth health = ServerHealth::unchecked;
    std::optional<std::string> health_detail;
    std::optional<std::int64_t> checked_ms;
    std::vector<std::string> tools;
    std::int64_t added_ms = 0;
};
json::Value to_json(const ServerView& view);

// Runs a change of the shared registry under its write lock.
using RegistryChange = std::function<void(const std::function<void(ToolRegistry&)>&)>;

class McpService {
public:
    // platform: "mac", "win", "linux", "android", "ios" or "ipad".
    McpService(db::SharedChatDb db, McpClient client, secrets::SharedSecretStore secrets,
               network::SharedLedgerStore ledger, RegistryChange registry, std::string platform);

    Result<ServerView> add(const NewServer& server);
    Result<ServerView> check(std::string_view id);
    Result<ServerView> set_enabled(std::string_view id, bool enabled);
    Result<> remove(std::string_view id);
    Result<std::vector<ServerView>> list();
    Result<std::size_t> load();
    void unload_all();
    // "mcp-{id}" of every stored server; runs inside the caller's closure.
    static Result<std::vector<std::string>> token_ids(db::Connection& conn);

    const secrets::SharedSecretStore& secrets() const { return secrets_; }

private:
    bool on_mobile() const;
    SharedServerHandle server_handle(const store::McpServerRow& row) const;
    void register_server(const store::McpServerRow& row);
    void unregister_server(std::string_view id);
    Result<> refresh_server(std::string_view id);
    Result<ServerView> view_of(std::string_view id);

    db::SharedChatDb db_;
    McpClient client_;
    secrets::SharedSecretStore secrets_;
    network::SharedLedgerStore ledger_;
    RegistryChange registry_;
    std::string platform_;
};

}  // namespace tolvar::tools::mcp
