// How the developer tool opens a data folder's store: the way the app does,
// with the at-rest key prepared as at start-up and through
// schema::open_with_key, so every command sees a migrated, encrypted store.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "command.h"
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

// Runs body (Result<json::Value> from a connection) on the folder's shared
// store and prints its value, or its error with status 1.
template <class F>
int with_store(const std::string& dir, F&& body) {
    auto store = open_shared_store(dir);
    if (!store) return print_error(store.error());
    auto result = (*store)->with_conn_mut([&](db::Connection& conn) -> Result<json::Value> { return body(conn); });
    if (!result) return print_error(result.error());
    print(*result);
    return 0;
}

}  // namespace tolvar::tool
