// Helpers for the store tests: stores built at a chosen version by running
// the real migration texts, and small file utilities.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "db/sqlite.h"

namespace tolvar::testing {

// A plain store at `version`: migrations 1..version in one transaction and
// user_version set, closed again (no log left behind).
void make_store_at(const std::filesystem::path& path, int version);

db::Connection open_raw(const std::filesystem::path& path);

std::int64_t user_version(db::Connection& conn);

// Names of the entries in `dir`, sorted.
std::vector<std::string> entries_of(const std::filesystem::path& dir);

}  // namespace tolvar::testing
