// tolvar-schema-snapshot: runs the migrations on an empty in-memory database
// at build time and writes a C++ source with the statements that recreate the
// result in one go (tables, the rows the migrations seeded, indexes, views,
// triggers), which a brand-new store is then created from.
// Rule: the program writes nothing unless replaying its statements gives a
// database equal to the migrations' one, at two different clocks; any
// difference fails the build.
//
// Usage: tolvar-schema-snapshot OUTPUT.cpp MIGRATION.sql...
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/sql_quote.h"

namespace {

namespace fs = std::filesystem;

// The clock the databases see: SQLite's 'now' comes from the VFS, so a copy
// of the default VFS with a settable clock makes every time a migration
// writes known in advance.
sqlite3_int64 clock_ms = 0;  // milliseconds since the Julian epoch
sqlite3_vfs clock_vfs;
constexpr const char* clock_vfs_name = "tolvar-snapshot-clock";

int clock_now64(sqlite3_vfs*, sqlite3_int64* out) {
    *out = clock_ms;
    return SQLITE_OK;
}
int clock_now(sqlite3_vfs*, double* out) {
    *out = static_cast<double>(clock_ms) / 86400000.0;
    return SQLITE_OK;
}

void install_clock() {
    clock_vfs = *sqlite3_vfs_find(nullptr);
    clock_vfs.zName = clock_vfs_name;
    clock_vfs.pNext = nullptr;
    clock_vfs.xCurrentTime = clock_now;
    if (clock_vfs.iVersion >= 2) clock_vfs.xCurrentTimeInt64 = clock_now64;
    sqlite3_vfs_register(&clock_vfs, 0);
}

// Two clocks that differ in every field from the year down to the millisecond.
constexpr sqlite3_int64 unix_epoch_ms = 210866760000000LL;
constexpr sqlite3_int64 first_clock = unix_epoch_ms + 981173106789LL;   // 2001-02-03T04:05:06.789Z
constexpr sqlite3_int64 second_clock = unix_epoch_ms + 1323785716172LL;  // 2011-12-13T14:15:16.172Z

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

std::string literal(sqlite3_stmt* s, int i);

void no_name_key(sqlite3_context* ctx, int, sqlite3_value**) {
    sqlite3_result_error(ctx, "an empty database holds no name to key", -1);
}

class Database {
public:
    Database() {
        if (sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, clock_vfs_name) != SQLITE_OK)
            fail("cannot open an in-memory database");
        // As on the store's own connection while it migrates.
        exec("PRAGMA foreign_keys = ON");
        // The store's connection has the program's name key; a migration
        // that keys stored names finds none in an empty database, so this
        // stand-in is named for the statements to prepare and fails if called.
        if (sqlite3_create_function_v2(db_, "name_key", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, no_name_key,
                                       nullptr, nullptr, nullptr) != SQLITE_OK)
            fail("cannot name name_key");
    }
    ~Database() { sqlite3_close(db_); }
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    void exec(const std::string& sql, const std::string& what = {}) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            std::string text = error ? error : "unknown error";
            sqlite3_free(error);
            fail((what.empty() ? sql : what) + ": " + text);
        }
    }

    // Runs one query, calling `row` for each result row.
    void each(const std::string& sql, const std::function<void(sqlite3_stmt*)>& row) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
            fail(sql + ": " + sqlite3_errmsg(db_));
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) row(stmt);
        std::string error = sqlite3_errmsg(db_);
        sqlite3_finalize(stmt);
        if (rc != SQLITE_DONE) fail(sql + ": " + error);
    }

    std::vector<std::vector<std::string>> texts(const std::string& sql) {
        std::vector<std::vector<std::string>> rows;
        each(sql, [&](sqlite3_stmt* s) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(s); ++i) row.push_back(literal(s, i));
            rows.push_back(std::move(row));
        });
        return rows;
    }

private:
    sqlite3* db_ = nullptr;
};

// A value as an SQL literal that reads back as the same type and bytes.
std::string literal(sqlite3_stmt* s, int i) {
    switch (sqlite3_column_type(s, i)) {
        case SQLITE_NULL: return "NULL";
        case SQLITE_INTEGER: return std::to_string(sqlite3_column_int64(s, i));
        case SQLITE_FLOAT: {
            double v = sqlite3_column_double(s, i);
            if (!std::isfinite(v)) fail("a seeded value is not a finite number");
            char buffer[64];
            std::snprintf(buffer, sizeof buffer, "%.17g", v);
            std::string out = buffer;
            if (out.find_first_of(".eE") == std::string::npos) out += ".0";
            return out;
        }
        case SQLITE_TEXT: {
            std::string text(reinterpret_cast<const char*>(sqlite3_column_text(s, i)),
                             static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
            if (text.find('\0') != std::string::npos) fail("a seeded text holds a NUL byte");
            return tolvar::db::quote_literal(text);
        }
        default: {
            auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(s, i));
            std::string out = "X'";
            static const char digits[] = "0123456789ABCDEF";
            for (int k = 0; k < sqlite3_column_bytes(s, i); ++k) {
                out += digits[bytes[k] >> 4];
                out += digits[bytes[k] & 15];
            }
            return out + "'";
        }
    }
}

// Seeded values that carry the time of the migration are written as the
// expression that computes them, so a new store gets its own creation time.
// A value that differs between the two clocks in no form listed here (a new
// time format, randomness) stops the build.
const std::vector<std::string> clock_forms = {
    "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')",
    "strftime('%Y-%m-%dT%H:%M:%SZ', 'now')",
    "strftime('%s', 'now') || '000'",
    "CAST(strftime('%s', 'now') AS INTEGER) * 1000",
    "CAST(strftime('%s', 'now') AS INTEGER)",
    "CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER)",
    "strftime('%Y-%m-%d', 'now')",
};

std::string evaluated(Database& db, const std::string& expression) {
    std::string out;
    db.each("SELECT quote(" + expression + ")",
            [&](sqlite3_stmt* s) { out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0)); });
    return out;
}

struct Table {
    std::string name;
    bool rowid = true;
    bool is_virtual = false;
    std::vector<std::string> columns;  // those an INSERT may name (no generated ones)
};

std::vector<Table> user_tables(Database& db) {
    std::vector<Table> tables;
    // sqlite_master order is creation order, which keeps a parent before the
    // tables whose foreign keys name it.
    std::vector<std::string> names;
    db.each("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
            "ORDER BY rowid",
            [&](sqlite3_stmt* s) { names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0))); });
    for (const auto& name : names) {
        std::string type;
        bool without_rowid = false;
        db.each("SELECT type, wr FROM pragma_table_list WHERE schema = 'main' AND name = " + tolvar::db::quote_literal(name),
                [&](sqlite3_stmt* s) {
                    type = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
                    without_rowid = sqlite3_column_int(s, 1) != 0;
                });
        // Shadow tables are made, and filled, by their virtual table.
        if (type == "shadow") continue;
        Table t{name, !without_rowid && type == "table", type == "virtual", {}};
        db.each("SELECT name FROM pragma_table_xinfo(" + tolvar::db::quote_literal(name) + ") WHERE hidden = 0 ORDER BY cid",
                [&](sqlite3_stmt* s) { t.columns.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0))); });
        if (t.rowid && std::any_of(t.columns.begin(), t.columns.end(), [](const std::string& c) {
                return c == "rowid" || c == "_rowid_" || c == "oid";
            }))
            fail(name + ": a column named like the rowid hides it");
        tables.push_back(std::move(t));
    }
    return tables;
}

// Each seeded row as the literals of its rowid (when it has one) and columns.
std::vector<std::vector<std::string>> rows_of(Database& db, const Table& t) {
    std::string select = "SELECT ";
    if (t.rowid) select += "rowid, ";
    for (std::size_t i = 0; i < t.columns.size(); ++i) select += (i ? ", " : "") + tolvar::db::quote_identifier(t.columns[i]);
    select += " FROM " + tolvar::db::quote_identifier(t.name);
    if (t.rowid) select += " ORDER BY rowid";
    std::vector<std::vector<std::string>> rows;
    db.each(select, [&](sqlite3_stmt* s) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(s); ++i) row.push_back(literal(s, i));
        rows.push_back(std::move(row));
    });
    return rows;
}

std::unique_ptr<Database> migrate(const std::vector<std::pair<std::string, std::string>>& migrations,
                                  sqlite3_int64 at) {
    clock_ms = at;
    auto db = std::make_unique<Database>();
    db->exec("BEGIN IMMEDIATE");
    for (const auto& [name, text] : migrations) db->exec(text, "migration " + name);
    db->exec("COMMIT");
    return db;
}

std::vector<std::string> snapshot(Database& first, Database& second) {
    std::vector<std::string> statements;
    auto objects = [&](const std::string& where) {
        first.each("SELECT sql FROM sqlite_master WHERE " + where +
                       " AND sql IS NOT NULL AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY rowid",
                   [&](sqlite3_stmt* s) { statements.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0))); });
    };
    auto tables = user_tables(first);
    for (const auto& t : tables) {
        first.each("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = " + tolvar::db::quote_literal(t.name),
                   [&](sqlite3_stmt* s) { statements.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0))); });
    }
    // Rows go in before any trigger exists, so none fires twice.
    for (const auto& t : tables) {
        auto rows = rows_of(first, t);
        auto other = rows_of(second, t);
        if (rows.empty()) continue;
        if (t.is_virtual) fail(t.name + ": the migrations seed a virtual table");
        if (rows.size() != other.size()) fail(t.name + ": the number of seeded rows depends on the clock");
        std::string columns = t.rowid ? "rowid" : "";
        for (const auto& c : t.columns) columns += (columns.empty() ? "" : ", ") + tolvar::db::quote_identifier(c);
        for (std::size_t r = 0; r < rows.size(); ++r) {
            std::string values;
            for (std::size_t i = 0; i < rows[r].size(); ++i) {
                std::string value = rows[r][i];
                if (value != other[r][i]) {
                    std::optional<std::string> form;
                    for (const auto& f : clock_forms) {
                        clock_ms = first_clock;
                        bool at_first = evaluated(first, f) == value;
                        clock_ms = second_clock;
                        if (at_first && evaluated(first, f) == other[r][i]) {
                            form = f;
                            break;
                        }
                    }
                    if (!form) fail(t.name + ": a seeded value changes with the clock in a form not known here");
                    value = *form;
                }
                values += (i ? ", " : "") + value;
            }
            statements.push_back("INSERT INTO " + tolvar::db::quote_identifier(t.name) + " (" + columns + ") VALUES (" + values + ")");
        }
    }
    bool has_sequence = false;
    first.each("SELECT 1 FROM sqlite_master WHERE name = 'sqlite_sequence'", [&](sqlite3_stmt*) { has_sequence = true; });
    if (has_sequence) {
        first.each("SELECT name, seq FROM sqlite_sequence ORDER BY rowid", [&](sqlite3_stmt* s) {
            statements.push_back("INSERT INTO sqlite_sequence (name, seq) VALUES (" + literal(s, 0) + ", " +
                                 literal(s, 1) + ")");
        });
    }
    objects("type = 'index'");
    objects("type = 'view'");
    objects("type = 'trigger'");
    return statements;
}

// Everything that makes two databases the same store, as sorted lines.
std::vector<std::string> describe(Database& db) {
    std::vector<std::string> lines;
    auto add = [&](const std::string& tag, const std::string& sql) {
        for (const auto& row : db.texts(sql)) {
            std::string line = tag;
            for (const auto& v : row) line += "|" + v;
            lines.push_back(std::move(line));
        }
    };
    add("master", "SELECT type, name, tbl_name, sql FROM sqlite_master");
    add("pragma", "SELECT 'user_version', user_version FROM pragma_user_version "
                  "UNION ALL SELECT 'application_id', application_id FROM pragma_application_id");
    for (const auto& row : db.texts("SELECT name, type FROM pragma_table_list WHERE schema = 'main' AND name != 'sqlite_schema'")) {
        const std::string& name = row[0];
        const std::string q = tolvar::db::quote_literal(name);
        add("xinfo|" + name, "SELECT * FROM pragma_table_xinfo(" + q + ")");
        add("fk|" + name, "SELECT * FROM pragma_foreign_key_list(" + q + ")");
        add("index|" + name, "SELECT * FROM pragma_index_list(" + q + ")");
        for (const auto& index : db.texts("SELECT name FROM pragma_index_list(" + q + ")"))
            add("ixinfo|" + index[0], "SELECT * FROM pragma_index_xinfo(" + tolvar::db::quote_literal(index[0]) + ")");
        if (row[1] == "table" || row[1] == "shadow") {
            bool rowid = db.texts("SELECT wr FROM pragma_table_list WHERE schema = 'main' AND name = " + q)[0][0] == "0";
            std::string select = "SELECT " + std::string(rowid ? "rowid, " : "") + "* FROM " + tolvar::db::quote_identifier(name);
            for (const auto& r : db.texts(select)) {
                std::string line = "row|" + name;
                for (const auto& v : r) line += "|" + v;
                lines.push_back(std::move(line));
            }
        }
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

void check_same(Database& migrated, const std::vector<std::string>& statements, sqlite3_int64 at) {
    clock_ms = at;
    Database rebuilt;
    rebuilt.exec("BEGIN IMMEDIATE");
    for (const auto& s : statements) rebuilt.exec(s);
    rebuilt.exec("COMMIT");
    auto want = describe(migrated);
    auto got = describe(rebuilt);
    if (want == got) return;
    std::vector<std::string> missing, extra;
    std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(missing));
    std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(extra));
    std::string text = "the snapshot does not rebuild the migrated schema";
    for (std::size_t i = 0; i < missing.size() && i < 20; ++i) text += "\n  only after the migrations: " + missing[i];
    for (std::size_t i = 0; i < extra.size() && i < 20; ++i) text += "\n  only from the snapshot: " + extra[i];
    fail(text);
}

// A C++ string literal holding exactly `text`'s bytes (octal escapes never
// run into the next character the way hex ones do).
std::string cpp_literal(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n\"\n    \"";
        } else if (c >= 0x20 && c < 0x7f && c != '?') {
            out += static_cast<char>(c);
        } else {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\%03o", c);
            out += buffer;
        }
    }
    return out + "\"";
}

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot read " + path.string());
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s OUTPUT.cpp MIGRATION.sql...\n", argv[0]);
        return 2;
    }
    try {
        install_clock();
        std::vector<fs::path> files(argv + 2, argv + argc);
        // The same order as the embedded list: by file name.
        std::sort(files.begin(), files.end(),
                  [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
        std::vector<std::pair<std::string, std::string>> migrations;
        for (const auto& f : files) migrations.emplace_back(f.filename().string(), read(f));

        auto first = migrate(migrations, first_clock);
        auto second = migrate(migrations, second_clock);
        auto statements = snapshot(*first, *second);
        check_same(*first, statements, first_clock);
        check_same(*second, statements, second_clock);

        std::string body = "// Generated at build time by tolvar-schema-snapshot from the migrations. Do not edit.\n"
                           "#include <cstddef>\n#include <string_view>\n\nnamespace tolvar::schema {\n\n"
                           "extern const std::size_t snapshot_version = " +
                           std::to_string(migrations.size()) + ";\nextern const std::string_view snapshot_statements[] = {\n";
        for (const auto& s : statements) body += "    " + cpp_literal(s) + ",\n";
        body += "};\nextern const std::size_t snapshot_statements_count = " + std::to_string(statements.size()) +
                ";\n\n}  // namespace tolvar::schema\n";

        const fs::path output = argv[1];
        if (!fs::exists(output) || read(output) != body) {
            fs::path temporary = output;
            temporary += ".tmp";
            {
                std::ofstream out(temporary, std::ios::binary);
                out << body;
                if (!out) fail("cannot write " + temporary.string());
            }
            fs::rename(temporary, output);
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tolvar-schema-snapshot: %s\n", e.what());
        return 1;
    }
}
