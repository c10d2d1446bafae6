#include "tools/mcp/store.h"

#include <chrono>

namespace tolvar::tools::mcp::store {

namespace {

constexpr std::string_view columns =
    "id, name, url, has_token, enabled, added_ms, health, health_detail, checked_ms, tools_json";
constexpr std::string_view uuid_sql =
    "(lower(hex(randomblob(4)) || '-' || hex(randomblob(2)) || '-4' || substr(hex(randomblob(2)), 2) || '-' || "
    "substr('89ab', (abs(random()) % 4) + 1, 1) || substr(hex(randomblob(2)), 2) || '-' || hex(randomblob(6))))";

template <class T>
Result<T> sql(db::SqlResult<T> r) {
    if (!r) return std::unexpected(CoreError::from_sqlite(r.error()));
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*r);
}

McpServerRow read_row(const db::Statement& s) {
    McpServerRow row;
    row.id = s.text(0);
    row.name = s.text(1);
    row.url = s.text(2);
    row.has_token = s.int64(3) != 0;
    row.enabled = s.int64(4) != 0;
    row.added_ms = s.int64(5);
    row.health = health_from_word(s.text_view(6));
    row.health_detail = s.optional_text(7);
    row.checked_ms = s.optional_int64(8);
    row.tools_json = s.text(9);
    return row;
}

Result<std::vector<McpServerRow>> select(db::Connection& conn, std::string_view tail, const std::string* id) {
    auto stmt = TRY(sql(conn.prepare(std::string("SELECT ") + std::string(columns) + " FROM mcp_server " +
                                     std::string(tail))));
    if (id) TRY(sql(stmt.bind(1, *id)));
    std::vector<McpServerRow> rows;
    while (TRY(sql(stmt.step()))) rows.push_back(read_row(stmt));
    return rows;
}

}  // namespace

std::int64_t now_ms() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return ms < 0 ? 0 : ms;
}

Result<std::string> insert(db::Connection& conn, std::string_view name, std::string_view url, bool has_token,
                           std::int64_t added_ms) {
    auto id = TRY(sql(conn.query_value<std::string>(
        std::string("INSERT INTO mcp_server (id, name, url, has_token, enabled, added_ms) VALUES (") +
            std::string(uuid_sql) + ", ?1, ?2, ?3, 1, ?4) RETURNING id",
        name, url, has_token, added_ms)));
    if (!id) return std::unexpected(CoreError::storage("the new tool server got no id"));
    return *id;
}

Result<std::optional<McpServerRow>> get(db::Connection& conn, std::string_view id) {
    std::string key(id);
    auto rows = TRY(select(conn, "WHERE id = ?1", &key));
    if (rows.empty()) return std::optional<McpServerRow>{};
    return std::optional<McpServerRow>(std::move(rows.front()));
}

Result<std::vector<McpServerRow>> list(db::Connection& conn) { return select(conn, "ORDER BY added_ms, rowid", nullptr); }

Result<> set_health(db::Connection& conn, std::string_view id, ServerHealth health,
                    const std::optional<std::string>& detail, std::int64_t checked_ms,
                    const std::optional<std::string>& tools_json) {
    TRY(sql(conn.execute("UPDATE mcp_server SET health = ?2, health_detail = ?3, checked_ms = ?4, "
                         "tools_json = COALESCE(?5, tools_json) WHERE id = ?1",
                         id, word(health), detail, checked_ms, tools_json)));
    return {};
}

Result<> set_enabled(db::Connection& conn, std::string_view id, bool enabled) {
    TRY(sql(conn.execute("UPDATE mcp_server SET enabled = ?2 WHERE id = ?1", id, enabled)));
    return {};
}

Result<bool> remove(db::Connection& conn, std::string_view id) {
    return TRY(sql(conn.execute("DELETE FROM mcp_server WHERE id = ?1", id))) > 0;
}

}  // namespace tolvar::tools::mcp::store
