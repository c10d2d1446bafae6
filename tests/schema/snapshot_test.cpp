// A brand-new store is created from the build-time snapshot instead of
// replaying the migrations: the result must be the same store in every way a
// reader can see, plain and keyed, and a failure part-way through the
// snapshot must leave nothing behind.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "at_rest/cipher_vfs.h"
#include "db/sql_quote.h"
#include "schema/open.h"
#include "store_support.h"
#include "support/temp_dir.h"

namespace tolvar {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const std::string snapshot_key(64, 'b');

// Migrations write the time they ran ('now' comes from the VFS); a fixed
// clock in front of the default VFS lets the seeded rows be compared exactly.
class FixedClock {
public:
    FixedClock() {
        at_rest::cipher_vfs::install();
        previous_ = sqlite3_vfs_find(nullptr);
        clock_ = *previous_;
        clock_.zName = "tolvar-test-fixed-clock";
        clock_.pNext = nullptr;
        clock_.xCurrentTime = [](sqlite3_vfs*, double* out) {
            *out = static_cast<double>(now_ms) / 86400000.0;
            return SQLITE_OK;
        };
        clock_.xCurrentTimeInt64 = [](sqlite3_vfs*, sqlite3_int64* out) {
            *out = now_ms;
            return SQLITE_OK;
        };
        sqlite3_vfs_register(&clock_, 1);
    }
    ~FixedClock() {
        sqlite3_vfs_unregister(&clock_);
        sqlite3_vfs_register(previous_, 1);
    }
    FixedClock(const FixedClock&) = delete;
    FixedClock& operator=(const FixedClock&) = delete;

    // 2021-03-04T05:06:07.890Z, in milliseconds since the Julian epoch.
    static constexpr sqlite3_int64 now_ms = 210866760000000LL + 1614834367890LL;

private:
    sqlite3_vfs* previous_ = nullptr;
    sqlite3_vfs clock_{};
};

std::vector<std::string> lines(db::Connection& conn, const std::string& tag, const std::string& sql) {
    std::vector<std::string> out;
    auto r = conn.for_each(sql, [&](db::Statement& row) {
        std::string line = tag;
        for (int i = 0; i < row.column_count(); ++i) line += "|" + row.optional_text(i).value_or("<null>");
        out.push_back(std::move(line));
    });
    EXPECT_TRUE(r) << sql << ": " << r.error().text();
    return out;
}

// Everything that tells two stores apart, as a sorted list of lines: the
// schema rows, every table's columns, keys, indexes and rows (full-text
// shadow tables included), and the pragmas kept in the file.
std::vector<std::string> describe(db::Connection& conn) {
    std::vector<std::string> all;
    auto add = [&](std::vector<std::string> more) { all.insert(all.end(), more.begin(), more.end()); };
    add(lines(conn, "master", "SELECT type, name, tbl_name, sql FROM sqlite_master"));
    add(lines(conn, "pragma",
              "SELECT 'user_version', user_version FROM pragma_user_version UNION ALL "
              "SELECT 'application_id', application_id FROM pragma_application_id UNION ALL "
              "SELECT 'auto_vacuum', auto_vacuum FROM pragma_auto_vacuum UNION ALL "
              "SELECT 'encoding', encoding FROM pragma_encoding UNION ALL "
              "SELECT 'journal_mode', journal_mode FROM pragma_journal_mode"));
    std::vector<std::pair<std::string, std::string>> tables;
    (void)conn.for_each("SELECT name, type, wr FROM pragma_table_list WHERE schema = 'main' AND name != 'sqlite_schema'",
                        [&](db::Statement& row) {
                            bool rowid = row.int64(2) == 0 && row.text(1) != "view" && row.text(1) != "virtual";
                            tables.emplace_back(row.text(0), rowid ? "rowid" : row.text(1));
                        });
    EXPECT_GT(tables.size(), 50u);
    for (const auto& [name, kind] : tables) {
        const std::string q = db::quote_literal(name);
        add(lines(conn, "xinfo|" + name, "SELECT * FROM pragma_table_xinfo(" + q + ")"));
        add(lines(conn, "fk|" + name, "SELECT * FROM pragma_foreign_key_list(" + q + ")"));
        add(lines(conn, "index|" + name, "SELECT * FROM pragma_index_list(" + q + ")"));
        for (const auto& index : lines(conn, "", "SELECT name FROM pragma_index_list(" + q + ")")) {
            std::string index_name = index.substr(1);
            add(lines(conn, "ixinfo|" + index_name, "SELECT * FROM pragma_index_xinfo(" + db::quote_literal(index_name) + ")"));
        }
        if (kind == "view" || kind == "virtual") continue;  // their rows live in their tables
        std::string select = "SELECT ";
        select += kind == "rowid" ? "quote(rowid)" : "''";
        for (const auto& column : lines(conn, "", "SELECT name FROM pragma_table_xinfo(" + q + ")"))
            select += ", quote(" + db::quote_identifier(column.substr(1)) + ")";
        add(lines(conn, "row|" + name, select + " FROM " + db::quote_identifier(name)));
    }
    std::sort(all.begin(), all.end());
    return all;
}

std::string difference(const std::vector<std::string>& want, const std::vector<std::string>& got) {
    std::vector<std::string> missing, extra;
    std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(missing));
    std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(extra));
    std::string text;
    for (const auto& l : missing) text += "\n  only after replaying: " + l;
    for (const auto& l : extra) text += "\n  only from the snapshot: " + l;
    return text;
}

std::int64_t schema_changes(db::Connection& conn) {
    return conn.query_value<std::int64_t>("PRAGMA schema_version").value().value();
}

TEST(StoreSnapshot, NewStoreEqualsOneBuiltByEveryMigration) {
    FixedClock clock;
    for (std::optional<std::string> key : {std::optional<std::string>{}, std::optional<std::string>{snapshot_key}}) {
        SCOPED_TRACE(key ? "keyed" : "plain");
        TempDir dir;
        // A copy of the list is not the embedded one, so it replays every
        // migration from an empty file, as every new store did before.
        auto embedded = schema::migrations();
        std::vector<std::string_view> replay(embedded.begin(), embedded.end());
        auto replayed = schema::open_with_key(dir / "replayed.sqlite3", key, replay);
        ASSERT_TRUE(replayed) << replayed.error().message();
        auto fresh = schema::open_with_key(dir / "fresh.sqlite3", key);
        ASSERT_TRUE(fresh) << fresh.error().message();

        auto want = describe(*replayed);
        auto got = describe(*fresh);
        EXPECT_TRUE(want == got) << difference(want, got);
        EXPECT_EQ(testing::user_version(*fresh), 81);
        EXPECT_EQ(fresh->query_value<std::string>("SELECT created_at FROM assistant WHERE id = 'tolvar'").value(),
                  "2021-03-04T05:06:07.890Z");
        EXPECT_EQ(fresh->query_value<std::string>("SELECT value FROM network_pref WHERE key = 'records_start_ms'").value(),
                  "1614834367000");
        // The replay changes the schema far more often (every ALTER, DROP and
        // rename), which shows the new store did not come from it.
        EXPECT_LT(schema_changes(*fresh), schema_changes(*replayed));
        EXPECT_EQ(fresh->query_value<std::string>("PRAGMA integrity_check").value(), "ok");
    }
}

// The snapshot stamps a new store with the time it was made, not the time
// the program was built.
TEST(StoreSnapshot, SeededTimesAreTheCreationTime) {
    TempDir dir;
    auto conn = schema::open_with_key(dir / "tolvar.sqlite3", std::nullopt);
    ASSERT_TRUE(conn) << conn.error().message();
    auto age = conn->query_value<std::int64_t>(
        "SELECT abs(CAST(strftime('%s', 'now') AS INTEGER) * 1000 - CAST(value AS INTEGER)) FROM network_pref "
        "WHERE key = 'records_start_ms'");
    ASSERT_TRUE(age && *age);
    EXPECT_LE(**age, 60'000);
    auto created = conn->query_value<std::int64_t>(
        "SELECT abs(strftime('%s', 'now') - strftime('%s', created_at)) FROM assistant WHERE id = 'tolvar'");
    ASSERT_TRUE(created && *created);
    EXPECT_LE(**created, 60);
}

#if TOLVAR_TEST_HOOKS
TEST(StoreSnapshot, AFailurePartWayLeavesAnEmptyStoreThatOpensLater) {
    TempDir dir;
    auto path = dir / "tolvar.sqlite3";
    setenv("TOLVAR_FAIL_AT", "schema::upgrade::snapshot", 1);
    auto failed = schema::open_with_key(path, std::nullopt);
    unsetenv("TOLVAR_FAIL_AT");
    ASSERT_FALSE(failed);
    ASSERT_TRUE(failed.error().is<schema::SchemaError::Migration>());
    EXPECT_NE(failed.error().message().find("schema snapshot: injected failure"), std::string::npos)
        << failed.error().message();
    {
        auto raw = testing::open_raw(path);
        EXPECT_EQ(raw.query_value<std::int64_t>("SELECT count(*) FROM sqlite_master").value(), 0);
        EXPECT_EQ(testing::user_version(raw), 0);
    }
    auto conn = schema::open_with_key(path, std::nullopt);
    ASSERT_TRUE(conn) << conn.error().message();
    EXPECT_EQ(testing::user_version(*conn), 81);
    EXPECT_EQ(conn->query_value<std::int64_t>("SELECT count(*) FROM assistant").value(), 1);
}
#endif

}  // namespace
}  // namespace tolvar
