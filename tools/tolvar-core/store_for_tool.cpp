#include "store_for_tool.h"

#include "command.h"

namespace tolvar::tool {

namespace {
// TEMPORARY: the tables the migrations will create, as their owners define them.
constexpr std::string_view settings_tables = R"sql(
CREATE TABLE IF NOT EXISTS setting (
    key TEXT PRIMARY KEY,
    value_json TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS storage_protection_setting (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    enabled INTEGER NOT NULL CHECK (enabled IN (0, 1)),
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS audit_event (
    id TEXT PRIMARY KEY NOT NULL,
    actor TEXT NOT NULL,
    action TEXT NOT NULL,
    entity_type TEXT NOT NULL,
    entity_id TEXT NOT NULL,
    occurred_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_audit_event_entity ON audit_event (entity_type, entity_id);
)sql";
}  // namespace

Result<db::Connection> open_store_for_tool(const std::string& dir) {
    auto conn = TRY(db::Connection::open(dir + "/tolvar.sqlite3", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
    TRY(conn.exec("PRAGMA foreign_keys = ON; PRAGMA busy_timeout = 5000;"));
    TRY(conn.exec(settings_tables));
    return conn;
}

int print_error(const CoreError& error) {
    print(error.to_json());
    return 1;
}

}  // namespace tolvar::tool
