// Table mcp_server: the tool servers the person added, one statement per
// function, each run on the connection its caller's with_conn hands in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core_error.h"
#include "db/sqlite.h"
#include "tools/mcp/client.h"

namespace tolvar::tools::mcp::store {

struct McpServerRow {
    std::string id, name, url;
    bool has_token = false;
    bool enabled = true;
    std::int64_t added_ms = 0;
    ServerHealth health = ServerHealth::unchecked;
    std::optional<std::string> health_detail;
    std::optional<std::int64_t> checked_ms;
    std::string tools_json = "[]";
};

// Milliseconds since the epoch; 0 for a clock before it.
std::int64_t now_ms();

Result<std::string> insert(db::Connection& conn, std::string_view name, std::string_view url, bool has_token,
                           std::int64_t added_ms);
Result<std::optional<McpServerRow>> get(db::Connection& conn, std::string_view id);
Result<std::vector<McpServerRow>> list(db::Connection& conn);
// tools_json: none keeps the stored list.
Result<> set_health(db::Connection& conn, std::string_view id, ServerHealth health,
                    const std::optional<std::string>& detail, std::int64_t checked_ms,
                    const std::optional<std::string>& tools_json);
Result<> set_enabled(db::Connection& conn, std::string_view id, bool enabled);
Result<bool> remove(db::Connection& conn, std::string_view id);

}  // namespace tolvar::tools::mcp::store
