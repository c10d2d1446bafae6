#include "settings/fixture.h"

#include <stdexcept>

namespace tolvar::testing {

namespace {
constexpr std::string_view settings_tables = R"sql(
CREATE TABLE setting (
    key TEXT PRIMARY KEY,
    value_json TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE storage_protection_setting (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    enabled INTEGER NOT NULL CHECK (enabled IN (0, 1)),
    updated_at TEXT NOT NULL
);
CREATE TABLE audit_event (
    id TEXT PRIMARY KEY NOT NULL,
    actor TEXT NOT NULL,
    action TEXT NOT NULL,
    entity_type TEXT NOT NULL,
    entity_id TEXT NOT NULL,
    occurred_at TEXT NOT NULL
);
CREATE INDEX idx_audit_event_entity ON audit_event (entity_type, entity_id);
)sql";
}  // namespace

db::Connection open_settings_store(const std::filesystem::path& file) {
    auto conn = db::Connection::open(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!conn) throw std::runtime_error(conn.error().text());
    if (auto r = conn->exec(settings_tables); !r) throw std::runtime_error(r.error().text());
    return std::move(*conn);
}

void SettingsTest::put_raw(const std::string& key, const std::string& value_json) {
    auto r = conn.execute(
        "INSERT INTO setting (key, value_json, updated_at) VALUES (?1, ?2, 'raw') ON CONFLICT (key) DO UPDATE SET "
        "value_json = excluded.value_json",
        key, value_json);
    ASSERT_TRUE(r) << r.error().text();
}

std::optional<std::string> SettingsTest::raw(const std::string& key) {
    auto r = conn.query_value<std::string>("SELECT value_json FROM setting WHERE key = ?1", key);
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
}

std::int64_t SettingsTest::count(const std::string& sql) {
    auto r = conn.query_value<std::int64_t>(sql);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r && *r ? **r : -1;
}

}  // namespace tolvar::testing
