// The encrypting VFS against raw SQLite connections: what lands on disk,
// what reads back, and how a wrong key and damage are told apart.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "at_rest/cipher_vfs.h"
#include "db/sqlite.h"
#include "part_pool.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using tolvar::db::Connection;
using tolvar::testing::read_file;
using tolvar::testing::TempDir;
using tolvar::testing::write_file;
namespace cipher_vfs = tolvar::at_rest::cipher_vfs;

namespace {

const std::string key_hex = "2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfe";
const std::string other_hex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string plain_header("SQLite format 3\0", 16);
const std::string marker = "needle-in-the-haystack";

std::string key_pragma(const std::string& hex) { return "PRAGMA key = 'x''" + hex + "'''"; }

Connection open_keyed(const fs::path& path, const std::string& hex) {
    auto conn = Connection::open(path.string(), tolvar::db::store_open_flags);
    EXPECT_TRUE(conn.has_value());
    auto keyed = conn->exec(key_pragma(hex));
    EXPECT_TRUE(keyed.has_value()) << keyed.error().text();
    return std::move(*conn);
}

void fill(Connection& conn, int rows) {
    ASSERT_TRUE(conn.exec("PRAGMA journal_mode = WAL; CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, v TEXT)"));
    auto tx = tolvar::db::Transaction::begin(conn);
    ASSERT_TRUE(tx);
    for (int i = 0; i < rows; ++i) ASSERT_TRUE(conn.execute("INSERT INTO t(v) VALUES (?)", marker + std::to_string(i)));
    ASSERT_TRUE(tx->commit());
}

std::int64_t count_rows(Connection& conn) {
    auto n = conn.query_value<std::int64_t>("SELECT count(*) FROM t");
    EXPECT_TRUE(n.has_value()) << n.error().text();
    return n && *n ? **n : -1;
}

constexpr std::size_t page = 4096;
constexpr std::size_t iv_at = page - 80;

// The raw 4096-byte pages of a database file, or of a log's frames.
std::vector<std::string> pages_of(const std::string& bytes) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at + page <= bytes.size(); at += page) out.push_back(bytes.substr(at, page));
    return out;
}
std::vector<std::string> frames_of(const std::string& wal) {
    std::vector<std::string> out;
    for (std::size_t at = 32; at + 24 + page <= wal.size(); at += 24 + page) out.push_back(wal.substr(at + 24, page));
    return out;
}
std::string iv_of(const std::string& raw_page) { return raw_page.substr(iv_at, 16); }

// Every IV must belong to one write: the same IV on two different raw pages
// means it was used twice. (A checkpoint may copy a frame's verified bytes
// as they are, which is the same write.) Only a page never written is all
// zeros; a written one with an all-zero IV drew none.
void expect_no_iv_used_twice(const std::vector<std::string>& raw_pages, std::size_t at_least) {
    std::map<std::string, std::string> page_of_iv;
    for (const auto& raw : raw_pages) {
        if (raw == std::string(page, '\0')) continue;
        auto iv = iv_of(raw);
        EXPECT_NE(iv, std::string(16, '\0')) << "a page was written with no IV drawn";
        auto [it, fresh] = page_of_iv.emplace(iv, raw);
        EXPECT_TRUE(fresh || it->second == raw) << "an IV was used for two writes";
    }
    EXPECT_GE(page_of_iv.size(), at_least);
}

// The IVs of the pages that differ between two versions of a file.
std::set<std::string> ivs_written(const std::string& before, const std::string& after) {
    auto old_pages = pages_of(before), new_pages = pages_of(after);
    std::set<std::string> out;
    for (std::size_t i = 0; i < new_pages.size(); ++i)
        if (i >= old_pages.size() || old_pages[i] != new_pages[i]) out.insert(iv_of(new_pages[i]));
    return out;
}

Connection open_plain(const fs::path& path) {
    auto conn = Connection::open(path.string(), tolvar::db::store_open_flags);
    EXPECT_TRUE(conn.has_value());
    return std::move(*conn);
}

}  // namespace

TEST(CipherVfs, KeyedStoreHoldsNoPlaintextAndReopensOnlyWithItsKey) {
    TempDir dir;
    auto path = dir / "store.sqlite3";
    {
        auto conn = open_keyed(path, key_hex);
        fill(conn, 500);
        EXPECT_TRUE(cipher_vfs::is_keyed(conn.handle()));
    }
    std::string bytes = read_file(path);
    ASSERT_GE(bytes.size(), 4096u);
    EXPECT_EQ(bytes.size() % 4096, 0u);
    EXPECT_NE(bytes.substr(0, 16), plain_header);
    EXPECT_EQ(bytes.find(marker), std::string::npos);
    EXPECT_EQ(bytes.find("CREATE TABLE"), std::string::npos);
    EXPECT_FALSE(fs::exists(path.string() + "-wal"));
    // The stock command-line shell cannot read it.
    std::string cmd = "sqlite3 '" + path.string() + "' .tables >/dev/null 2>&1";
    EXPECT_NE(std::system(cmd.c_str()), 0);

    auto again = open_keyed(path, key_hex);
    EXPECT_EQ(count_rows(again), 500);
    EXPECT_EQ(again.query_value<std::string>("PRAGMA integrity_check")->value(), "ok");
    EXPECT_FALSE(cipher_vfs::key_rejected(again.handle()));

    // Wrong key: page 1's HMAC fails, which is reported apart from damage.
    auto wrong = open_keyed(path, other_hex);
    auto r = wrong.query_value<std::int64_t>("SELECT count(*) FROM t");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().primary(), SQLITE_NOTADB);
    EXPECT_TRUE(cipher_vfs::key_rejected(wrong.handle()));

    // No key at all: SQLite sees ciphertext.
    auto bare = Connection::open(path.string(), tolvar::db::store_open_flags);
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->query_value<std::int64_t>("SELECT count(*) FROM t").has_value());
    EXPECT_FALSE(cipher_vfs::key_rejected(bare->handle()));
}

// Commits of many pages, to stores under different keys from two threads at
// once, so that both commits' pages are encrypted on the shared threads at
// the same time: each store's log and file read back whole under its own key
// only.
TEST(CipherVfs, StoresUnderDifferentKeysCommittingAtOnceReadBackUnderTheirOwn) {
    ASSERT_GE(tolvar::part_pool::width(), 2u) << "no lanes but the caller's";
    TempDir dir;
    const std::string keys[] = {key_hex, other_hex};
    std::vector<fs::path> paths;
    std::vector<Connection> writers;
    for (int s = 0; s < 2; ++s) {
        paths.push_back(dir / ("store" + std::to_string(s) + ".sqlite3"));
        writers.push_back(open_keyed(paths[s], keys[s]));
        ASSERT_TRUE(writers[s].exec("PRAGMA wal_autocheckpoint = 0; PRAGMA journal_mode = WAL;"
                                    "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)"));
    }
    // Rows of 2,000 bytes: each commit is about 20 pages, and each round adds
    // one page to the next commit's count.
    std::atomic<int> failures{0};
    auto commit_rounds = [&](int s) {
        for (int round = 0; round < 12; ++round)
            if (!writers[s].execute(
                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?2) "
                    "INSERT INTO t(v) SELECT ?1 || i || replace(hex(zeroblob(1000)), '0', 'k') FROM n",
                    "store" + std::to_string(s) + "-", 40 + 2 * round))
                ++failures;
    };
    {
        std::jthread first(commit_rounds, 0), second(commit_rounds, 1);
    }
    ASSERT_EQ(failures.load(), 0);
    const std::int64_t rows = 12 * 40 + 2 * (11 * 12 / 2);
    for (int s = 0; s < 2; ++s) {
        SCOPED_TRACE(s);
        auto from_log = open_keyed(paths[s], keys[s]);
        const std::string own = "SELECT count(*) FROM t WHERE v LIKE 'store" + std::to_string(s) + "-%'";
        auto own_rows = [&](Connection& c) {
            auto n = c.query_value<std::int64_t>(own);
            return n && *n ? **n : -1;
        };
        auto integrity = [](Connection& c) {
            auto v = c.query_value<std::string>("PRAGMA integrity_check");
            return v && *v ? **v : "<" + (v ? std::string("no row") : v.error().text()) + ">";
        };
        EXPECT_EQ(own_rows(from_log), rows);
        EXPECT_EQ(integrity(from_log), "ok");
        from_log.close();
        writers[s].close();
        auto from_file = open_keyed(paths[s], keys[s]);
        EXPECT_EQ(own_rows(from_file), rows);
        EXPECT_EQ(integrity(from_file), "ok");
        auto crossed = open_keyed(paths[s], keys[1 - s]);
        EXPECT_FALSE(crossed.query_value<std::int64_t>("SELECT count(*) FROM t").has_value());
    }
}

// A page that one of the other threads fails to seal fails the whole commit:
// nothing of it is written, and the store reads as it was before.
TEST(CipherVfs, APageALaneFailsToSealFailsTheCommit) {
    ASSERT_GE(tolvar::part_pool::width(), 2u) << "no lanes but the caller's";
    TempDir dir;
    auto path = dir / "store.sqlite3";
    auto writer = open_keyed(path, key_hex);
    ASSERT_TRUE(writer.exec("PRAGMA wal_autocheckpoint = 0"));
    fill(writer, 20);
    const auto add_pages = [&] {
        return writer.execute("INSERT INTO t(v) SELECT ?1 || replace(hex(zeroblob(1000)), '0', 'k') FROM t", marker);
    };
    ::setenv("TOLVAR_FAIL_AT", "at_rest::cipher::lane_seal", 1);
    const bool committed = add_pages().has_value();
    ::unsetenv("TOLVAR_FAIL_AT");
    EXPECT_FALSE(committed);
    writer.close();
    auto reader = open_keyed(path, key_hex);
    EXPECT_EQ(count_rows(reader), 20);
    EXPECT_EQ(reader.query_value<std::string>("PRAGMA integrity_check")->value_or(""), "ok");
}

TEST(CipherVfs, DamageAfterPageOneIsCorruptionNotAWrongKey) {
    TempDir dir;
    auto path = dir / "store.sqlite3";
    {
        auto conn = open_keyed(path, key_hex);
        fill(conn, 2000);
    }
    std::string bytes = read_file(path);
    ASSERT_GT(bytes.size(), 3u * 4096);
    bytes[2 * 4096 + 100] ^= 0x01;  // inside page 3
    write_file(path, bytes);
    auto conn = open_keyed(path, key_hex);
    auto r = conn.query_value<std::string>("SELECT group_concat(v) FROM t");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().primary(), SQLITE_CORRUPT);
    EXPECT_FALSE(cipher_vfs::key_rejected(conn.handle()));
}

// Two pages swapped with their IVs and HMACs decrypt to valid b-tree pages
// that SQLite alone reads back without a word (as the plain store shows);
// only the page's own authentication, which binds the page number, refuses
// them. (An older version of a page put back in its own place carries a valid
// HMAC: the file format cannot tell it, so that is not tested.)
TEST(CipherVfs, SwappedPagesFailTheirAuthentication) {
    TempDir dir;
    for (bool keyed : {false, true}) {
        auto path = dir / (keyed ? "keyed.sqlite3" : "plain.sqlite3");
        {
            auto conn = keyed ? open_keyed(path, key_hex) : open_plain(path);
            ASSERT_TRUE(conn.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT); BEGIN"));
            for (int i = 0; i < 400; ++i)
                ASSERT_TRUE(conn.execute("INSERT INTO t(v) VALUES (?)", marker + std::to_string(i)));
            ASSERT_TRUE(conn.exec("COMMIT"));
        }
        std::string bytes = read_file(path);
        ASSERT_GE(bytes.size(), 6 * page);
        // Pages 3 and 4 are leaves of t, side by side under its root.
        std::string third = bytes.substr(2 * page, page), fourth = bytes.substr(3 * page, page);
        bytes.replace(2 * page, page, fourth);
        bytes.replace(3 * page, page, third);
        write_file(path, bytes);
        auto conn = keyed ? open_keyed(path, key_hex) : open_plain(path);
        auto r = conn.query_value<std::int64_t>("SELECT count(*) FROM t WHERE v LIKE ?", marker + "%");
        if (!keyed) {
            EXPECT_EQ(r.value_or(std::nullopt), 400) << "plain SQLite reads the swapped pages as they are";
            continue;
        }
        ASSERT_FALSE(r.has_value()) << "the swapped pages were read back";
        EXPECT_EQ(r.error().primary(), SQLITE_CORRUPT);
        EXPECT_FALSE(cipher_vfs::key_rejected(conn.handle()));
    }
}

// Rewriting the same pages again and again, in the log and in the database
// file, never writes one IV twice; nor do a forked child and its parent
// writing through the connection they share.
TEST(CipherVfs, NoIvIsUsedTwice) {
    TempDir dir;
    auto path = dir / "store.sqlite3";
    {
        auto conn = open_keyed(path, key_hex);
        ASSERT_TRUE(conn.exec("PRAGMA wal_autocheckpoint = 0"));
        fill(conn, 300);
        for (int round = 0; round < 20; ++round)
            ASSERT_TRUE(conn.execute("UPDATE t SET v = v || ? WHERE id % 10 = ?", std::to_string(round), round % 10));
        std::vector<std::string> raw = pages_of(read_file(path));
        auto frames = frames_of(read_file(path.string() + "-wal"));
        ASSERT_GT(frames.size(), 40u);
        raw.insert(raw.end(), frames.begin(), frames.end());
        ASSERT_TRUE(conn.exec("PRAGMA wal_checkpoint(FULL)"));
        auto checkpointed = pages_of(read_file(path));
        raw.insert(raw.end(), checkpointed.begin(), checkpointed.end());
        expect_no_iv_used_twice(raw, 40);
    }

    // Both sides of the fork hold the IVs the connection drew before it.
    auto forked = dir / "forked.sqlite3";
    auto child_copy = dir / "child.sqlite3";
    auto conn = open_keyed(forked, key_hex);
    ASSERT_TRUE(conn.exec("PRAGMA journal_mode = MEMORY; CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)"));
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(conn.execute("INSERT INTO t(v) VALUES (?)", marker + std::to_string(i)));
    const std::string base = read_file(forked);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        bool ok = conn.exec("UPDATE t SET v = v || 'child'").has_value();
        if (ok) write_file(child_copy, read_file(forked));
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string by_child = read_file(child_copy);
    ASSERT_TRUE(conn.exec("UPDATE t SET v = v || 'parent'"));
    auto child_ivs = ivs_written(base, by_child);
    auto parent_ivs = ivs_written(by_child, read_file(forked));
    ASSERT_FALSE(child_ivs.empty());
    ASSERT_FALSE(parent_ivs.empty());
    for (const auto& iv : parent_ivs) EXPECT_EQ(child_ivs.count(iv), 0u) << "the parent reused an IV its child used";
    EXPECT_EQ(count_rows(conn), 60);
}

TEST(CipherVfs, UnkeyedFilesAreByteForByteWhatPlainSqliteWrites) {
    TempDir dir;
    auto ours = dir / "ours.sqlite3";
    auto stock = dir / "stock.sqlite3";
    for (auto [path, vfs] : {std::pair{ours, (const char*)nullptr}, std::pair{stock, "unix"}}) {
        auto conn = Connection::open(path.string(), tolvar::db::store_open_flags, vfs);
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->exec("PRAGMA journal_mode = DELETE; CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
                               "CREATE INDEX t_v ON t(v);"
                               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                               "INSERT INTO t(v) SELECT 'row ' || i FROM n; PRAGMA user_version = 7;"));
    }
    EXPECT_EQ(read_file(ours), read_file(stock));
    EXPECT_EQ(read_file(ours).substr(0, 16), plain_header);
}

TEST(CipherVfs, WriteAheadLogIsEncryptedAndSurvivesACrash) {
    TempDir dir;
    auto path = dir / "store.sqlite3";
    auto copy = dir / "copy.sqlite3";
    auto conn = open_keyed(path, key_hex);
    ASSERT_TRUE(conn.exec("PRAGMA wal_autocheckpoint = 0"));
    fill(conn, 300);
    ASSERT_TRUE(conn.execute("UPDATE t SET v = v || '!' WHERE id % 7 = 0"));
    std::string wal = read_file(path.string() + "-wal");
    ASSERT_GT(wal.size(), 32u + 4120u);
    EXPECT_EQ(wal.find(marker), std::string::npos);

    // Files as a crash leaves them: the log was never checkpointed, and the
    // copy's index must be rebuilt from the log's own (ciphertext) checksums.
    fs::copy_file(path, copy);
    fs::copy_file(path.string() + "-wal", copy.string() + "-wal");
    {
        auto wrong = open_keyed(copy, other_hex);
        EXPECT_FALSE(wrong.query_value<std::int64_t>("SELECT count(*) FROM t").has_value());
    }
    // A wrong key must not have checkpointed away or deleted the log.
    ASSERT_TRUE(fs::exists(copy.string() + "-wal"));
    EXPECT_EQ(read_file(copy.string() + "-wal"), wal);
    auto recovered = open_keyed(copy, key_hex);
    EXPECT_EQ(count_rows(recovered), 300);
    EXPECT_EQ(recovered.query_value<std::int64_t>("SELECT count(*) FROM t WHERE v LIKE '%!'")->value(), 42);
    EXPECT_EQ(recovered.query_value<std::string>("PRAGMA integrity_check")->value(), "ok");

    // A torn last frame is dropped as SQLite drops it, not reported as damage.
    recovered.close();
    fs::remove(copy.string() + "-shm");
    std::string torn = wal.substr(0, wal.size() - 1000);
    write_file(copy.string() + "-wal", torn);
    auto after_tear = open_keyed(copy, key_hex);
    EXPECT_EQ(after_tear.query_value<std::string>("PRAGMA integrity_check")->value(), "ok");
}

TEST(CipherVfs, RollbackJournalPagesAreEncrypted) {
    TempDir dir;
    auto path = dir / "store.sqlite3";
    auto conn = open_keyed(path, key_hex);
    ASSERT_TRUE(conn.exec("PRAGMA journal_mode = PERSIST; CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)"));
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(conn.execute("INSERT INTO t(v) VALUES (?)", marker + std::to_string(i)));
    // Rewriting existing pages journals their old (plain) content.
    ASSERT_TRUE(conn.exec("UPDATE t SET v = upper(v)"));
    std::string journal = read_file(path.string() + "-journal");
    ASSERT_GT(journal.size(), 4096u);
    EXPECT_EQ(journal.find(marker), std::string::npos);
    // A rollback plays the journal back through the cipher.
    ASSERT_TRUE(conn.exec("BEGIN; UPDATE t SET v = 'gone'; ROLLBACK;"));
    EXPECT_EQ(conn.query_value<std::int64_t>("SELECT count(*) FROM t WHERE v = 'gone'")->value(), 0);
    EXPECT_EQ(conn.query_value<std::string>("PRAGMA integrity_check")->value(), "ok");
}

TEST(CipherVfs, KeyPragmaRefusesWhatItCannotUse) {
    TempDir dir;
    auto path = dir / "store.sqlite3";
    auto conn = Connection::open(path.string(), tolvar::db::store_open_flags);
    ASSERT_TRUE(conn);
    for (std::string bad : {std::string("PRAGMA key = 'passphrase'"), std::string("PRAGMA key = 'x''abcd'''"),
                            "PRAGMA key = 'x''" + std::string(64, 'g') + "'''", key_pragma(key_hex + "ab"),
                            key_pragma(key_hex + key_hex.substr(0, 32)), key_pragma(key_hex.substr(0, 62)),
                            "PRAGMA key = 'x''" + key_hex + "''ab'", "PRAGMA key = 'x''" + key_hex + "'' '"}) {
        auto r = conn->exec(bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error().message.find("passphrase"), std::string::npos);
        // A refused key leaves the file unkeyed and unwritten.
        EXPECT_FALSE(cipher_vfs::is_keyed(conn->handle())) << bad;
        EXPECT_EQ(fs::file_size(path), 0u) << bad;
    }
    ASSERT_TRUE(conn->exec(key_pragma(key_hex)));
    EXPECT_TRUE(conn->exec(key_pragma(key_hex)));  // the same key again is fine
    EXPECT_FALSE(conn->exec(key_pragma(other_hex)));
    EXPECT_FALSE(conn->exec("PRAGMA rekey = 'x''" + other_hex + "'''"));
}

TEST(CipherVfs, APageOneOfAnyOtherLayoutIsNeverWritten) {
    struct Case {
        std::string what;
        int reserve;
        std::string pragma;
    };
    const std::vector<Case> cases{
        {"more reserve bytes", 96, ""},
        {"larger pages", -1, "PRAGMA page_size = 8192"},
        {"smaller pages", -1, "PRAGMA page_size = 1024"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto path = dir / "store.sqlite3";
        {
            auto conn = open_keyed(path, key_hex);
            fill(conn, 50);
            ASSERT_TRUE(conn.exec("PRAGMA journal_mode = DELETE")) << c.what;
            if (c.reserve >= 0) {
                int reserve = c.reserve;
                ASSERT_EQ(sqlite3_file_control(conn.handle(), "main", SQLITE_FCNTL_RESERVE_BYTES, &reserve), SQLITE_OK);
            }
            if (!c.pragma.empty()) {
                ASSERT_TRUE(conn.exec(c.pragma)) << c.what;
            }
            EXPECT_FALSE(conn.exec("VACUUM")) << c.what;
        }
        const auto raw = read_file(path);
        ASSERT_GE(raw.size(), page) << c.what;
        EXPECT_EQ(raw.size() % page, 0u) << c.what;
        EXPECT_NE(raw.substr(0, 16), plain_header) << c.what;
        auto again = open_keyed(path, key_hex);
        EXPECT_EQ(count_rows(again), 50) << c.what;
        EXPECT_EQ(again.query_value<std::int64_t>("PRAGMA page_size").value().value_or(0), 4096) << c.what;
        EXPECT_EQ(again.query_value<std::string>("PRAGMA integrity_check").value().value_or(""), "ok") << c.what;
    }
}

TEST(CipherVfs, ExportCopiesEverythingIntoTheKeyedDatabase) {
    TempDir dir;
    auto plain = dir / "it's plain.sqlite3";
    auto enc = dir / "enc.sqlite3";
    auto conn = Connection::open(plain.string(), tolvar::db::store_open_flags);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec(R"sql(
        PRAGMA journal_mode = WAL;
        CREATE TABLE note(id INTEGER PRIMARY KEY AUTOINCREMENT, body TEXT NOT NULL);
        CREATE TABLE tag(note_id INTEGER REFERENCES note(id), name TEXT);  -- rowid table without an alias
        CREATE TABLE kv(k TEXT PRIMARY KEY, v BLOB) WITHOUT ROWID;
        CREATE UNIQUE INDEX tag_unique ON tag(note_id, name);
        CREATE VIEW note_view AS SELECT id, upper(body) AS loud FROM note;
        CREATE VIRTUAL TABLE note_search USING fts5(body, content='note', content_rowid='id');
        CREATE TRIGGER note_ai AFTER INSERT ON note BEGIN
          INSERT INTO note_search(rowid, body) VALUES (new.id, new.body);
        END;
        INSERT INTO note(body) VALUES ('alpha beta'), ('gamma delta'), ('epsilon');
        DELETE FROM note WHERE id = 2;
        INSERT INTO note_search(note_search) VALUES ('rebuild');
        INSERT INTO tag VALUES (1, 'a'), (3, 'b'), (3, 'c');
        DELETE FROM tag WHERE name = 'a';
        INSERT INTO kv VALUES ('x', x'00ff');
        PRAGMA user_version = 41;
        PRAGMA application_id = 1234;
    )sql"));
    std::string attach = "ATTACH DATABASE '" + enc.string() + "' AS enc KEY \"x'" + key_hex + "'\"; PRAGMA enc.key = \"x'" +
                         key_hex + "'\"; SELECT sqlcipher_export('enc'); DETACH DATABASE enc;";
    auto exported = conn->exec(attach);
    ASSERT_TRUE(exported) << exported.error().text();
    conn->close();

    std::string bytes = read_file(enc);
    EXPECT_NE(bytes.substr(0, 16), plain_header);
    EXPECT_EQ(bytes.find("alpha"), std::string::npos);
    auto e = open_keyed(enc, key_hex);
    EXPECT_EQ(e.query_value<std::string>("PRAGMA integrity_check")->value(), "ok");
    EXPECT_EQ(e.query_value<std::int64_t>("PRAGMA user_version")->value(), 41);
    EXPECT_EQ(e.query_value<std::int64_t>("PRAGMA application_id")->value(), 1234);
    EXPECT_EQ(e.query_value<std::string>("SELECT group_concat(id || body, ',') FROM note")->value(), "1alpha beta,3epsilon");
    EXPECT_EQ(e.query_value<std::string>("SELECT group_concat(rowid || name, ',') FROM tag")->value(), "2b,3c");
    EXPECT_EQ(e.query_value<std::string>("SELECT hex(v) FROM kv WHERE k = 'x'")->value(), "00FF");
    EXPECT_EQ(e.query_value<std::string>("SELECT loud FROM note_view WHERE id = 3")->value(), "EPSILON");
    EXPECT_EQ(e.query_value<std::int64_t>("SELECT rowid FROM note_search WHERE note_search MATCH 'epsilon'")->value(), 3);
    EXPECT_EQ(e.query_value<std::int64_t>("SELECT seq FROM sqlite_sequence WHERE name = 'note'")->value(), 3);
    // The trigger came across and still works; the unique index holds.
    ASSERT_TRUE(e.exec("INSERT INTO note(body) VALUES ('zeta')"));
    EXPECT_EQ(e.query_value<std::int64_t>("SELECT rowid FROM note_search WHERE note_search MATCH 'zeta'")->value(), 4);
    EXPECT_FALSE(e.exec("INSERT INTO tag VALUES (3, 'b')"));
    EXPECT_EQ(e.query_value<std::int64_t>("SELECT count(*) FROM pragma_index_list('tag')")->value(), 1);
}

// Two connections take turns appending to one log, one of them with a cache
// so small that a large transaction spills and then rewrites frames in place.
// The log left as a crash leaves it must still chain every frame's checksum,
// and a checkpoint must leave a database that reads back whole.
TEST(CipherVfs, InterleavedWritersKeepTheLogChainedAndCheckpointWhole) {
    TempDir dir;
    auto path = dir / "store.sqlite3";
    auto copy = dir / "copy.sqlite3";
    auto first = open_keyed(path, key_hex);
    ASSERT_TRUE(first.exec("PRAGMA wal_autocheckpoint = 0"));
    fill(first, 10);
    auto second = open_keyed(path, key_hex);
    ASSERT_TRUE(second.exec("PRAGMA wal_autocheckpoint = 0; PRAGMA cache_size = 8"));
    std::int64_t expected = 10;
    for (int round = 0; round < 6; ++round) {
        fill(round % 2 ? first : second, 40);
        expected += 40;
        // Touches the same pages again and again within one transaction.
        auto tx = tolvar::db::Transaction::begin(second);
        ASSERT_TRUE(tx);
        for (int i = 0; i < 400; ++i)
            ASSERT_TRUE(second.execute("INSERT INTO t(v) VALUES (?)", std::string(300, char('a' + i % 26))));
        ASSERT_TRUE(second.execute("UPDATE t SET v = v || '.' WHERE id % 3 = ?", round % 3));
        ASSERT_TRUE(tx->commit());
        expected += 400;
    }
    EXPECT_EQ(count_rows(first), expected);

    fs::copy_file(path, copy);
    fs::copy_file(path.string() + "-wal", copy.string() + "-wal");
    {
        auto recovered = open_keyed(copy, key_hex);
        EXPECT_EQ(count_rows(recovered), expected);
        EXPECT_EQ(recovered.query_value<std::string>("PRAGMA integrity_check")->value(), "ok");
    }

    ASSERT_TRUE(first.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    EXPECT_EQ(fs::file_size(path.string() + "-wal"), 0u);
    first.close();
    second.close();
    auto reopened = open_keyed(path, key_hex);
    EXPECT_EQ(count_rows(reopened), expected);
    EXPECT_EQ(reopened.query_value<std::string>("PRAGMA integrity_check")->value(), "ok");
    EXPECT_EQ(read_file(path.string()).find(marker), std::string::npos);
}

// Each update is one frame. The first connection writes frame 1, then the
// second restarts the log and writes its own frame 1, so the first
// connection's next frame follows a frame it did not write, in a log header
// it did not write.
TEST(CipherVfs, AppendingAfterAnotherConnectionRestartedTheLogChainsToItsFrames) {
    TempDir dir;
    auto path = dir / "store.sqlite3";
    auto copy = dir / "copy.sqlite3";
    auto first = open_keyed(path, key_hex);
    ASSERT_TRUE(first.exec("PRAGMA wal_autocheckpoint = 0"));
    fill(first, 3);
    auto second = open_keyed(path, key_hex);
    ASSERT_TRUE(second.exec("PRAGMA wal_autocheckpoint = 0"));
    ASSERT_EQ(count_rows(second), 3);
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(first.exec("PRAGMA wal_checkpoint(RESTART)"));
        ASSERT_TRUE(first.execute("UPDATE t SET v = ? WHERE id = 1", "first" + std::to_string(round)));
        ASSERT_TRUE(first.exec("PRAGMA wal_checkpoint(RESTART)"));
        ASSERT_TRUE(second.execute("UPDATE t SET v = ? WHERE id = 2", "second" + std::to_string(round)));
        ASSERT_TRUE(first.execute("UPDATE t SET v = ? WHERE id = 3", "third" + std::to_string(round)));
    }
    fs::copy_file(path, copy);
    fs::copy_file(path.string() + "-wal", copy.string() + "-wal");
    auto recovered = open_keyed(copy, key_hex);
    EXPECT_EQ(recovered.query_value<std::string>("SELECT group_concat(v, ' ') FROM t")->value(),
              "first2 second2 third2");
    EXPECT_EQ(recovered.query_value<std::string>("PRAGMA integrity_check")->value(), "ok");
}

// Frames reach the log in runs, so each shape of transaction is checked as a
// crash leaves the files right after its commit: the log's own checksum
// chain must carry every committed frame and none of a rolled-back one, and
// another connection must see the commit at once.
TEST(CipherVfs, EachCommitIsWholeInTheLogAsSoonAsItReturns) {
    struct Case {
        const char* name;
        int rows;           // rows of 2,000 bytes: about two to a page
        int cache_pages;    // a small cache spills frames before the commit
        bool restart_first; // the log starts over inside its old length
        bool rolled_back;   // a savepoint of as many rows is undone first
    };
    const Case cases[] = {
        {"one page", 1, 2000, false, false},
        {"one run of frames", 50, 2000, false, false},
        {"several runs", 300, 2000, false, false},
        {"spilled before the commit", 300, 10, false, false},
        {"log started over", 120, 2000, true, false},
        {"savepoint undone, then more rows", 80, 10, false, true},
    };
    TempDir dir;
    auto path = dir / "store.sqlite3";
    auto writer = open_keyed(path, key_hex);
    // As the store runs: no sync of the log at a commit to write frames out.
    ASSERT_TRUE(writer.exec("PRAGMA wal_autocheckpoint = 0; PRAGMA synchronous = NORMAL"));
    fill(writer, 1);
    auto reader = open_keyed(path, key_hex);
    std::int64_t expected = 1;
    int copies = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writer.exec("PRAGMA cache_size = " + std::to_string(c.cache_pages)));
        if (c.restart_first) {
            ASSERT_TRUE(writer.exec("PRAGMA wal_checkpoint(RESTART)"));
            ASSERT_GT(fs::file_size(path.string() + "-wal"), 32u + 200u * 4120u);
        }
        auto tx = tolvar::db::Transaction::begin(writer);
        ASSERT_TRUE(tx);
        auto add = [&](int n, char letter) {
            for (int i = 0; i < n; ++i)
                ASSERT_TRUE(writer.execute("INSERT INTO t(v) VALUES (?)", std::string(2000, letter)));
        };
        if (c.rolled_back) {
            ASSERT_TRUE(writer.exec("SAVEPOINT undone"));
            add(c.rows, 'u');
            ASSERT_TRUE(writer.exec("ROLLBACK TO undone; RELEASE undone"));
        }
        add(c.rows, 'k');
        ASSERT_TRUE(tx->commit());
        expected += c.rows;
        EXPECT_EQ(count_rows(reader), expected);

        auto copy = dir / ("copy" + std::to_string(copies++) + ".sqlite3");
        fs::copy_file(path, copy);
        fs::copy_file(path.string() + "-wal", copy.string() + "-wal");
        auto recovered = open_keyed(copy, key_hex);
        EXPECT_EQ(count_rows(recovered), expected);
        EXPECT_EQ(recovered.query_value<std::int64_t>("SELECT count(*) FROM t WHERE v LIKE 'u%'")->value(), 0);
        EXPECT_EQ(recovered.query_value<std::string>("PRAGMA integrity_check")->value(), "ok");
    }
    EXPECT_EQ(read_file(path.string() + "-wal").find(std::string(64, 'k')), std::string::npos);
}

// A checkpoint moves log pages into the database file: a damaged frame must
// stay damage there (reported as corruption, neither taken for data nor for
// a wrong key), and the pages around it must stay as they were.
TEST(CipherVfs, ADamagedLogFrameStaysDamageThroughACheckpoint) {
    TempDir dir;
    auto path = dir / "store.sqlite3";
    auto row = [](int id) { return std::string(3000, char('a' + id)); };  // a page each
    auto writer = open_keyed(path, key_hex);
    ASSERT_TRUE(writer.exec("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
                            "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)"));
    for (int id = 1; id <= 8; ++id) ASSERT_TRUE(writer.execute("INSERT INTO t(id, v) VALUES (?, ?)", id, row(id)));
    ASSERT_TRUE(writer.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    // The same length: only the row's own page is written again, one frame.
    ASSERT_TRUE(writer.execute("UPDATE t SET v = ? WHERE id = 5", std::string(3000, 'z')));
    std::string wal = read_file(path.string() + "-wal");
    ASSERT_EQ(wal.size(), 32u + 24u + page);
    wal[32 + 24 + 100] ^= 0x01;
    write_file(path.string() + "-wal", wal);

    auto value_of = [&](int id) {
        auto fresh = open_keyed(path, key_hex);
        return fresh.query_value<std::string>("SELECT v FROM t WHERE id = ?", id);
    };
    auto damaged = value_of(5);
    ASSERT_FALSE(damaged.has_value());
    EXPECT_EQ(damaged.error().primary(), SQLITE_CORRUPT);

    auto checkpointer = open_keyed(path, key_hex);
    ASSERT_TRUE(checkpointer.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    EXPECT_EQ(fs::file_size(path.string() + "-wal"), 0u);
    damaged = value_of(5);
    ASSERT_FALSE(damaged.has_value());
    EXPECT_EQ(damaged.error().primary(), SQLITE_CORRUPT);
    EXPECT_FALSE(cipher_vfs::key_rejected(checkpointer.handle()));
    for (int id : {4, 6}) {
        auto intact = value_of(id);
        ASSERT_TRUE(intact.has_value()) << intact.error().text();
        EXPECT_EQ(intact->value_or(""), row(id));
    }
    EXPECT_EQ(read_file(path).find(std::string(64, 'z')), std::string::npos);
}

// A page 1 that cannot carry the cipher (a plain store's, with no reserve
// bytes, copied in page by page) is refused, never written: the keyed store
// keeps its rows, opens with its key, and holds nothing readable.
TEST(CipherVfs, APageOneThatCannotCarryTheCipherIsNeverWritten) {
    TempDir dir;
    auto plain_path = dir / "plain.sqlite3";
    auto path = dir / "store.sqlite3";
    {
        auto plain = open_plain(plain_path);
        ASSERT_TRUE(plain.exec("PRAGMA page_size = 4096; CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)"));
        ASSERT_TRUE(plain.execute("INSERT INTO t(v) VALUES (?)", marker + "-plain"));
    }
    {
        auto conn = open_keyed(path, key_hex);
        fill(conn, 50);
        ASSERT_TRUE(conn.exec("PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode = DELETE"));
        auto plain = open_plain(plain_path);
        sqlite3_backup* copy = sqlite3_backup_init(conn.handle(), "main", plain.handle(), "main");
        ASSERT_NE(copy, nullptr) << sqlite3_errmsg(conn.handle());
        const int stepped = sqlite3_backup_step(copy, -1);
        sqlite3_backup_finish(copy);
        EXPECT_NE(stepped, SQLITE_DONE);
    }
    auto fresh = open_keyed(path, key_hex);
    EXPECT_EQ(count_rows(fresh), 50);
    auto check = fresh.query_value<std::string>("PRAGMA integrity_check");
    ASSERT_TRUE(check);
    EXPECT_EQ(check->value_or(""), "ok");
    EXPECT_EQ(read_file(path).substr(0, 16).find("SQLite format"), std::string::npos);
    EXPECT_EQ(read_file(path).find(marker), std::string::npos);
}
