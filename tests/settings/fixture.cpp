#include "settings/fixture.h"

#include <stdexcept>

#include "support/migrated_store.h"

namespace tolvar::testing {

db::Connection open_settings_store(const std::filesystem::path& file) { return open_migrated_store(file); }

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
