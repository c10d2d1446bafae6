// A store at the current schema version, made the way the app makes it.
// Migrating takes a few hundred milliseconds, so each test program migrates
// one template once and copies its bytes for every store it hands out.
#pragma once

#include <filesystem>

#include "db/sqlite.h"

namespace tolvar::testing {

// A fresh migrated store at path (which must not exist yet), opened through
// schema::open_with_key without a key. Aborts the test program on failure.
db::Connection open_migrated_store(const std::filesystem::path& path);

}  // namespace tolvar::testing
