// The store of a real app run's data folder, opened as the app opens it:
// keyed with the at-rest key from the session's keychain (the app stopped).
#pragma once

#include <filesystem>
#include <optional>

#include "db/sqlite.h"

namespace tolvar::testing {

std::optional<db::Connection> open_app_store(const std::filesystem::path& data_dir);

}  // namespace tolvar::testing
