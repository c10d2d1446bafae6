// The search ranking: cached_bm25 gives bm25()'s value for every row, to the
// bit, on the first query and from its kept counts, and the counts follow
// every change to the store, whichever connection makes it.
#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

#include "db/sqlite.h"
#include "support/temp_dir.h"

namespace tolvar::testing {
namespace {

db::Connection open_at(const std::filesystem::path& path) {
    auto conn = db::Connection::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().text());
    // Row by row writes, each its own commit: no need to wait for the disk.
    EXPECT_TRUE(conn->exec("PRAGMA synchronous = OFF"));
    return std::move(*conn);
}

// "rowid: bm25 / cached" for every row where the two differ, and the rows matched.
std::string differences(db::Connection& conn, const std::string& query, int& rows) {
    auto stmt = conn.prepare("SELECT rowid, bm25(t), cached_bm25(t, 't', ?1) FROM t WHERE t MATCH ?1 ORDER BY rowid");
    EXPECT_TRUE(stmt) << (stmt ? "" : stmt.error().text());
    if (!stmt) return "no statement";
    (void)stmt->bind(1, query);
    std::string out;
    rows = 0;
    while (true) {
        auto more = stmt->step();
        if (!more) return "step: " + more.error().text();
        if (!*more) break;
        ++rows;
        if (stmt->real(1) != stmt->real(2))
            out += fmt::format("{}: {:a} / {:a}\n", stmt->int64(0), stmt->real(1), stmt->real(2));
    }
    return out;
}

// Random rows over a small vocabulary: "alpha" lies in most of them, the
// rest in fewer and fewer.
void add_rows(db::Connection& conn, int count, unsigned seed) {
    static const char* words[] = {"alpha", "beta", "gamma", "budget", "budgetary", "review", "don't", "delta", "x"};
    std::mt19937 rng(seed);
    for (int i = 0; i < count; ++i) {
        std::string text = rng() % 4 ? "alpha" : "omega";
        for (int n = 1 + int(rng() % 12); n > 0; --n) text += std::string(" ") + words[1 + rng() % (1 + rng() % 8)];
        ASSERT_TRUE(conn.execute("INSERT INTO t (content) VALUES (?1)", text));
    }
}

TEST(CachedBm25, ScoresEveryRowAsBm25DoesOnTheFirstQueryAndFromItsKeptCounts) {
    TempDir dir;
    auto conn = open_at(dir / "rank.sqlite3");
    ASSERT_TRUE(conn.exec("CREATE VIRTUAL TABLE t USING fts5(content, prefix='2 3')"));
    // An odd number of rows, and "alpha" in more than half of them: its
    // weight is the floor however far it is counted.
    add_rows(conn, 401, 7);
    for (const char* query : {"\"alpha\"", "\"beta\"", "\"beta\" \"gam\"*", "\"alpha\" \"bu\"*", "\"alpha\" OR \"budget\"*",
                              "\"budget review\"", "\"don't\"", "\"gamma\" AND \"beta\"", "\"beta\" \"beta\"*",
                              "\"x\"*", "alpha NEAR(beta gamma)", "\"delta\" OR omega", "\"re\"* OR \"de\"*"}) {
        for (const char* round : {"first", "kept"}) {
            SCOPED_TRACE(fmt::format("{} ({})", query, round));
            int rows = 0;
            EXPECT_EQ(differences(conn, query, rows), "");
            EXPECT_GT(rows, 0);
        }
    }
}

TEST(CachedBm25, KeptCountsFollowEveryChangeToTheStore) {
    TempDir dir;
    auto conn = open_at(dir / "rank.sqlite3");
    ASSERT_TRUE(conn.exec("PRAGMA journal_mode = WAL"));
    ASSERT_TRUE(conn.exec("CREATE VIRTUAL TABLE t USING fts5(content, prefix='2 3')"));
    add_rows(conn, 101, 3);
    auto other = open_at(dir / "rank.sqlite3");
    const std::string query = "\"beta\" \"gam\"*";
    auto same = [&](const char* after) {
        SCOPED_TRACE(after);
        int rows = 0;
        EXPECT_EQ(differences(conn, query, rows), "");
        EXPECT_GT(rows, 0);
    };
    same("the first query");
    add_rows(conn, 40, 4);
    same("rows added on the same connection");
    add_rows(other, 40, 5);
    same("rows added on another connection");
    ASSERT_TRUE(conn.exec("BEGIN"));
    add_rows(conn, 40, 6);
    same("rows added inside a transaction");
    ASSERT_TRUE(conn.exec("ROLLBACK"));
    same("the transaction rolled back");
    ASSERT_TRUE(conn.exec("DELETE FROM t WHERE rowid % 3 = 0"));
    same("rows deleted");
    ASSERT_TRUE(other.exec("UPDATE t SET content = 'beta gamma' WHERE rowid % 5 = 1"));
    same("rows rewritten on another connection");
}

}  // namespace
}  // namespace tolvar::testing
