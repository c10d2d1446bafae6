/*
 * Keeps one on/off switch in the row with id 1, where no row reads as off, and pairs each write of
 * the switch with an audit row inside one savepoint.
 */
#include "settings/storage_protection.h"

#include <fmt/format.h>

#include "db/sql_ids.h"

namespace tolvar::settings {

Result<bool> storage_protection_enabled(db::Connection& conn) {
    auto stmt = TRY(conn.prepare("SELECT enabled FROM storage_protection_setting WHERE id = 1"));
    if (!TRY(stmt.step())) return false;
    // SQLite can hold any type in an ordinary column whatever its declaration, so the type is
    // tested before int64 could turn text or null into a number.
    if (sqlite3_column_type(stmt.handle(), 0) != SQLITE_INTEGER)
        return std::unexpected(CoreError::storage("storage protection: enabled is not an integer"));
    // Only 1 is on; any other integer reads as off.
    return stmt.int64(0) == 1;
}

Result<bool> set_storage_protection_enabled(db::Connection& conn, bool enabled) {
    // The time goes in as an SQL expression that runs with each execution, so building the text
    // once does not freeze it.
    static const std::string upsert = fmt::format(
        "INSERT INTO storage_protection_setting (id, enabled, updated_at) VALUES (1, ?1, {}) ON CONFLICT (id) DO "
        "UPDATE SET enabled = excluded.enabled, updated_at = excluded.updated_at",
        db::now_sql);
    static const std::string audit = fmt::format(
        "INSERT INTO audit_event (id, actor, action, entity_type, entity_id, occurred_at) VALUES ({}, 'user', ?1, "
        "'settings', 'storage_protection', {})",
        db::uuid_v4_sql, db::now_sql);
    // The switch and its audit row land together or not at all.
    auto savepoint = TRY(db::Savepoint::begin(conn, "storage_protection"));
    TRY(conn.execute(upsert, std::int64_t{enabled ? 1 : 0}));
    TRY(conn.execute(audit, enabled ? "enable_storage_protection" : "disable_storage_protection"));
    TRY(savepoint.commit());
    return enabled;
}

}  // namespace tolvar::settings
