// Our page format against an independent SQLCipher 4 implementation (npm
// better-sqlite3-multiple-ciphers, installed in tests/at_rest/reader), both ways.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include "db/sqlite.h"
#include "support/prerequisite.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using tolvar::db::Connection;
using tolvar::testing::TempDir;

namespace {

const std::string reader_key_hex = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

fs::path reader_dir() { return fs::path(TOLVAR_SOURCE_DIR) / "tests" / "at_rest" / "reader"; }

std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs the reader; answers its standard output, or "<failed>".
std::string reader(const std::string& mode, const fs::path& file, const std::string& sql) {
    std::string cmd = "node " + shell_quote((reader_dir() / "reader.js").string()) + " " + mode + " " +
                      shell_quote(file.string()) + " " + reader_key_hex + " " + shell_quote(sql) + " 2>&1";
    FILE* pipe = popen(cmd.c_str(), "r");
    if (!pipe) return "<failed>";
    std::string out;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
    int status = pclose(pipe);
    return status == 0 ? out : "<failed> " + out;
}

class IndependentReader : public ::testing::Test {
protected:
    void SetUp() override {
        TOLVAR_NEEDS(fs::exists(reader_dir() / "node_modules" / "better-sqlite3-multiple-ciphers" / "build"),
                     "the reader is not installed: run scripts/install-deps.sh");
    }
};

Connection open_keyed(const fs::path& path) {
    auto conn = Connection::open(path.string(), tolvar::db::store_open_flags);
    EXPECT_TRUE(conn);
    EXPECT_TRUE(conn->exec("PRAGMA key = 'x''" + reader_key_hex + "'''"));
    return std::move(*conn);
}

}  // namespace

TEST_F(IndependentReader, ReadsWhatWeWrite) {
    TempDir dir;
    auto path = dir / "ours.sqlite3";
    {
        auto conn = open_keyed(path);
        ASSERT_TRUE(conn.exec("PRAGMA journal_mode = WAL; CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
                              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                              "INSERT INTO t(v) SELECT 'value ' || i FROM n; PRAGMA user_version = 55;"));
    }
    EXPECT_EQ(reader("read", path, "SELECT count(*), sum(id), max(v) FROM t"), R"([[2000,2001000,"value 999"]])");
    EXPECT_EQ(reader("read", path, "PRAGMA user_version"), "[[55]]");
    EXPECT_EQ(reader("read", path, "PRAGMA integrity_check"), R"([["ok"]])");
}

TEST_F(IndependentReader, ReadsOurWriteAheadLogLeftByACrash) {
    TempDir dir;
    auto path = dir / "ours.sqlite3";
    auto copy = dir / "copy.sqlite3";
    auto conn = open_keyed(path);
    ASSERT_TRUE(conn.exec("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
                          "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
                          "INSERT INTO t(v) VALUES ('one'), ('two'); INSERT INTO t(v) VALUES ('three');"));
    fs::copy_file(path, copy);
    fs::copy_file(path.string() + "-wal", copy.string() + "-wal");
    EXPECT_EQ(reader("read", copy, "SELECT group_concat(v) FROM t"), R"([["one,two,three"]])");
}

TEST_F(IndependentReader, WeReadWhatItWrites) {
    TempDir dir;
    auto path = dir / "theirs.sqlite3";
    ASSERT_EQ(reader("write", path,
                     "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT); CREATE INDEX t_v ON t(v);"
                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                     "INSERT INTO t(v) SELECT 'theirs ' || i FROM n; PRAGMA user_version = 9;"),
              "");
    auto conn = open_keyed(path);
    EXPECT_EQ(conn.query_value<std::string>("PRAGMA integrity_check")->value(), "ok");
    EXPECT_EQ(conn.query_value<std::int64_t>("SELECT count(*) FROM t WHERE v LIKE 'theirs %'")->value(), 3000);
    EXPECT_EQ(conn.query_value<std::int64_t>("PRAGMA user_version")->value(), 9);
    // And our later writes stay readable to it.
    ASSERT_TRUE(conn.exec("INSERT INTO t(v) VALUES ('ours')"));
    conn.close();
    EXPECT_EQ(reader("read", path, "SELECT count(*) FROM t"), "[[3001]]");
}
