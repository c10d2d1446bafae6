// Opening the store: refusals before anything is touched, an upgrade that
// lands whole or not at all, recovery after a crash, the version read from
// the files, and the outcome the start-up report shows.
#include <fcntl.h>
#include <stdio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "at_rest/at_rest.h"
#include "schema/header.h"
#include "schema/integrity.h"
#include "schema/open.h"
#include "store_support.h"
#include "support/planted.h"
#include "support/temp_dir.h"
#include "support/within_seconds.h"

namespace tolvar {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

const std::string good_key(64, 'a');

std::vector<std::string_view> list_with(int version, std::string_view text) {
    auto list = schema::migrations();
    std::vector<std::string_view> copy(list.begin(), list.end());
    copy[version - 1] = text;
    return copy;
}

TEST(StoreOpen, FreshStoreIsCreatedAtTheCurrentVersion) {
    TempDir dir;
    auto path = dir / "tolvar.sqlite3";
    auto conn = schema::open_with_key(path, std::nullopt);
    ASSERT_TRUE(conn) << conn.error().message();
    EXPECT_EQ(testing::user_version(*conn), 81);
    EXPECT_EQ(conn->query_value<std::string>("PRAGMA journal_mode").value(), "wal");
    EXPECT_EQ(conn->query_value<std::int64_t>("PRAGMA foreign_keys").value(), 1);
    EXPECT_EQ(conn->query_value<std::int64_t>("PRAGMA busy_timeout").value(), 5000);
    EXPECT_EQ(conn->query_value<std::int64_t>("PRAGMA synchronous").value(), 1);
    EXPECT_EQ(conn->query_value<std::int64_t>("PRAGMA temp_store").value(), 2);
    conn->close();
    // Reopening at the current version changes nothing and takes no copy.
    auto again = schema::open_with_key(path, std::nullopt);
    ASSERT_TRUE(again);
    EXPECT_EQ(testing::user_version(*again), 81);
    EXPECT_FALSE(fs::exists(schema::copy_path(path)));
}

// A connection in WAL mode holds a shared lock on the store for as long as it
// is open; that lock is what keeps another process's last close from taking
// the store for unused and deleting the log. POSIX drops all of a process's
// locks on a file when any descriptor of it is closed, so reading the header
// again (a second open, the encryption test) must not cost the first its lock.
TEST(StoreOpen, ReadingTheHeaderAgainKeepsAnOpenConnectionsLock) {
    using Key = std::optional<std::string_view>;
    for (Key key : {Key{}, Key(good_key)}) {
        TempDir dir;
        auto path = dir / "tolvar.sqlite3";
        auto first = schema::open_with_key(path, key);
        ASSERT_TRUE(first) << first.error().message();
        ASSERT_TRUE(first->query_value<std::int64_t>("SELECT count(*) FROM setting"));
        auto second = schema::open_with_key(path, key);
        ASSERT_TRUE(second) << second.error().message();
        EXPECT_EQ(tolvar::at_rest::db_header(path), key ? 1 : 0);

        // Another process asks whether it could take the store for writing
        // everything; only the first connection's shared lock says no.
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            struct flock probe{};
            probe.l_type = F_WRLCK;
            probe.l_whence = SEEK_SET;
            probe.l_start = 0x40000000 + 2;  // SQLite's shared-lock bytes
            probe.l_len = 510;
            bool held = fd >= 0 && ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type == F_RDLCK;
            ::_exit(held ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << (key ? "keyed" : "plain") << " store lost its lock";
    }
}

TEST(StoreOpen, NewerStoreIsRefusedUntouched) {
    TempDir dir;
    auto path = dir / "tolvar.sqlite3";
    testing::make_store_at(path, 81);
    { ASSERT_TRUE(testing::open_raw(path).exec("PRAGMA user_version = 82")); }
    std::string before = read_file(path);
    auto conn = schema::open_with_key(path, std::nullopt);
    ASSERT_FALSE(conn);
    ASSERT_TRUE(conn.error().is<schema::SchemaError::NewerThanSupported>());
    EXPECT_EQ(conn.error().message(), "database schema version 82 is newer than this build supports (81)");
    EXPECT_EQ(json::dump(schema::SchemaOutcome::from(conn.error()).to_json()),
              R"({"kind":"newer_than_supported","on_disk":82,"supported":81})");
    EXPECT_EQ(read_file(path), before);
    EXPECT_EQ(testing::entries_of(dir.path()), std::vector<std::string>{"tolvar.sqlite3"});
}

TEST(StoreOpen, NegativeVersionIsInvalid) {
    TempDir dir;
    auto path = dir / "tolvar.sqlite3";
    testing::make_store_at(path, 10);
    { ASSERT_TRUE(testing::open_raw(path).exec("PRAGMA user_version = -3")); }
    auto conn = schema::open_with_key(path, std::nullopt);
    ASSERT_FALSE(conn);
    ASSERT_TRUE(conn.error().is<schema::SchemaError::InvalidVersion>());
    EXPECT_EQ(json::dump(schema::SchemaOutcome::from(conn.error()).to_json()),
              R"({"kind":"open_failed","detail":"schema version -3 is not a valid schema version"})");
}

TEST(StoreOpen, FailedMigrationLeavesTheStoreAsItWas) {
    TempDir dir;
    auto path = dir / "tolvar.sqlite3";
    testing::make_store_at(path, 20);
    std::string before = read_file(path);
    auto list = list_with(30, "CREATE TABLE support_outbox (id TEXT); SELECT * FROM no_such_table;");
    auto conn = schema::open_with_key(path, std::nullopt, list);
    ASSERT_FALSE(conn);
    ASSERT_TRUE(conn.error().is<schema::SchemaError::Migration>()) << conn.error().message();
    auto outcome = schema::SchemaOutcome::from(conn.error());
    EXPECT_EQ(outcome.kind, schema::SchemaOutcome::Kind::migration_failed);
    EXPECT_NE(outcome.detail.find("no such table: no_such_table"), std::string::npos) << outcome.detail;
    EXPECT_EQ(outcome.detail.find("applying a migration"), std::string::npos);
    EXPECT_TRUE(conn.error().message().starts_with("applying a migration: migration 30: "));
    EXPECT_EQ(read_file(path), before);
    EXPECT_EQ(testing::entries_of(dir.path()), std::vector<std::string>{"tolvar.sqlite3"});
    // The real list then upgrades the same store.
    auto healed = schema::open_with_key(path, std::nullopt);
    ASSERT_TRUE(healed) << healed.error().message();
    EXPECT_EQ(testing::user_version(*healed), 81);
}

// A child process dies at a point between the copy and the commit; the next
// open finds the old version, clears the stale copy and upgrades.
TEST(StoreOpen, CrashBetweenCopyAndCommitIsRecovered) {
    for (const char* point : {"schema::upgrade::after_copy", "schema::upgrade::before_commit"}) {
        SCOPED_TRACE(point);
        TempDir dir;
        auto path = dir / "tolvar.sqlite3";
        testing::make_store_at(path, 20);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            setenv("TOLVAR_KILL_AT", point, 1);
            auto conn = schema::open_with_key(path, std::nullopt);
            _exit(conn ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 70);
        EXPECT_TRUE(fs::exists(schema::copy_path(path)));
        EXPECT_EQ(schema::read_plain_version(path).value(), 20);

        auto conn = schema::open_with_key(path, std::nullopt);
        ASSERT_TRUE(conn) << conn.error().message();
        EXPECT_EQ(testing::user_version(*conn), 81);
        EXPECT_FALSE(fs::exists(schema::copy_path(path)));
        EXPECT_FALSE(fs::exists(schema::restore_marker_path(path)));
    }
}

// A marker left by a restore that was cut short is acted on first, even when
// the live store looks healthy.
TEST(StoreOpen, LeftoverRestoreMarkerIsFinishedFirst) {
    TempDir dir;
    auto path = dir / "tolvar.sqlite3";
    testing::make_store_at(path, 20);
    {
        ASSERT_TRUE(testing::open_raw(path).exec(
            "INSERT INTO assistant (id, name, created_at, updated_at) VALUES ('from-copy', 'Copy', 't', 't')"));
    }
    fs::copy_file(path, schema::copy_path(path));
    testing::make_store_at(dir / "other.sqlite3", 81);
    fs::rename(dir / "other.sqlite3", path);
    write_file(schema::wal_path(path), "stale log");
    write_file(schema::restore_marker_path(path), "");
    auto conn = schema::open_with_key(path, std::nullopt);
    ASSERT_TRUE(conn) << conn.error().message();
    EXPECT_EQ(testing::user_version(*conn), 81);
    // The store went back to the copy and was upgraded from there.
    EXPECT_EQ(conn->query_value<std::string>("SELECT name FROM assistant WHERE id = 'from-copy'").value(), "Copy");
    EXPECT_FALSE(fs::exists(schema::restore_marker_path(path)));
    EXPECT_FALSE(fs::exists(schema::copy_path(path)));
}

// The copy an interrupted restore is finished from is read as a file or
// not at all: anything else at its names ends the open at once, named,
// with the live store and the marker left for the next start.
TEST(StoreOpen, ARestoreFromAnythingButAFileEndsAtOnceNamed) {
    for (const bool log : {false, true}) {
        for (const auto& kind : testing::planted_kinds()) {
            TempDir dir;
            auto path = dir / "tolvar.sqlite3";
            testing::make_store_at(path, 20);
            const fs::path copy = log ? schema::copy_wal_path(path) : schema::copy_path(path);
            if (log) fs::copy_file(path, schema::copy_path(path));
            kind.plant(copy);
            write_file(schema::restore_marker_path(path), "");
            const std::string before = read_file(path);
            {
                testing::HeldTo held(10, copy.filename().string() + ", " + kind.name);
                auto conn = schema::open_with_key(path, std::nullopt);
                ASSERT_FALSE(conn) << copy.filename() << ": " << kind.name;
                // A link is refused as a link, whatever it leads to.
                const std::string found = kind.found == NotRegularKind::device ? "a link" : kind.name;
                EXPECT_NE(conn.error().message().find(copy.filename().string() + " is " + found), std::string::npos)
                    << conn.error().message();
            }
            if (!log) { EXPECT_EQ(read_file(path), before) << kind.name; }
            EXPECT_TRUE(fs::exists(schema::restore_marker_path(path))) << copy.filename() << ": " << kind.name;
        }
    }
}

// Whatever stands at the store's own name other than a file of its own is
// refused at once, named, with or without a key: a link (to a store behind,
// or to an empty file a keyed open would make a store in) is never opened,
// sized or upgraded through, and what it leads to is left as it was.
TEST(StoreOpen, AnythingButAFileAtTheStoresNameIsRefusedNamedAndUntouched) {
    for (const bool keyed : {false, true}) {
        const std::optional<std::string_view> key = keyed ? std::optional<std::string_view>(good_key) : std::nullopt;
        for (const auto& kind : testing::planted_kinds()) {
            TempDir dir;
            auto path = dir / "tolvar.sqlite3";
            kind.plant(path);
            testing::HeldTo held(10, kind.name);
            auto conn = schema::open_with_key(path, key);
            ASSERT_FALSE(conn) << kind.name << (keyed ? ", keyed" : "");
            const std::string found = kind.found == NotRegularKind::device ? "a link" : kind.name;
            EXPECT_NE(conn.error().message().find("tolvar.sqlite3 is " + found), std::string::npos)
                << conn.error().message();
        }
        for (const bool empty : {false, true}) {
            TempDir dir;
            auto path = dir / "tolvar.sqlite3";
            auto target = dir / "elsewhere.sqlite3";
            if (empty) write_file(target, "");
            else testing::make_store_at(target, 20);
            const std::string before = read_file(target);
            fs::create_symlink(target, path);
            auto conn = schema::open_with_key(path, key);
            ASSERT_FALSE(conn) << (empty ? "empty" : "behind") << (keyed ? ", keyed" : "");
            EXPECT_NE(conn.error().message().find("tolvar.sqlite3 is a link, not a file"), std::string::npos)
                << conn.error().message();
            EXPECT_EQ(read_file(target), before) << (empty ? "empty" : "behind") << (keyed ? ", keyed" : "");
            EXPECT_FALSE(fs::exists(schema::copy_path(path)));
        }
    }
}

// A link at the store's log, to a log this store once wrote or to anything
// else, is refused named before the version is read from it: the version a
// store is upgraded from is never read through a link.
TEST(StoreOpen, ALinkAtTheStoresLogIsRefusedBeforeTheVersionIsReadThroughIt) {
    TempDir dir;
    auto path = dir / "tolvar.sqlite3";
    testing::make_store_at(path, 20);
    write_file(dir / "outside-log", std::string(4096, 'x'));
    fs::create_symlink(dir / "outside-log", schema::wal_path(path));
    auto version = schema::read_plain_version(path);
    ASSERT_FALSE(version);
    EXPECT_NE(version.error().find("tolvar.sqlite3-wal is a link, not a file"), std::string::npos) << version.error();
    auto conn = schema::open_with_key(path, std::nullopt);
    ASSERT_FALSE(conn);
    EXPECT_NE(conn.error().message().find("tolvar.sqlite3-wal is a link, not a file"), std::string::npos)
        << conn.error().message();
    EXPECT_EQ(read_file(dir / "outside-log"), std::string(4096, 'x'));
    EXPECT_FALSE(fs::exists(schema::copy_path(path)));
}

// The store's files exchanged with a FIFO every 2 ms while an upgrade copies
// them: no open waits on the FIFO, and once the swaps stop the next open
// upgrades the store whole, from wherever the failed one left it.
TEST(StoreOpen, TheUpgradesCopyNeverWaitsOnANameSwappedForAFifo) {
    for (const bool log : {false, true}) {
        testing::HeldTo held(120, log ? "the upgrade's copy, log swapped" : "the upgrade's copy, store swapped");
        for (int run = 0; run < 20; ++run) {
            TempDir dir;
            auto path = dir / "tolvar.sqlite3";
            const fs::path fifo = dir / "swap.fifo";
            testing::plant_fifo(fifo);
            testing::make_store_at(path, 20);
            if (log) write_file(schema::wal_path(path), "");
            const fs::path swapped = log ? schema::wal_path(path) : path;
            std::atomic<bool> stop{false};
            std::thread swapper([&] {
                while (!stop.load()) {
                    ::renameat2(AT_FDCWD, swapped.c_str(), AT_FDCWD, fifo.c_str(), RENAME_EXCHANGE);
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            });
            auto conn = schema::open_with_key(path, std::nullopt);
            stop = true;
            swapper.join();
            // Whether an open met the FIFO at all depends on the machine's load: what counts is that none waited.
            if (conn) continue;
            struct stat st {};
            if (::lstat(fifo.c_str(), &st) == 0 && !S_ISFIFO(st.st_mode))
                ::renameat2(AT_FDCWD, swapped.c_str(), AT_FDCWD, fifo.c_str(), RENAME_EXCHANGE);
            auto again = schema::open_with_key(path, std::nullopt);
            ASSERT_TRUE(again) << run << ": " << conn.error().message() << "; then " << again.error().message();
            EXPECT_EQ(testing::user_version(*again), 81) << run;
        }
    }
}

TEST(StoreOpen, DamagedStoresAreCorrupted) {
    TempDir dir;
    auto path = dir / "tolvar.sqlite3";
    std::string garbage(4096, '\x5a');
    for (int i = 60; i < 64; ++i) garbage[i] = 0;  // reads as version 0
    write_file(path, garbage);
    auto conn = schema::open_with_key(path, std::nullopt);
    ASSERT_FALSE(conn);
    ASSERT_TRUE(conn.error().is<schema::SchemaError::Integrity>()) << conn.error().message();
    EXPECT_EQ(schema::SchemaOutcome::from(conn.error()).kind, schema::SchemaOutcome::Kind::corrupted);
    EXPECT_EQ(read_file(path), garbage);

    // A real store with a torn page deep inside.
    auto torn = dir / "torn.sqlite3";
    testing::make_store_at(torn, 81);
    std::string bytes = read_file(torn);
    ASSERT_GT(bytes.size(), 40u * 4096);
    for (std::size_t i = 30 * 4096; i < 31 * 4096; ++i) bytes[i] = static_cast<char>(i * 7);
    write_file(torn, bytes);
    auto damaged = schema::open_with_key(torn, std::nullopt);
    ASSERT_FALSE(damaged);
    EXPECT_TRUE(damaged.error().is<schema::SchemaError::Integrity>()) << damaged.error().message();
    EXPECT_EQ(read_file(torn), bytes);
}

// A second open of a store this process has just checked skips the full
// check only while nothing has touched the main file since.
TEST(StoreOpen, TheFullCheckRunsAgainOnlyWhenTheFileChanged) {
    struct Case {
        const char* name;
        void (*between)(const fs::path&);
        bool wait_before_first;  // times a tick older than the check, else newer than its end
        std::uint64_t second_checks;
        bool second_opens;
    };
    const Case cases[] = {
        {"untouched", [](const fs::path&) {}, true, 0, true},
        {"just written", [](const fs::path&) {}, false, 1, true},
        {"a write folded into the file",
         [](const fs::path& p) {
             auto conn = testing::open_raw(p);
             ASSERT_TRUE(conn.exec("INSERT INTO setting (key, value_json, updated_at) VALUES ('k', '1', 'now')"));
         },
         true, 1, true},
        {"copied over with the same bytes",
         [](const fs::path& p) { write_file(p, read_file(p)); },
         true, 1, true},
        {"a page torn",
         [](const fs::path& p) {
             std::string bytes = read_file(p);
             for (std::size_t i = 30 * 4096; i < 31 * 4096; ++i) bytes[i] = static_cast<char>(i * 7);
             write_file(p, bytes);
         },
         true, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto path = dir / "tolvar.sqlite3";
        testing::make_store_at(path, static_cast<int>(schema::current_version()));
        ASSERT_TRUE(schema::open_with_key(path, std::nullopt));  // now in WAL mode
        if (c.wait_before_first) {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        } else {
            // Written as the check ends, however long the check takes on a busy machine.
            const timespec ahead[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 1, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ahead, 0), 0);
        }
        const auto at_start = schema::integrity_checks_run();
        ASSERT_TRUE(schema::open_with_key(path, std::nullopt));
        ASSERT_EQ(schema::integrity_checks_run() - at_start, 1u);
        c.between(path);
        const auto before_second = schema::integrity_checks_run();
        auto second = schema::open_with_key(path, std::nullopt);
        EXPECT_EQ(schema::integrity_checks_run() - before_second, c.second_checks);
        EXPECT_EQ(second.has_value(), c.second_opens);
        if (!c.second_opens && !second) {
            EXPECT_TRUE(second.error().is<schema::SchemaError::Integrity>()) << second.error().message();
        }
    }
}

TEST(StoreOpen, IntegrityAnswersAreClassifiedByStoreKind) {
    using R = db::SqlResult<std::optional<std::string>>;
    struct Case {
        R answer;
        bool keyed;
        const char* kind;  // "pass", "integrity", "open"
    };
    const Case cases[] = {
        {R(std::optional<std::string>("ok")), false, "pass"},
        {R(std::optional<std::string>("*** in database main ***")), false, "integrity"},
        {R(std::optional<std::string>("*** in database main ***")), true, "integrity"},
        {R(std::unexpected(db::SqliteError{SQLITE_CORRUPT, "database disk image is malformed"})), false, "integrity"},
        {R(std::unexpected(db::SqliteError{SQLITE_CORRUPT, "database disk image is malformed"})), true, "integrity"},
        {R(std::unexpected(db::SqliteError{SQLITE_NOTADB, "file is not a database"})), false, "integrity"},
        {R(std::unexpected(db::SqliteError{SQLITE_NOTADB, "file is not a database"})), true, "open"},
        {R(std::unexpected(db::SqliteError{SQLITE_IOERR_READ, "disk I/O error"})), false, "open"},
    };
    for (const auto& c : cases) {
        auto r = schema::classify_integrity(c.answer, c.keyed);
        std::string kind = r ? "pass" : r.error().is<schema::SchemaError::Integrity>() ? "integrity" : "open";
        EXPECT_EQ(kind, c.kind) << (c.answer ? c.answer->value_or("") : c.answer.error().message) << " keyed "
                                << c.keyed;
    }
}

TEST(StoreOpen, KeysOfTheWrongShapeAreRefused) {
    TempDir dir;
    auto path = dir / "tolvar.sqlite3";
    for (std::string key : {std::string(63, 'a'), std::string(65, 'a'), std::string(), std::string(63, 'a') + "'"}) {
        auto conn = schema::open_with_key(path, key);
        ASSERT_FALSE(conn);
        ASSERT_TRUE(conn.error().is<schema::SchemaError::Open>());
        EXPECT_NE(conn.error().message().find("64 hexadecimal digits"), std::string::npos) << conn.error().message();
        EXPECT_FALSE(fs::exists(path)) << "a plaintext store was created for a key of length " << key.size();
    }
    // An existing plain store is not touched either.
    testing::make_store_at(path, 20);
    std::string before = read_file(path);
    EXPECT_FALSE(schema::open_with_key(path, std::string(65, 'b')));
    EXPECT_EQ(read_file(path), before);
}

// The encrypting VFS takes the key, so a keyed store is never plain (the
// bytes on disk are checked in tests/at_rest); a file that is not a store
// at all, given a key, is refused as an open failure.
TEST(StoreOpen, KeyedOpenOfAForeignFileIsRefused) {
    TempDir dir;
    auto path = dir / "tolvar.sqlite3";
    schema::open_with_key(path, good_key).value().close();
    EXPECT_NE(read_file(path).substr(0, 16), std::string("SQLite format 3\0", 16));
    fs::remove(path);

    write_file(path, std::string(8192, '\x11'));
    auto encrypted = schema::open_with_key(path, good_key);
    ASSERT_FALSE(encrypted);
    EXPECT_TRUE(encrypted.error().is<schema::SchemaError::Open>()) << encrypted.error().message();
}

// A plain store given a key is still opened as plain (the conversion to an
// encrypted store is another step's job).
TEST(StoreOpen, PlainStoreWithKeyOpensPlain) {
    TempDir dir;
    auto path = dir / "tolvar.sqlite3";
    testing::make_store_at(path, 81);
    auto conn = schema::open_with_key(path, good_key);
    ASSERT_TRUE(conn) << conn.error().message();
    EXPECT_EQ(testing::user_version(*conn), 81);
}

TEST(StoreOpen, UpgradeChecksRunFromFortyOneNotFortyTwo) {
    // Migration 43 made to leave a passage behind: the checks must catch it
    // when they run.
    std::string poisoned = std::string(schema::migrations()[42]) +
                           "\nINSERT INTO source_document VALUES ('d', 'h', 'o', 'personal', 's', 'ingested', 't');"
                           "\nINSERT INTO document_passage (id, source_document_id, ordinal, text, created_at)"
                           " VALUES ('p', 'd', 0, 'x', 't');";
    auto list = list_with(43, poisoned);
    for (int from : {41, 42}) {
        SCOPED_TRACE(from);
        TempDir dir;
        auto path = dir / "tolvar.sqlite3";
        testing::make_store_at(path, from);
        std::string before = read_file(path);
        auto conn = schema::open_with_key(path, std::nullopt, list);
        if (from == 41) {
            ASSERT_FALSE(conn);
            EXPECT_EQ(conn.error().message(),
                      "applying a migration: upgrade check failed: the document search tables are not empty");
            EXPECT_EQ(json::dump(schema::SchemaOutcome::from(conn.error()).to_json()),
                      R"({"kind":"migration_failed","detail":"upgrade check failed: the document search tables are not empty"})");
            EXPECT_EQ(read_file(path), before);
        } else {
            ASSERT_TRUE(conn) << conn.error().message();
            EXPECT_EQ(testing::user_version(*conn), 81);
        }
    }
}

TEST(StoreOpen, ProfileIsRebuiltOnlyFromBelowSixteen) {
    for (int from : {15, 16}) {
        SCOPED_TRACE(from);
        TempDir dir;
        auto path = dir / "tolvar.sqlite3";
        testing::make_store_at(path, from);
        {
            auto raw = testing::open_raw(path);
            ASSERT_TRUE(raw.exec(
                "INSERT INTO memory (id, kind, status, current_version_id, created_at) VALUES "
                "('m1', 'preference', 'active', 'v1', 't');"
                "INSERT INTO memory_version (id, memory_id, content, origin_kind, effective_from, created_at) VALUES "
                "('v1', 'm1', '  Keep   answers\nshort ', 'user_entry', 't', 't');"));
        }
        auto conn = schema::open_with_key(path, std::nullopt);
        ASSERT_TRUE(conn) << conn.error().message();
        auto text = conn->query_value<std::string>("SELECT text FROM memory_profile WHERE id = 1").value();
        if (from == 15) {
            EXPECT_EQ(text, "What you always know about the person (from their saved memories):\nHow to answer:\n"
                            "- Keep answers short");
            EXPECT_EQ(conn->query_value<std::string>("SELECT memory_ids_json FROM memory_profile").value(), R"(["m1"])");
        } else {
            EXPECT_EQ(text, std::nullopt);
        }
    }
}

// Page 1 that lives only in the log: the log's committed copy wins, in
// either checksum byte order, and a log with a bad header is ignored.
class WalVersion : public ::testing::Test {
protected:
    // A store at version 81 on disk whose log commits user_version `wal_version`.
    void make(int wal_version) {
        auto source = dir / "live.sqlite3";
        testing::make_store_at(source, 81);
        auto conn = testing::open_raw(source);
        ASSERT_TRUE(conn.exec("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"));
        ASSERT_TRUE(conn.exec("PRAGMA user_version = " + std::to_string(wal_version)));
        fs::copy_file(source, path);
        fs::copy_file(schema::wal_path(source), schema::wal_path(path));
    }

    // Rewrites the log with big-endian checksums (magic 0x377f0683).
    static std::string to_big_endian(std::string wal) {
        auto get = [&](std::size_t at, bool be) {
            auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(wal[at + i])); };
            return be ? (u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3)) : (u(3) << 24 | u(2) << 16 | u(1) << 8 | u(0));
        };
        auto put = [&](std::size_t at, std::uint32_t v) {
            for (int i = 0; i < 4; ++i) wal[at + i] = static_cast<char>(v >> (24 - 8 * i));
        };
        std::uint32_t s0 = 0, s1 = 0;
        auto sum = [&](std::size_t from, std::size_t n) {
            for (std::size_t i = from; i < from + n; i += 8) {
                s0 += get(i, true) + s1;
                s1 += get(i + 4, true) + s0;
            }
        };
        put(0, 0x377f0683);
        sum(0, 24);
        put(24, s0);
        put(28, s1);
        std::uint32_t page = get(8, true);
        for (std::size_t at = 32; at + 24 + page <= wal.size(); at += 24 + page) {
            sum(at, 8);
            sum(at + 24, page);
            put(at + 16, s0);
            put(at + 20, s1);
        }
        return wal;
    }

    std::int64_t sqlite_reads(const fs::path& p) {
        auto conn = testing::open_raw(p);
        return testing::user_version(conn);
    }

    TempDir dir;
    fs::path path = dir / "tolvar.sqlite3";
};

TEST_F(WalVersion, LittleEndianLogIsRead) {
    make(82);
    ASSERT_EQ(schema::wal_page1_version(read_file(schema::wal_path(path))), 82);
    EXPECT_EQ(schema::read_plain_version(path).value(), 82);
    auto conn = schema::open_with_key(path, std::nullopt);
    ASSERT_FALSE(conn);
    ASSERT_TRUE(conn.error().is<schema::SchemaError::NewerThanSupported>());
    EXPECT_EQ(conn.error().as<schema::SchemaError::NewerThanSupported>().on_disk, 82);
}

TEST_F(WalVersion, BigEndianLogIsRead) {
    make(82);
    write_file(schema::wal_path(path), to_big_endian(read_file(schema::wal_path(path))));
    fs::remove(schema::shm_path(path));
    // SQLite itself reads the rewritten log, so the rewrite is a valid log.
    fs::copy_file(path, dir / "check.sqlite3");
    fs::copy_file(schema::wal_path(path), dir / "check.sqlite3-wal");
    ASSERT_EQ(sqlite_reads(dir / "check.sqlite3"), 82);
    EXPECT_EQ(schema::read_plain_version(path).value(), 82);
}

TEST_F(WalVersion, LogWithBadHeaderChecksumIsIgnored) {
    make(82);
    std::string wal = read_file(schema::wal_path(path));
    wal[27] = static_cast<char>(wal[27] ^ 0x01);
    write_file(schema::wal_path(path), wal);
    EXPECT_EQ(schema::wal_page1_version(wal), std::nullopt);
    EXPECT_EQ(schema::read_plain_version(path).value(), 81);
    auto conn = schema::open_with_key(path, std::nullopt);
    ASSERT_TRUE(conn) << conn.error().message();
}

TEST_F(WalVersion, UncommittedPageOneIsIgnored) {
    make(82);
    std::string wal = read_file(schema::wal_path(path));
    // Clear the commit mark of the last frame: page 1 is then never committed.
    std::uint32_t page = static_cast<std::uint32_t>(static_cast<unsigned char>(wal[8])) << 24 |
                         static_cast<std::uint32_t>(static_cast<unsigned char>(wal[9])) << 16 |
                         static_cast<std::uint32_t>(static_cast<unsigned char>(wal[10])) << 8 |
                         static_cast<unsigned char>(wal[11]);
    std::size_t frames = (wal.size() - 32) / (24 + page);
    ASSERT_GE(frames, 1u);
    std::size_t last = 32 + (frames - 1) * (24 + page);
    for (int i = 4; i < 8; ++i) wal[last + i] = 0;
    EXPECT_EQ(schema::wal_page1_version(wal), std::nullopt);
}

TEST(PreMigrationCopyBytes, CountsOnlyWhenAnUpgradeIsPending) {
    TempDir dir;
    auto path = dir / "tolvar.sqlite3";
    EXPECT_EQ(schema::pre_migration_copy_bytes(path), 0u);  // missing

    testing::make_store_at(path, 81);
    EXPECT_EQ(schema::pre_migration_copy_bytes(path), 0u);

    auto old = dir / "old.sqlite3";
    testing::make_store_at(old, 20);
    {
        auto raw = testing::open_raw(old);
        ASSERT_TRUE(raw.execute("INSERT INTO feedback_draft VALUES (1, 'q', NULL, zeroblob(3000000), 't')"));
    }
    auto size = fs::file_size(old);
    EXPECT_GT(size, 3000000u);
    EXPECT_EQ(schema::pre_migration_copy_bytes(old), size);
    write_file(schema::wal_path(old), std::string(1000, 'x'));  // not a valid log: counted, not read
    EXPECT_EQ(schema::pre_migration_copy_bytes(old), size + 1000);

    auto newer = dir / "newer.sqlite3";
    testing::make_store_at(newer, 81);
    { ASSERT_TRUE(testing::open_raw(newer).exec("PRAGMA user_version = 82")); }
    EXPECT_EQ(schema::pre_migration_copy_bytes(newer), 0u);

    // Ciphertext read as if plain: bytes 60..63 decide.
    auto cipher = dir / "cipher.sqlite3";
    std::string bytes(4096, '\xf3');
    write_file(cipher, bytes);
    EXPECT_EQ(schema::pre_migration_copy_bytes(cipher), 0u);
    bytes[60] = bytes[61] = bytes[62] = 0;
    bytes[63] = 7;
    write_file(cipher, bytes);
    EXPECT_EQ(schema::pre_migration_copy_bytes(cipher), 4096u);

    // Only files of the store's own are counted: a link at its own name, even
    // to a sparse file of 100 GB, is no part of the copy; one at its log's
    // name is refused as the open refuses it, so no copy is counted.
    fs::remove(schema::wal_path(old));
    write_file(dir / "outside-log", std::string(1000, 'x'));
    fs::create_symlink(dir / "outside-log", schema::wal_path(old));
    EXPECT_EQ(schema::pre_migration_copy_bytes(old), 0u);
    fs::remove(schema::wal_path(old));
    auto sparse = dir / "sparse.sqlite3";
    fs::copy_file(old, sparse);
    fs::resize_file(sparse, std::uint64_t{100} << 30);
    auto linked = dir / "linked.sqlite3";
    fs::create_symlink(sparse, linked);
    EXPECT_EQ(schema::pre_migration_copy_bytes(linked), 0u);
    EXPECT_EQ(schema::pre_migration_copy_bytes(sparse), std::uint64_t{100} << 30) << "the file itself is counted whole";
}

TEST(SchemaOutcome, JsonMembersInOrder) {
    using schema::SchemaError;
    struct Case {
        SchemaError error;
        const char* json;
        const char* message;
    };
    const Case cases[] = {
        {{SchemaError::Integrity{"row 3 missing from index"}}, R"({"kind":"corrupted","detail":"row 3 missing from index"})",
         "database integrity check failed: row 3 missing from index"},
        {{SchemaError::Header{"tolvar.sqlite3: Permission denied"}},
         R"({"kind":"open_failed","detail":"tolvar.sqlite3: Permission denied"})",
         "reading the database header: tolvar.sqlite3: Permission denied"},
        {{SchemaError::Migration{std::string("upgrade check failed: memory.valid_to is missing")}},
         R"({"kind":"migration_failed","detail":"upgrade check failed: memory.valid_to is missing"})",
         "applying a migration: upgrade check failed: memory.valid_to is missing"},
        {{SchemaError::InvalidVersion{-1}}, R"({"kind":"open_failed","detail":"schema version -1 is not a valid schema version"})",
         "database schema version -1 is not a valid schema version"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::dump(schema::SchemaOutcome::from(c.error).to_json()), c.json);
        EXPECT_EQ(c.error.message(), c.message);
    }
    schema::SchemaOutcome with_code;
    with_code.kind = schema::SchemaOutcome::Kind::open_failed;
    with_code.detail = "d";
    with_code.code = "wrong_key";
    EXPECT_EQ(json::dump(with_code.to_json()), R"({"kind":"open_failed","detail":"d","code":"wrong_key"})");
    schema::SchemaOutcome timed_out;
    timed_out.kind = schema::SchemaOutcome::Kind::timed_out;
    timed_out.after_secs = 30;
    EXPECT_EQ(json::dump(timed_out.to_json()), R"({"kind":"timed_out","after_secs":30})");
    EXPECT_EQ(json::dump(schema::SchemaOutcome::ok().to_json()), R"({"kind":"ok"})");
}

}  // namespace
}  // namespace tolvar
