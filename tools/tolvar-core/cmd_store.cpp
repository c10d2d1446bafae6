// store open DIR, sql DIR "…": open the data folder's store the way the app
// does and look inside it.
#include <iostream>

#include "command.h"
#include "db/sqlite.h"
#include "schema/open.h"
#include "store_for_tool.h"

namespace tolvar::tool {
namespace cmd_store {

namespace {

// Opens a data folder's store and prints a success outcome or the rows of one SQL statement as
// JSON. Each row becomes an array in column order, without column names, and each value is
// converted by the type SQLite reports for that cell, not by the column's declared type. A store
// that fails to open is reported as JSON on standard output, while a statement that fails is
// reported on standard error; both exit 1.
json::Value cell(const db::Statement& row, int column) {
    switch (sqlite3_column_type(row.handle(), column)) {
        case SQLITE_NULL: return nullptr;
        case SQLITE_INTEGER: return row.int64(column);
        case SQLITE_FLOAT: return row.real(column);
        case SQLITE_BLOB: {
            // Blobs print as lower-case hex, the form sqlite's own hex() gives.
            static constexpr char digits[] = "0123456789abcdef";
            std::string hex;
            for (auto b : row.blob(column)) {
                // The high half of the byte goes first: 0x3f gives 3, then 15, which adds "3f". An
                // empty blob becomes an empty string, distinct from the null of a NULL cell.
                hex += digits[b >> 4];
                hex += digits[b & 15];
            }
            return hex;
        }
        default: return row.text(column);
    }
}

const ToolCommand store_open{"store", "open DIR", [](const Args& args) {
    if (args.size() != 2 || args[0] != "open") return usage_error("store");
    auto conn = open_store(args[1]);
    if (!conn) {
        print(conn.error().to_json());
        return 1;
    }
    print(schema::SchemaOutcome::ok().to_json());
    return 0;
}};

const ToolCommand sql{"sql", "DIR STATEMENT", [](const Args& args) {
    if (args.size() != 2) return usage_error("sql");
    auto conn = open_store(args[0]);
    if (!conn) {
        print(conn.error().to_json());
        return 1;
    }
    json::Value rows = json::Value::array();
    auto stmt = conn->prepare(args[1]);
    if (!stmt) {
        std::cerr << "tolvar-core sql: " << stmt.error().text() << "\n";
        return 1;
    }
    // An error and the end of the rows are told apart: a failed step exits at once and none of the
    // rows gathered so far are printed. A statement that yields no rows prints an empty array.
    while (true) {
        auto more = stmt->step();
        if (!more) {
            std::cerr << "tolvar-core sql: " << more.error().text() << "\n";
            return 1;
        }
        if (!*more) break;
        json::Value row = json::Value::array();
        for (int c = 0; c < stmt->column_count(); ++c) row.push_back(cell(*stmt, c));
        rows.push_back(std::move(row));
    }
    print(rows);
    return 0;
}};

}  // namespace

}  // namespace cmd_store
}  // namespace tolvar::tool
