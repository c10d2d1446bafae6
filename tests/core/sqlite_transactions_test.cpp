// A transaction or outermost savepoint that reads and then writes on the
// store while a second connection on the same file (the engine's, the tool)
// writes: its write and commit succeed, and the other connection's write
// waits for it. A deferred one would fail at once with "database is locked".
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "db/sqlite.h"
#include "support/temp_dir.h"

namespace tolvar::testing {
namespace {

db::Connection open_on(const TempDir& dir) {
    auto conn = db::Connection::open((dir / "store.db").string(), db::store_open_flags);
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().text());
    EXPECT_TRUE(conn->exec("PRAGMA journal_mode = WAL"));
    return std::move(*conn);
}

struct Opened {
    const char* name;
    // Begins on conn; commit() answers whether the commit went through.
    std::function<std::function<bool()>(db::Connection&)> begin;
};

TEST(SqliteTransactions, AWriterThatReadsFirstKeepsItsWriteWhileAnotherConnectionWrites) {
    const Opened cases[] = {
        {"transaction",
         [](db::Connection& c) -> std::function<bool()> {
             auto tx = std::make_shared<db::Transaction>(std::move(*db::Transaction::begin(c)));
             return [tx] { return tx->commit().has_value(); };
         }},
        {"savepoint",
         [](db::Connection& c) -> std::function<bool()> {
             auto sp = std::make_shared<db::Savepoint>(std::move(*db::Savepoint::begin(c, "turn")));
             return [sp] { return sp->commit().has_value(); };
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto mine = open_on(dir);
        ASSERT_TRUE(mine.exec("CREATE TABLE t (a INTEGER); INSERT INTO t VALUES (1)"));
        auto other = open_on(dir);
        ASSERT_TRUE(other.exec("PRAGMA busy_timeout = 0"));

        auto commit = c.begin(mine);
        ASSERT_TRUE(mine.query_value<std::int64_t>("SELECT count(*) FROM t"));
        const bool other_wrote = other.exec("INSERT INTO t VALUES (2)").has_value();
        auto wrote = mine.exec("INSERT INTO t VALUES (3)");
        EXPECT_TRUE(wrote) << wrote.error().text();
        EXPECT_TRUE(commit());
        EXPECT_FALSE(other_wrote) << "the other connection waits for the open writer";
        EXPECT_TRUE(other.exec("INSERT INTO t VALUES (2)")) << "and writes once it is done";
        EXPECT_EQ(other.query_value<std::int64_t>("SELECT count(*) FROM t").value_or(std::nullopt), 3);
    }
}

// Inside a transaction a savepoint nests: rolled back, it undoes its own
// writes and leaves the outer transaction open with its own.
TEST(SqliteTransactions, ASavepointInsideATransactionRollsBackOnlyItsOwnWrites) {
    TempDir dir;
    auto conn = open_on(dir);
    ASSERT_TRUE(conn.exec("CREATE TABLE t (a INTEGER)"));
    auto tx = db::Transaction::begin(conn);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn.exec("INSERT INTO t VALUES (1)"));
    {
        auto sp = db::Savepoint::begin(conn, "inner");
        ASSERT_TRUE(sp);
        ASSERT_TRUE(conn.exec("INSERT INTO t VALUES (2)"));
    }
    EXPECT_FALSE(conn.autocommit());
    ASSERT_TRUE(tx->commit());
    EXPECT_EQ(conn.query_value<std::int64_t>("SELECT sum(a) FROM t").value_or(std::nullopt), 1);
}

}  // namespace
}  // namespace tolvar::testing
