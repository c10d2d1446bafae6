// How the developer tool opens a data folder's store.
#pragma once

#include <string>

#include "core_error.h"
#include "db/sqlite.h"

namespace tolvar::tool {

// TEMPORARY: opens DIR/tolvar.sqlite3 as a plain SQLite file and creates the
// settings tables if they are missing. Replace with schema::open_with_key
// (encryption, migrations) once store opening lands.
Result<db::Connection> open_store_for_tool(const std::string& dir);

// Prints the error as JSON on standard output; answers exit status 1.
int print_error(const CoreError& error);

}  // namespace tolvar::tool
