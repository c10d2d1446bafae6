// The search ranking: cached_bm25 gives bm25()'s value for every row, to the
// bit, on the first query and from its kept counts, and the counts follow
// every change to the store, whichever connection makes it; a write on the
// connection keeps them.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <utility>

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

// Messages and their index as the chat store keeps them: the index reads its
// text from the table, triggers keep it in step.
void create_messages(db::Connection& conn) {
    ASSERT_TRUE(conn.exec(
        "CREATE TABLE m (n INTEGER PRIMARY KEY, content TEXT NOT NULL);"
        "CREATE VIRTUAL TABLE t USING fts5(content, content='m', content_rowid='n', prefix='2 3');"
        "CREATE TRIGGER m_ai AFTER INSERT ON m BEGIN INSERT INTO t(rowid, content) VALUES (new.n, new.content); END;"
        "CREATE TRIGGER m_ad AFTER DELETE ON m BEGIN INSERT INTO t(t, rowid, content) VALUES ('delete', old.n, "
        "old.content); END;"
        "CREATE TRIGGER m_au AFTER UPDATE OF content ON m BEGIN INSERT INTO t(t, rowid, content) VALUES ('delete', "
        "old.n, old.content); INSERT INTO t(rowid, content) VALUES (new.n, new.content); END;"));
}

// Rows at rowids `step` apart from `first`, so that a few thousand of them
// spread over many blocks of rowids; "edge" lies in every other one, at the
// weight's floor or just above it as rows come and go.
void add_messages(db::Connection& conn, std::int64_t first, int count, std::int64_t step, unsigned seed) {
    static const char* words[] = {"beta", "gamma", "budget", "budgetary", "review", "delta", "x"};
    std::mt19937 rng(seed);
    for (int i = 0; i < count; ++i) {
        std::string text = rng() % 4 ? "alpha" : "omega";
        if (i % 2) text += " edge";
        for (int n = 1 + int(rng() % 8); n > 0; --n) text += std::string(" ") + words[rng() % (1 + rng() % 7)];
        ASSERT_TRUE(conn.execute("INSERT INTO m (n, content) VALUES (?1, ?2)", first + i * step, text));
    }
}

TEST(CachedBm25, KeptCountsStayExactThroughThisConnectionsWrites) {
    TempDir dir;
    auto conn = open_at(dir / "rank.sqlite3");
    ASSERT_TRUE(conn.exec("PRAGMA journal_mode = WAL"));
    create_messages(conn);
    add_messages(conn, 1, 3000, 97, 3);
    auto other = open_at(dir / "rank.sqlite3");
    const char* queries[] = {"\"alpha\"", "\"edge\"", "\"beta\" \"gam\"*", "\"budget review\"", "\"omega\" OR \"x\"*",
                             "\"bu\"*", "\"delta\" AND \"edge\"", "\"-\" \"alpha\""};
    auto same = [&](const std::string& after) {
        for (const char* query : queries) {
            SCOPED_TRACE(fmt::format("{} after {}", query, after));
            int rows = 0;
            EXPECT_EQ(differences(conn, query, rows), "");
            EXPECT_GT(rows, 0);
        }
    };
    // Each step on the connection that keeps the counts, then the same
    // queries: the kept counts must follow it.
    const std::pair<const char*, std::function<void()>> steps[] = {
        {"the first queries", [] {}},
        {"rows added past the last", [&] { add_messages(conn, 400000, 30, 1, 4); }},
        {"rows added at the edges of a block",
         [&] {
             for (int n : {16383, 16384})
                 ASSERT_TRUE(conn.execute("INSERT INTO m (n, content) VALUES (?1, 'alpha edge beta gamma')", n));
         }},
        {"one row grown as a reply streams",
         [&] { ASSERT_TRUE(conn.exec("UPDATE m SET content = content || ' edge beta' WHERE n = 400029")); }},
        {"a row rewritten in an early block",
         [&] { ASSERT_TRUE(conn.exec("UPDATE m SET content = 'gamma budget review' WHERE n = 971")); }},
        {"rows deleted in a few blocks", [&] { ASSERT_TRUE(conn.exec("DELETE FROM m WHERE n % 7 = 2 AND n < 60000")); }},
        {"rows without the common words added",
         [&] {
             for (int i = 0; i < 40; ++i)
                 ASSERT_TRUE(conn.execute("INSERT INTO m (n, content) VALUES (?1, 'omega x')", 500000 + i));
         }},
        {"a savepoint rolled back inside a committed transaction",
         [&] {
             ASSERT_TRUE(conn.exec("BEGIN; UPDATE m SET content = 'edge' WHERE n = 400010; SAVEPOINT s"));
             ASSERT_TRUE(conn.exec("UPDATE m SET content = 'beta' WHERE n < 5000 OR n = 400011"));
             same("the same, inside the transaction");
             ASSERT_TRUE(conn.exec("ROLLBACK TO s; COMMIT"));
         }},
        {"a transaction rolled back",
         [&] {
             ASSERT_TRUE(conn.exec("BEGIN; DELETE FROM m WHERE n > 100000"));
             add_messages(conn, 600000, 20, 1, 5);
             ASSERT_TRUE(conn.exec("ROLLBACK"));
         }},
        {"rows changed across many blocks",
         [&] { ASSERT_TRUE(conn.exec("UPDATE m SET content = content || ' alpha' WHERE n % 3 = 0")); }},
        {"rows deleted behind the index's back",
         [&] {
             ASSERT_TRUE(conn.exec("DROP TRIGGER m_ad; DELETE FROM m WHERE n BETWEEN 200000 AND 260000;"
                                   "CREATE TRIGGER m_ad AFTER DELETE ON m BEGIN INSERT INTO t(t, rowid, content) "
                                   "VALUES ('delete', old.n, old.content); END;"));
         }},
        // Its shadow tables emptied in one statement, which SQLite may do
        // without visiting a row.
        {"the index rebuilt", [&] { ASSERT_TRUE(conn.exec("INSERT INTO t(t) VALUES ('rebuild')")); }},
        {"a commit on another connection",
         [&] { ASSERT_TRUE(other.exec("UPDATE m SET content = 'alpha edge' WHERE n < 30000")); }},
        // Emptied in one statement again, and filled with a few blocks only.
        {"the index emptied and filled again",
         [&] {
             ASSERT_TRUE(conn.exec("DELETE FROM m WHERE n > 300000; INSERT INTO m (n, content) VALUES (50001, 'alpha "
                                   "edge beta gamma budget review omega x delta'); INSERT INTO t(t) VALUES "
                                   "('delete-all')"));
             ASSERT_TRUE(conn.exec("INSERT INTO t(rowid, content) SELECT n, content FROM m WHERE n < 60000"));
         }},
        // Another index under its name, as many rows, other rows in other blocks.
        {"another index renamed into its place",
         [&] {
             ASSERT_TRUE(conn.exec(
                 "CREATE VIRTUAL TABLE u USING fts5(content, content='m', content_rowid='n');"
                 "INSERT INTO u(rowid, content) SELECT 1000000 + row_number() OVER (ORDER BY n), content FROM (SELECT "
                 "n, content FROM m ORDER BY n = 50001 DESC, n DESC LIMIT (SELECT count(*) FROM t_docsize));"
                 "ALTER TABLE t RENAME TO t_before; ALTER TABLE u RENAME TO t"));
         }},
    };
    for (const auto& [name, step] : steps) {
        step();
        same(name);
    }
}

// A write on the connection that keeps the counts costs the next query only
// the rows near it, not a count of the table: the pages a query reads show
// it, against the same query once more and ranked by bm25(), which counts.
TEST(CachedBm25, AWriteOnTheConnectionKeepsTheCounts) {
    TempDir dir;
    auto conn = open_at(dir / "rank.sqlite3");
    create_messages(conn);
    ASSERT_TRUE(conn.exec("CREATE TABLE other (v)"));
    ASSERT_TRUE(conn.exec("BEGIN"));
    add_messages(conn, 1, 40000, 4, 9);
    ASSERT_TRUE(conn.exec("COMMIT"));
    // Among the newest rows only, as the chat search asks.
    auto pages_read = [&](const char* rank, const char* query) {
        auto stmt = conn.prepare(fmt::format("SELECT {} FROM t WHERE t MATCH ?1 ORDER BY rowid DESC LIMIT 20", rank));
        EXPECT_TRUE(stmt);
        if (!stmt) return 0;
        int hit = 0, miss = 0, high = 0;
        sqlite3_db_status(conn.handle(), SQLITE_DBSTATUS_CACHE_HIT, &hit, &high, 1);
        sqlite3_db_status(conn.handle(), SQLITE_DBSTATUS_CACHE_MISS, &miss, &high, 1);
        (void)stmt->bind(1, std::string(query));
        while (true) {
            auto more = stmt->step();
            EXPECT_TRUE(more);
            if (!more || !*more) break;
        }
        sqlite3_db_status(conn.handle(), SQLITE_DBSTATUS_CACHE_HIT, &hit, &high, 1);
        sqlite3_db_status(conn.handle(), SQLITE_DBSTATUS_CACHE_MISS, &miss, &high, 1);
        return hit + miss;
    };
    const std::pair<const char*, const char*> writes[] = {
        {"another table", "INSERT INTO other VALUES (1)"},
        {"a row added", "INSERT INTO m (n, content) VALUES ((SELECT max(n) + 1 FROM m), 'alpha edge beta')"},
        {"the last row grown", "UPDATE m SET content = content || ' alpha' WHERE n = (SELECT max(n) FROM m)"},
    };
    for (const char* query : {"\"alpha\"", "\"edge\" \"be\"*"}) {
        (void)pages_read("cached_bm25(t, 't', ?1)", query);
        for (const auto& [name, write] : writes) {
            SCOPED_TRACE(fmt::format("{} after {}", query, name));
            ASSERT_TRUE(conn.exec(write));
            const int after_write = pages_read("cached_bm25(t, 't', ?1)", query);
            const int again = pages_read("cached_bm25(t, 't', ?1)", query);
            const int counted = pages_read("bm25(t)", query) - again;
            EXPECT_GT(counted, 40);
            EXPECT_LT((after_write - again) * 2, counted);
        }
    }
}

}  // namespace
}  // namespace tolvar::testing
