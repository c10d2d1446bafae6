// Real store files for the sync tests, migrated by the app's own
// migrations, plain or encrypted, with small helpers to write synced rows
// by plain SQL (so the triggers see them as the app's writes) and to run
// pages of changes from one store into another.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "db/sqlite.h"
#include "support/temp_dir.h"
#include "sync/sqlite_store.h"

namespace tolvar::testing {

inline constexpr std::string_view sync_test_key = "0f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbccddeeff0";

class SyncFile {
public:
    explicit SyncFile(bool encrypted = true);
    db::Connection conn;
    std::string device_id();  // after enabling
    std::filesystem::path path() const { return dir_ / "tolvar.sqlite3"; }

private:
    TempDir dir_;
};

// A UUID text made from a number, so tests can name rows.
std::string uuid(int n);

void exec(db::Connection& conn, const std::string& sql);
std::int64_t count(db::Connection& conn, const std::string& sql);
std::string text(db::Connection& conn, const std::string& sql);  // first column of the first row, "" if none

void add_thread(db::Connection& conn, const std::string& id, const std::string& title, bool is_private = false);
void add_message(db::Connection& conn, const std::string& id, const std::string& thread, const std::string& role,
                 const std::string& content, const char* finish = "stop");

// Pages of A's changes after the cursor, applied to B; answers the new cursor.
std::int64_t push(db::Connection& from, db::Connection& to, std::int64_t after = 0, std::uint64_t limit = 1000);

// Every synced column of every row, one line per row, in key order.
std::string synced_dump(db::Connection& conn);

}  // namespace tolvar::testing
