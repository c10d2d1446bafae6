// A connection keeps the statements it compiled: the next prepare of the same
// text takes one back reset, without its bindings and without a read left
// open, and a text it could never find again is not kept.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "db/sqlite.h"
#include "support/temp_dir.h"

namespace tolvar::testing {
namespace {

// How many times this statement has run to its end or been reset mid-rows:
// 0 for one compiled just now.
int runs(const db::Statement& s) { return sqlite3_stmt_status(s.handle(), SQLITE_STMTSTATUS_RUN, 0); }

// This process's descriptors open on the store or its log files.
int open_on(const std::filesystem::path& store) {
    int n = 0;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(fd.path(), ec);
        if (!ec && target.string().starts_with(store.string())) ++n;
    }
    return n;
}

db::Connection store(const TempDir& dir) {
    auto conn = db::Connection::open((dir / "store.db").string(), db::store_open_flags);
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().text());
    EXPECT_TRUE(conn->exec("PRAGMA journal_mode = WAL; CREATE TABLE t (a INTEGER); INSERT INTO t VALUES (1), (2), (3)"));
    return std::move(*conn);
}

TEST(SqliteStatements, ATextPreparedAgainTakesBackItsStatementClean) {
    TempDir dir;
    auto conn = store(dir);
    ASSERT_EQ(conn.query_value<std::int64_t>("SELECT ?1", 5).value(), 5);

    // Taken back, and the 5 bound before is gone: a fresh statement reads NULL.
    auto again = conn.prepare("SELECT ?1");
    ASSERT_TRUE(again);
    EXPECT_EQ(runs(*again), 1);
    ASSERT_TRUE(again->step().value());
    EXPECT_TRUE(again->is_null(0));

    // The same text twice at once: the second is compiled anew, both work.
    auto second = conn.prepare("SELECT ?1");
    ASSERT_TRUE(second);
    EXPECT_NE(second->handle(), again->handle());
    EXPECT_EQ(runs(*second), 0);
    ASSERT_TRUE(second->bind(1, std::int64_t{7}));
    ASSERT_TRUE(second->step().value());
    EXPECT_EQ(second->int64(0), 7);
}

TEST(SqliteStatements, AStatementLeftMidRowsHoldsNothingOpen) {
    TempDir dir;
    auto conn = store(dir);
    // query_value reads the first of three rows and stops there.
    ASSERT_EQ(conn.query_value<std::int64_t>("SELECT a FROM t ORDER BY a").value(), 1);
    // VACUUM refuses while any statement is still running.
    EXPECT_TRUE(conn.exec("VACUUM")) << conn.last_error().message;
    // A write from another connection is seen by the kept statement's next run.
    {
        auto other = db::Connection::open((dir / "store.db").string(), db::store_open_flags);
        ASSERT_TRUE(other);
        ASSERT_TRUE(other->exec("DELETE FROM t WHERE a = 1"));
        EXPECT_EQ(other->query_value<std::int64_t>("PRAGMA wal_checkpoint(TRUNCATE)").value(), 0)
            << "a reader of the first connection still holds the log";
    }
    EXPECT_EQ(conn.query_value<std::int64_t>("SELECT a FROM t ORDER BY a").value(), 2);
    // And a kept statement follows a change of its table, as a store upgrade makes.
    ASSERT_TRUE(conn.execute("SELECT * FROM t"));
    ASSERT_TRUE(conn.exec("ALTER TABLE t ADD COLUMN b TEXT DEFAULT 'x'"));
    auto all = conn.prepare("SELECT * FROM t");
    ASSERT_TRUE(all);
    EXPECT_EQ(runs(*all), 1);
    ASSERT_TRUE(all->step().value());
    EXPECT_EQ(all->text(1), "x");
}

TEST(SqliteStatements, OnlyTextsThatCanBeFoundAgainAreKeptAndOnlyUpToTheBound) {
    TempDir dir;
    auto conn = store(dir);
    // Each kept text, used once, then asked for again: kept or compiled anew.
    struct Case {
        std::string sql;
        bool kept;
    };
    const std::vector<Case> cases{
        {"SELECT count(*) FROM t", true},
        {"SELECT count(*) FROM t;", true},
        // Only the first statement is compiled; its text is not the one asked for.
        {"SELECT 1; SELECT 2", false},
        {"SELECT 3;  ", false},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(conn.execute(c.sql)) << c.sql;
        auto again = conn.prepare(c.sql);
        ASSERT_TRUE(again) << c.sql;
        EXPECT_EQ(runs(*again), c.kept ? 1 : 0) << c.sql;
    }
    // Hundreds of texts built per call: the oldest make room, the newest stay.
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(conn.execute(fmt::format("SELECT {}", i)));
    auto oldest = conn.prepare("SELECT 0");
    auto newest = conn.prepare("SELECT 299");
    ASSERT_TRUE(oldest && newest);
    EXPECT_EQ(runs(*oldest), 0);
    EXPECT_EQ(runs(*newest), 1);
}

TEST(SqliteStatements, AConnectionClosesWithStatementsKeptAndOneStillHeld) {
    TempDir dir;
    std::optional<db::Statement> held;
    {
        auto conn = store(dir);
        ASSERT_TRUE(conn.execute("SELECT a FROM t"));
        auto stmt = conn.prepare("SELECT a FROM t WHERE a > ?1");
        ASSERT_TRUE(stmt);
        held = std::move(*stmt);
        ASSERT_TRUE(held->bind(1, std::int64_t{1}));
        ASSERT_TRUE(held->step().value());
    }
    // The handle stays usable until its last statement goes, and is gone
    // with it: nothing kept on the closed connection holds its files open.
    EXPECT_EQ(held->int64(0), 2);
    EXPECT_GT(open_on(dir / "store.db"), 0);
    held.reset();
    EXPECT_EQ(open_on(dir / "store.db"), 0);
}

}  // namespace
}  // namespace tolvar::testing
