// A migrated store for the network tests and the network benchmark.
#pragma once

#include <filesystem>
#include <string_view>

#include "db/chat_db.h"

namespace tolvar::testing {

// A fresh migrated store at path, or the existing store there reopened.
// Aborts the test program when that fails.
db::SharedChatDb open_network_store(const std::filesystem::path& path);

// Stores a value of the app's setting table (JSON text).
void put_setting(db::ChatDb& db, std::string_view key, std::string_view value_json);
// Runs a statement batch on the shared connection; aborts when it fails.
void exec_sql(db::ChatDb& db, std::string_view sql);

}  // namespace tolvar::testing
