// A store is opened at its name and nowhere else: a link at the name, or at
// the names of the files kept beside it, is refused by the open itself, so a
// link swapped in after any earlier look is not followed either. The folder
// it sits in is followed as the person set it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "db/sqlite.h"
#include "support/temp_dir.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;

bool writes(db::Connection& conn, const std::string& journal_mode = "WAL") {
    return conn.exec("PRAGMA journal_mode = " + journal_mode).has_value() &&
           conn.exec("CREATE TABLE t (x); INSERT INTO t VALUES (1)").has_value();
}

TEST(SqliteOpen, ALinkAtTheStoresNameIsRefusedAndWhereItLeadsIsLeftAlone) {
    struct Case {
        const char* name;
        bool dangling;
    };
    for (const Case c : {Case{"a dangling link", true}, Case{"a link to a store", false}}) {
        TempDir dir, elsewhere;
        const fs::path target = elsewhere / "store.db";
        if (!c.dangling) {
            auto made = db::Connection::open(target.string(), db::store_open_flags);
            ASSERT_TRUE(made && made->exec("CREATE TABLE kept (x)"));
        }
        const auto before = c.dangling ? std::string() : read_file(target);
        fs::create_symlink(target, dir / "store.db");
        auto conn = db::Connection::open((dir / "store.db").string(), db::store_open_flags);
        ASSERT_FALSE(conn) << c.name;
        EXPECT_EQ(conn.error().code, SQLITE_CANTOPEN_SYMLINK) << c.name << ": " << conn.error().text();
        if (c.dangling)
            EXPECT_FALSE(fs::exists(target)) << c.name << ": no store made where it points";
        else
            EXPECT_EQ(read_file(target), before) << c.name;
        EXPECT_TRUE(fs::is_symlink(dir / "store.db")) << c.name;
    }
}

// The log, its index and the journal are named from the store's name: a link
// at any of them is not written through.
TEST(SqliteOpen, ALinkAtAFileBesideTheStoreIsNeverWrittenThrough) {
    for (const std::string side : {"-wal", "-shm", "-journal"}) {
        TempDir dir, elsewhere;
        const fs::path target = elsewhere / "target";
        fs::create_symlink(target, dir / ("store.db" + side));
        auto conn = db::Connection::open((dir / "store.db").string(), db::store_open_flags);
        if (conn) { EXPECT_FALSE(writes(*conn, side == "-journal" ? "DELETE" : "WAL")) << side; }
        EXPECT_FALSE(fs::exists(target)) << side << ": nothing made where the link points";
    }
}

// Only the last part is the store's own name: a data folder reached through
// a link, as a person may keep one, opens as before.
TEST(SqliteOpen, AStoreInAFolderReachedThroughALinkOpens) {
    TempDir dir;
    fs::create_directories(dir / "real");
    fs::create_symlink(dir / "real", dir / "linked");
    for (const fs::path& path : {dir / "linked" / "store.db", fs::relative(dir / "linked" / "store.db")}) {
        auto conn = db::Connection::open(path.string(), db::store_open_flags);
        ASSERT_TRUE(conn) << path << ": " << conn.error().text();
        EXPECT_TRUE(writes(*conn)) << path;
        conn->close();
        fs::remove(dir / "real" / "store.db");
        fs::remove(dir / "real" / "store.db-wal");
        fs::remove(dir / "real" / "store.db-shm");
    }
    EXPECT_TRUE(fs::is_directory(dir / "real"));
}

}  // namespace
}  // namespace tolvar::testing
