// Opens a store that the app or the developer tool wrote: it must be
// encrypted, and it is opened with the at-rest key kept in the keychain.
#pragma once

#include <filesystem>
#include <string>

#include "db/sqlite.h"

namespace tolvar::testing {

// Fails the test (and answers nullopt) when the file is not encrypted or no
// key opens it.
std::optional<db::Connection> open_written_store(const std::filesystem::path& path);

}  // namespace tolvar::testing
