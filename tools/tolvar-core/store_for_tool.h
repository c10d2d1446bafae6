// How the developer tool opens a data folder's store: the way the app does,
// with the at-rest key prepared as at start-up and through
// schema::open_with_key, so every command sees a migrated, encrypted store.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "core_error.h"
#include "db/chat_db.h"
#include "db/sqlite.h"
#include "schema/error.h"

namespace tolvar::tool {

std::filesystem::path store_in(const std::string& dir);

// The store, or the start-up verdict that kept it closed.
std::expected<db::Connection, schema::SchemaOutcome> open_store(const std::string& dir);
// The same for commands that report CoreErrors.
Result<db::Connection> open_store_for_tool(const std::string& dir);
Result<db::SharedChatDb> open_shared_store(const std::string& dir);

// Prints the error as JSON on standard output; answers exit status 1.
int print_error(const CoreError& error);

}  // namespace tolvar::tool
