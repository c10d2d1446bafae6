// A real migrated store file for the settings tests.
#pragma once

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "db/sqlite.h"
#include "support/temp_dir.h"

namespace tolvar::testing {

db::Connection open_settings_store(const std::filesystem::path& file);

class SettingsTest : public ::testing::Test {
protected:
    SettingsTest() : conn(open_settings_store(dir / "tolvar.sqlite3")) {}

    // Writes a row as another writer would, bypassing the setters.
    void put_raw(const std::string& key, const std::string& value_json);
    std::optional<std::string> raw(const std::string& key);
    std::int64_t count(const std::string& sql);

    TempDir dir;
    db::Connection conn;
};

}  // namespace tolvar::testing
