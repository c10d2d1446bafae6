// Start-up preparation and the conversion of a plain store, on real data
// folders, with failures injected and the process killed at each step.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "at_rest/at_rest.h"
#include "at_rest/protected_files.h"
#include "db/sqlite.h"
#include "support/planted.h"
#include "support/temp_dir.h"
#include "support/within_seconds.h"

namespace fs = std::filesystem;
using namespace tolvar::at_rest;
using tolvar::inference::DataPaths;
using tolvar::secrets::MemorySecretStore;
using tolvar::testing::read_file;
using tolvar::testing::TempDir;
using tolvar::testing::write_file;

namespace {

using Snapshot = std::map<std::string, std::string>;

const std::map<std::string, std::string> documents = {
    {"source-documents/report.txt", "quarterly figures"},
    {"source-documents/2024/scan.bin", std::string("\x89PNG\0\0\1", 7)},
    {"source-documents/looks-sealed", "TLAR is how this plain note happens to begin, nothing more"},
    {"attachments/photo.jpg", std::string(5000, 'p')},
    {"attachments/empty", ""},
};

void make_plain_data_folder(const fs::path& folder) {
    fs::create_directories(folder);
    auto conn = tolvar::db::Connection::open((folder / "tolvar.sqlite3").string(), tolvar::db::store_open_flags);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec("PRAGMA journal_mode = WAL; CREATE TABLE memory(id INTEGER PRIMARY KEY, body TEXT);"
                           "CREATE VIRTUAL TABLE memory_search USING fts5(body, content='memory', content_rowid='id');"
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
                           "INSERT INTO memory(body) SELECT 'remembered ' || i FROM n;"
                           "INSERT INTO memory_search(memory_search) VALUES ('rebuild'); PRAGMA user_version = 42;"));
    for (const auto& [name, content] : documents) {
        fs::create_directories((folder / name).parent_path());
        write_file(folder / name, content);
    }
}

// A file past every kind's bound by its size alone: a sparse one of 100 GB is never read.
Snapshot snapshot(const fs::path& folder) {
    Snapshot files;
    for (auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file())
            files[fs::relative(e.path(), folder).string()] =
                e.file_size() > largest_protected_content + protected_overhead ? "size " + std::to_string(e.file_size())
                                                                                : read_file(e.path());
    return files;
}

// The store is encrypted, opens with the key, and holds everything; every
// protected file is sealed and opens to its original content.
void expect_converted(const fs::path& folder, const std::string& key) {
    auto store = folder / "tolvar.sqlite3";
    EXPECT_EQ(db_header(store), 1);
    EXPECT_FALSE(fs::exists(folder / "tolvar.sqlite3.enc"));
    EXPECT_FALSE(fs::exists(folder / "at-rest-convert.tmp"));
    auto conn = tolvar::db::Connection::open(store.string(), tolvar::db::store_open_flags);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec("PRAGMA key = 'x''" + key + "'''"));
    EXPECT_EQ(conn->query_value<std::string>("PRAGMA integrity_check")->value_or(""), "ok");
    EXPECT_EQ(conn->query_value<std::int64_t>("PRAGMA user_version")->value_or(0), 42);
    EXPECT_EQ(conn->query_value<std::int64_t>("SELECT count(*) FROM memory")->value_or(0), 500);
    EXPECT_EQ(conn->query_value<std::int64_t>("SELECT rowid FROM memory_search WHERE memory_search MATCH '77'")->value_or(0), 77);
    auto file_key = *parse_key(key);
    Snapshot now = snapshot(folder);
    for (const auto& [name, content] : documents) {
        ASSERT_TRUE(now.count(name)) << name;
        const std::string& raw = now[name];
        EXPECT_EQ(raw.substr(0, 4), "TLAR") << name;
        EXPECT_EQ(raw.size(), content.size() + 32) << name;
        auto opened = open_sealed_bytes(file_key, Bytes(raw.begin(), raw.end()));
        ASSERT_TRUE(opened) << name;
        EXPECT_EQ(std::string(opened->begin(), opened->end()), content) << name;
    }
    for (const auto& [name, _] : now)
        EXPECT_TRUE(name.rfind("tolvar.sqlite3", 0) == 0 || documents.count(name)) << "left behind: " << name;
}

struct EnvVar {
    const char* name;
    EnvVar(const char* n, const std::string& value) : name(n) { setenv(n, value.c_str(), 1); }
    ~EnvVar() { unsetenv(name); }
};

}  // namespace

TEST(Prepare, FirstStartMakesAndKeepsAKey) {
    TempDir dir;
    MemorySecretStore store;
    auto key = prepare(DataPaths::under(dir.path()), store);
    ASSERT_TRUE(key) << key.error().debug();
    EXPECT_EQ(key->size(), 64u);
    EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(store.get("at-rest-key")->value(), *key);
    EXPECT_EQ(current_db_key(), *key);
    EXPECT_EQ(current_file_key(), *parse_key(*key));
    EXPECT_FALSE(fs::exists(dir / "tolvar.sqlite3"));
    // The next start reuses it; an empty store file counts as no store.
    write_file(dir / "tolvar.sqlite3", "");
    EXPECT_EQ(prepare(DataPaths::under(dir.path()), store).value(), *key);
    EXPECT_EQ(read_file(dir / "tolvar.sqlite3"), "");
}

// A start that makes the key holds the person's key lock: another waits for
// it, up to its deadline, and a FIFO or a folder at the lock's name neither
// blocks a start nor stops it.
TEST(Prepare, MakingTheKeyWaitsForAnotherStartAndNoLongerThanItsDeadline) {
    TempDir run;
    EnvVar folder("XDG_RUNTIME_DIR", run.path().string());
    const fs::path lock = run / std::string(key_lock_name);
    const int held = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    TempDir dir;
    MemorySecretStore store;
    auto started = std::chrono::steady_clock::now();
    auto waiting = std::async(std::launch::async, [&] { return prepare(DataPaths::under(dir.path()), store); });
    EXPECT_EQ(waiting.wait_for(std::chrono::seconds(1)), std::future_status::timeout) << "it waits for the holder";
    ::close(held);
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ASSERT_TRUE(waiting.get());

    // Held for good: the start goes on once the deadline has passed.
    const int stuck = ::open(lock.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(stuck, LOCK_EX), 0);
    ASSERT_TRUE(store.remove(key_item));
    started = std::chrono::steady_clock::now();
    auto past = std::async(std::launch::async, [&] { return prepare(DataPaths::under(dir.path()), store); });
    ASSERT_EQ(past.wait_for(key_lock_wait + std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_GE(std::chrono::steady_clock::now() - started, key_lock_wait);
    EXPECT_TRUE(past.get());
    ::close(stuck);

    for (auto plant : {+[](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
                       +[](const fs::path& p) { fs::create_directory(p); }}) {
        fs::remove_all(lock);
        plant(lock);
        ASSERT_TRUE(store.remove(key_item));
        auto planted = std::async(std::launch::async, [&] { return prepare(DataPaths::under(dir.path()), store); });
        ASSERT_EQ(planted.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_TRUE(planted.get());
    }
}

TEST(Prepare, ConvertsAPlainStoreAndItsFolders) {
    TempDir dir;
    make_plain_data_folder(dir.path());
    MemorySecretStore store;
    ASSERT_TRUE(store.set("at-rest-key", "not a key"));  // replaced without a word
    auto key = prepare(DataPaths::under(dir.path()), store);
    ASSERT_TRUE(key) << key.error().debug();
    EXPECT_EQ(store.get("at-rest-key")->value(), *key);
    expect_converted(dir.path(), *key);
    // The stock shell sees no database.
    std::string cmd = "sqlite3 '" + (dir / "tolvar.sqlite3").string() + "' .tables >/dev/null 2>&1";
    EXPECT_NE(std::system(cmd.c_str()), 0);
    // A further connection is keyed from the run's cache.
    auto other = open_db_keyed(dir / "tolvar.sqlite3");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->query_value<std::int64_t>("SELECT count(*) FROM memory")->value_or(0), 500);
    remember_key(std::nullopt);
    EXPECT_FALSE(open_db_keyed(dir / "tolvar.sqlite3"));
}

// A link in a folder to be sealed, wherever it leads, or anything else no
// file of ours there, stops the conversion before anything changes: the
// refusal names it under the data folder, the store stays plain, what a link
// leads to is left as it was, and once it is moved out the start converts.
TEST(Prepare, ALinkOrNoFileInAProtectedFolderStopsTheConversionNamed) {
    struct Case {
        const char* name;
        const char* at;
        std::function<void(const fs::path& at, const fs::path& outside)> plant;
        const char* said;
    };
    const Case cases[] = {
        {"a link to a file outside", "source-documents/2024/linked.txt",
         [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside / "note.txt", at); }, "a link"},
        {"a link to a folder outside", "attachments/linked",
         [](const fs::path& at, const fs::path& outside) { fs::create_directory_symlink(outside, at); }, "a link"},
        {"a dangling link", "attachments/gone",
         [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside / "nothing", at); }, "a link"},
        {"a FIFO", "source-documents/pipe",
         [](const fs::path& at, const fs::path&) { tolvar::testing::plant_fifo(at); }, "a FIFO"},
        // Sparse: copied into the backup, it would be written out whole.
        {"a file one past a sealed file's bound", "attachments/huge",
         [](const fs::path& at, const fs::path&) {
             write_file(at, "h");
             fs::resize_file(at, largest_protected_content + protected_overhead + 1);
         },
         "a file larger than it can be"},
        {"a sparse file of 100 GB", "source-documents/2024/huge",
         [](const fs::path& at, const fs::path&) {
             write_file(at, "h");
             fs::resize_file(at, 100ull << 30);
         },
         "a file larger than it can be"},
    };
    for (const auto& c : cases) {
        TempDir dir, outside;
        make_plain_data_folder(dir.path());
        write_file(outside / "note.txt", "kept outside, never sealed");
        c.plant(dir / c.at, outside.path());
        const Snapshot before = snapshot(dir.path());
        MemorySecretStore store;
        auto r = prepare(DataPaths::under(dir.path()), store);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, AtRestError::Kind::OpenFailed) << c.name;
        EXPECT_NE(r.error().text.find(std::string(c.at) + " is " + c.said), std::string::npos) << c.name << ": " << r.error().text;
        EXPECT_EQ(snapshot(dir.path()), before) << c.name;
        EXPECT_EQ(read_file(outside / "note.txt"), "kept outside, never sealed") << c.name;
        EXPECT_FALSE(fs::exists(outside / "nothing")) << c.name;
        fs::remove(dir / c.at);
        auto key = prepare(DataPaths::under(dir.path()), store);
        ASSERT_TRUE(key) << c.name << ": " << key.error().debug();
        expect_converted(dir.path(), *key);
    }
}

// A file at the bound of a sealed one is copied into the backup and put
// back as it was when the conversion fails after the copy.
TEST(Convert, AFileAtTheSealedBoundIsBackedUpAndPutBack) {
    TempDir dir;
    make_plain_data_folder(dir.path());
    write_file(dir / "attachments" / "at-bound", std::string(largest_protected_content + protected_overhead, 'b'));
    const Snapshot before = snapshot(dir.path());
    MemorySecretStore store;
    EnvVar fail("TOLVAR_FAIL_AT", "at_rest::convert::export");
    ASSERT_FALSE(prepare(DataPaths::under(dir.path()), store));
    EXPECT_EQ(snapshot(dir.path()), before);
}

// A name in a protected folder swapped, every few milliseconds while starts
// convert, between its file and a FIFO or a link to a device: no start waits
// on the FIFO or copies what the link leads to. Each start converts, or stops
// naming what it found with the store as it was, or, the swaps still
// running as the backup is put back, keeps it for the next start.
TEST(Convert, ANameSwappedDuringTheCopyNeverHoldsTheStart) {
    using tolvar::testing::plant_device_link;
    using tolvar::testing::plant_fifo;
    // A start sees the swap between its look and its copy about one time in four.
    // A sparse file past a sealed file's bound, read whole, would hold the start for minutes.
    void (*plant_sparse)(const fs::path&) = [](const fs::path& at) {
        write_file(at, "h");
        fs::resize_file(at, 100ull << 30);
    };
    // A link to a file outside the data folder: followed, its words would be sealed in as the document's.
    void (*plant_outside_link)(const fs::path&) = [](const fs::path& at) { fs::create_symlink("/etc/hostname", at); };
    for (auto [plant, runs] : {std::pair{&plant_fifo, 12}, std::pair{&plant_device_link, 6}, std::pair{plant_sparse, 6},
                               std::pair{plant_outside_link, 6}}) {
        for (int run = 0; run < runs; ++run) {
            TempDir dir;
            make_plain_data_folder(dir.path());
            {
                // A store that takes the backup a few swaps to copy, between the walk's look and the folders' copy.
                auto conn = tolvar::db::Connection::open((dir / "tolvar.sqlite3").string(), tolvar::db::store_open_flags);
                ASSERT_TRUE(conn);
                ASSERT_TRUE(conn->exec("CREATE TABLE filler(b BLOB); INSERT INTO filler VALUES (zeroblob(8000000));"));
            }
            const fs::path at = dir / "source-documents" / "report.txt";
            EXPECT_TRUE(tolvar::testing::finishes_within(10, [&] {
                std::atomic<bool> done{false};
                std::thread swapper([&] {
                    for (int i = 0; !done; ++i) {
                        // Made outside the folder walked, put in place whole.
                        const fs::path spare = dir / ".spare";
                        std::error_code ec;  // the folder itself is gone a while as the backup is put back
                        fs::remove(spare, ec);
                        if (i % 2) plant(spare);
                        else std::ofstream(spare) << "quarterly figures";
                        fs::rename(spare, at, ec);
                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    }
                });
                MemorySecretStore store;
                auto key = prepare(DataPaths::under(dir.path()), store);
                done = true;
                swapper.join();
                // Still swapping while the backup was put back: kept, and put back by the next start.
                if (!key && key.error().kind == AtRestError::Kind::RestoreFailed) key = prepare(DataPaths::under(dir.path()), store);
                if (key) return db_header(dir / "tolvar.sqlite3") == 1;
                return key.error().kind == AtRestError::Kind::OpenFailed &&
                       key.error().text.find("source-documents/report.txt is ") != std::string::npos &&
                       db_header(dir / "tolvar.sqlite3") == 0 && !fs::exists(dir / "at-rest-convert.tmp");
            })) << run;
        }
    }
}

// The store's own files are copied into the backup as the folders' files
// are: anything but a file at the log's or the index's name stops the
// conversion at once, named, with the store as it was.
TEST(Prepare, AnythingButAFileAtTheStoresSideNamesStopsTheConversionNamed) {
    for (const std::string side : {"-wal", "-shm"}) {
        for (const auto& kind : tolvar::testing::planted_kinds()) {
            TempDir dir;
            make_plain_data_folder(dir.path());
            const std::string name = "tolvar.sqlite3" + side;
            kind.plant(dir / name);
            const Snapshot before = snapshot(dir.path());
            // A link is refused as a link, whatever it leads to.
            const std::string found = kind.found == tolvar::NotRegularKind::device ? "a link" : kind.name;
            EXPECT_TRUE(tolvar::testing::finishes_within(10, [&] {
                MemorySecretStore store;
                auto r = prepare(DataPaths::under(dir.path()), store);
                return !r && r.error().kind == AtRestError::Kind::OpenFailed &&
                       r.error().text.find(name + " is " + found) != std::string::npos;
            })) << name << ": " << kind.name;
            EXPECT_EQ(snapshot(dir.path()), before) << name << ": " << kind.name;
            EXPECT_FALSE(fs::exists(dir / "at-rest-convert.tmp")) << name << ": " << kind.name;
        }
    }
}

// Anything but a file at the store's own name stops the start named before
// a key is made or looked up: a link, to a store kept elsewhere or a large
// sparse file, is never sized (nor its kind read) through what it leads to.
TEST(Prepare, AnythingButAFileAtTheStoresNameIsNamedBeforeAKey) {
    struct Case {
        std::string what;
        std::function<void(const fs::path& at, const fs::path& outside)> plant;
        std::string found;
    };
    std::vector<Case> cases = {
        {"a link to a store kept elsewhere",
         [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside / "kept.sqlite3", at); },
         "a link, not a file"},
        {"a link to a large sparse file",
         [](const fs::path& at, const fs::path& outside) {
             const fs::path sparse = outside / "sparse";
             { std::ofstream(sparse) << "SQLite format 3"; }
             fs::resize_file(sparse, 100ull << 30);
             fs::create_symlink(sparse, at);
         },
         "a link, not a file"},
    };
    for (const auto& kind : tolvar::testing::planted_kinds())
        cases.push_back({kind.name, [&kind](const fs::path& at, const fs::path&) { kind.plant(at); },
                         kind.found == tolvar::NotRegularKind::device ? "a link" : kind.name});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path data = dir / "data", outside = dir / "outside";
        make_plain_data_folder(data);
        fs::create_directories(outside);
        fs::rename(data / "tolvar.sqlite3", outside / "kept.sqlite3");
        c.plant(data / "tolvar.sqlite3", outside);
        const Snapshot before = snapshot(dir.path());
        MemorySecretStore store;
        EXPECT_TRUE(tolvar::testing::finishes_within(10, [&] {
            auto r = prepare(DataPaths::under(data), store);
            return !r && r.error().kind == AtRestError::Kind::OpenFailed &&
                   r.error().text.find("tolvar.sqlite3 is " + c.found) != std::string::npos;
        }));
        EXPECT_FALSE(store.get("at-rest-key")->has_value()) << "no key is made for it";
        EXPECT_EQ(snapshot(dir.path()), before);
    }
}

// The store's log exchanged for a FIFO or a link to a device every 2 ms,
// at its live name while the backup is taken and at the backup's name
// while a whole backup a crash left is put back: no start waits on the FIFO
// or copies what the link leads to, and the store is whole after each.
TEST(Convert, TheStoresLogSwappedDuringItsCopyNeverHoldsTheStart) {
    using tolvar::testing::plant_device_link;
    using tolvar::testing::plant_fifo;
    for (const bool from_backup : {false, true}) {
        for (auto plant : {&plant_fifo, &plant_device_link}) {
            TempDir dir;
            make_plain_data_folder(dir.path());
            const fs::path backup = dir / "at-rest-convert.tmp";
            if (from_backup) {
                fs::create_directories(backup);
                fs::copy_file(dir / "tolvar.sqlite3", backup / "tolvar.sqlite3");
                fs::copy(dir / "source-documents", backup / "source-documents", fs::copy_options::recursive);
                fs::copy(dir / "attachments", backup / "attachments", fs::copy_options::recursive);
            }
            const fs::path log = (from_backup ? backup : dir.path()) / "tolvar.sqlite3-wal", other = dir / "swap.other";
            write_file(log, "");
            plant(other);
            if (from_backup) write_file(backup / ".complete", "");
            std::atomic<bool> stop{false};
            std::thread swapper([&] {
                while (!stop.load()) {
                    ::renameat2(AT_FDCWD, log.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            });
            bool converted = false;
            {
                tolvar::testing::HeldTo held(120, "a start with the store's log swapped");
                for (int run = 0; run < 20 && !converted; ++run) {
                    MemorySecretStore store;
                    auto key = prepare(DataPaths::under(dir.path()), store);
                    converted = key.has_value();
                    if (!converted) {
                        EXPECT_EQ(db_header(dir / "tolvar.sqlite3"), 0) << run << ": " << key.error().debug();
                    }
                }
            }
            stop = true;
            swapper.join();
            if (!converted) {
                // Refused, or the backup kept for the next start: with the log a file again, that start converts it whole.
                struct stat st {};
                if (::lstat(log.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
                    ::renameat2(AT_FDCWD, log.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
                MemorySecretStore store;
                auto key = prepare(DataPaths::under(dir.path()), store);
                ASSERT_TRUE(key) << key.error().debug();
                expect_converted(dir.path(), *key);
            }
            EXPECT_EQ(db_header(dir / "tolvar.sqlite3"), 1);
        }
    }
}

// A data folder a person reaches through a link converts like any other:
// only a link at the store's own name is refused.
TEST(Prepare, ADataFolderReachedThroughALinkConverts) {
    TempDir dir;
    make_plain_data_folder(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "linked");
    MemorySecretStore store;
    auto key = prepare(DataPaths::under(dir / "linked"), store);
    ASSERT_TRUE(key) << key.error().debug();
    expect_converted(dir / "real", *key);
}

TEST(Prepare, ADataFolderWithAQuoteInItsPathConverts) {
    TempDir dir;
    auto folder = dir / "it's mine";
    make_plain_data_folder(folder);
    MemorySecretStore store;
    auto key = prepare(DataPaths::under(folder), store);
    ASSERT_TRUE(key) << key.error().debug();
    expect_converted(folder, *key);
}

TEST(Prepare, FailureCodesAndNoKeyInAnyText) {
    struct Case {
        const char* name;
        void (*setup)(MemorySecretStore&, const fs::path&);
        std::string kind, code;
    };
    const std::string old_key(64, '7');
    static std::string held_key;
    held_key = old_key;
    const Case cases[] = {
        {"item deleted",
         [](MemorySecretStore&, const fs::path& f) {
             auto conn = tolvar::db::Connection::open((f / "tolvar.sqlite3").string(), tolvar::db::store_open_flags);
             ASSERT_TRUE(conn->exec("PRAGMA key = 'x''" + held_key + "'''; CREATE TABLE t(x);"));
         },
         "open_failed", "at_rest_missing_key"},
        {"item of 12 characters",
         [](MemorySecretStore& s, const fs::path& f) {
             auto conn = tolvar::db::Connection::open((f / "tolvar.sqlite3").string(), tolvar::db::store_open_flags);
             ASSERT_TRUE(conn->exec("PRAGMA key = 'x''" + held_key + "'''; CREATE TABLE t(x);"));
             ASSERT_TRUE(s.set("at-rest-key", "twelve chars"));
         },
         "open_failed", "at_rest_missing_key"},
        {"no secret service", [](MemorySecretStore& s, const fs::path&) { s.reachable = false; }, "open_failed",
         "at_rest_no_keychain"},
        {"collection locked",
         [](MemorySecretStore& s, const fs::path&) {
             ASSERT_TRUE(s.set("at-rest-key", held_key));
             s.locked = true;
         },
         "open_failed", "at_rest_key_needs_prompt"},
        {"quiet read fails",
         [](MemorySecretStore& s, const fs::path&) { s.fail_reads = "the service said no"; }, "open_failed",
         "at_rest_store_read_failed"},
        {"store cannot keep the key",
         [](MemorySecretStore& s, const fs::path&) { s.fail_writes = "No safe place to keep a key on this device"; },
         "open_failed", "at_rest_open_failed"},
        {"store of 10 bytes", [](MemorySecretStore&, const fs::path& f) { write_file(f / "tolvar.sqlite3", "0123456789"); },
         "open_failed", "at_rest_open_failed"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        MemorySecretStore store;
        c.setup(store, dir.path());
        Snapshot before = snapshot(dir.path());
        remember_key(std::string(64, 'e'));
        ::testing::internal::CaptureStderr();
        auto r = prepare(DataPaths::under(dir.path()), store);
        std::string log = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(r) << c.name;
        auto outcome = r.error().as_schema_outcome();
        EXPECT_EQ(outcome.to_json()["kind"], c.kind) << c.name;
        EXPECT_EQ(outcome.code.value_or(""), c.code) << c.name;
        EXPECT_EQ(snapshot(dir.path()), before) << c.name;
        for (const std::string& text : {log, outcome.to_json().dump(), r.error().debug()})
            EXPECT_EQ(text.find(held_key), std::string::npos) << c.name;
        if (std::string(c.name) == "item of 12 characters") {
            EXPECT_NE(log.find("tolvar start: the stored at-rest-key entry is not a key (12 characters); treating it as "
                               "a missing key"),
                      std::string::npos);
            EXPECT_EQ(store.get("at-rest-key")->value(), "twelve chars");
        }
        if (std::string(c.name) == "item deleted") {
            EXPECT_FALSE(store.get("at-rest-key")->has_value());
        }
        if (c.code == "at_rest_no_keychain") {
            EXPECT_FALSE(current_db_key().has_value());
        }
        if (std::string(c.name) == "store of 10 bytes") {
            EXPECT_EQ(outcome.detail, "Tolvar couldn't open your data. Your data is unchanged.");
        }
    }
    remember_key(std::nullopt);
}

TEST(Prepare, OneAgreementAllowsOnePromptingRead) {
    TempDir dir;
    MemorySecretStore store;
    tolvar::secrets::PROMPT_ALLOWED = true;
    ASSERT_TRUE(prepare(DataPaths::under(dir.path()), store));
    EXPECT_EQ(store.prompting_reads, 1);
    EXPECT_FALSE(tolvar::secrets::PROMPT_ALLOWED.load());
    ASSERT_TRUE(prepare(DataPaths::under(dir.path()), store));
    EXPECT_EQ(store.prompting_reads, 1);
}

// Every injected failure leaves the data folder byte for byte as it was; the
// next start then converts it whole.
TEST(Convert, AFailureAtAnyStepChangesNothing) {
    for (const char* point : {"at_rest::convert::backup", "at_rest::convert::export", "at_rest::protect_folder::file",
                              "at_rest::convert::rename", "at_rest::convert::verify"}) {
        TempDir dir;
        make_plain_data_folder(dir.path());
        Snapshot before = snapshot(dir.path());
        MemorySecretStore store;
        {
            EnvVar fail("TOLVAR_FAIL_AT", point);
            auto r = prepare(DataPaths::under(dir.path()), store);
            ASSERT_FALSE(r) << point;
            EXPECT_EQ(r.error().kind, std::string(point) == "at_rest::convert::backup" ? AtRestError::Kind::CopyFailed
                                                                                       : AtRestError::Kind::OpenFailed)
                << point;
        }
        EXPECT_EQ(snapshot(dir.path()), before) << point;
        auto key = prepare(DataPaths::under(dir.path()), store);
        ASSERT_TRUE(key) << point;
        expect_converted(dir.path(), *key);
    }
}

// A leftover at the export target does not stop the conversion; a backup
// that could not be put back is kept, and the next start puts it back first.
TEST(Convert, LeftoversAndAFailedRestore) {
    TempDir dir;
    make_plain_data_folder(dir.path());
    MemorySecretStore store;
    write_file(dir / "tolvar.sqlite3.enc", "half an export from a crash");
    fs::create_directories(dir / "at-rest-convert.tmp");
    write_file(dir / "at-rest-convert.tmp" / "tolvar.sqlite3", "partial backup");  // no completion mark
    {
        // The export target cannot be cleared (a folder with something in it).
        fs::remove(dir / "tolvar.sqlite3.enc");
        fs::create_directories(dir / "tolvar.sqlite3.enc" / "stuck");
        EnvVar fail("TOLVAR_FAIL_AT", "at_rest::convert::restore");
        auto r = prepare(DataPaths::under(dir.path()), store);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, AtRestError::Kind::RestoreFailed);
        EXPECT_EQ(r.error().as_schema_outcome().code, "at_rest_restore_failed");
        EXPECT_EQ(r.error().as_schema_outcome().to_json()["detail"].get<std::string>().find("damaged"), std::string::npos)
            << "a failed restore is not a damaged file";
        EXPECT_TRUE(fs::exists(dir / "at-rest-convert.tmp" / ".complete"));
    }
    fs::remove_all(dir / "tolvar.sqlite3.enc");
    write_file(dir / "tolvar.sqlite3.enc", "another leftover");
    // Simulate the damage a failed restore can leave: the live store is lost.
    write_file(dir / "tolvar.sqlite3", std::string("SQLite format 3\0", 16) + "torn");
    auto key = prepare(DataPaths::under(dir.path()), store);
    ASSERT_TRUE(key) << key.error().debug();
    expect_converted(dir.path(), *key);
}

// Only a file is the mark that a backup is whole: a FIFO, folder, link to a
// device or socket planted at its name in a partial backup left by a crash
// does not have that partial backup put over the store. The conversion runs
// at once, from the store as it was.
TEST(Convert, AnythingButAFileAtTheBackupsMarkIsNoMark) {
    for (const auto& kind : tolvar::testing::planted_kinds()) {
        SCOPED_TRACE(kind.name);
        TempDir dir;
        make_plain_data_folder(dir.path());
        MemorySecretStore store;
        fs::create_directories(dir / "at-rest-convert.tmp");
        write_file(dir / "at-rest-convert.tmp" / "tolvar.sqlite3", "partial backup");
        kind.plant(dir / "at-rest-convert.tmp" / std::string(backup_complete_name));
        // Judged in the child, which keeps the key it made.
        EXPECT_TRUE(tolvar::testing::finishes_within(10, [&] {
            auto key = prepare(DataPaths::under(dir.path()), store);
            if (!key || db_header(dir / "tolvar.sqlite3") != 1) return false;
            auto conn = tolvar::db::Connection::open((dir / "tolvar.sqlite3").string(), tolvar::db::store_open_flags);
            if (!conn || !conn->exec("PRAGMA key = 'x''" + *key + "'''")) return false;
            auto version = conn->query_value<std::int64_t>("PRAGMA user_version");
            return version && version->value_or(0) == 42;
        }));
    }
}

// The child half of the kill tests: converts the folder it is given and is
// killed at the named point by the failure-injection hook.
TEST(ConvertChild, Run) {
    const char* folder = std::getenv("TOLVAR_TEST_CONVERT_DIR");
    const char* key = std::getenv("TOLVAR_TEST_CONVERT_KEY");
    if (!folder || !key) GTEST_SKIP() << "only run by Convert.AKillAtAnyStepIsRecoveredByTheNextStart";
    MemorySecretStore store;
    ASSERT_TRUE(store.set("at-rest-key", key));
    auto r = prepare(DataPaths::under(folder), store);
    ASSERT_TRUE(r) << r.error().debug();
}

TEST(Convert, AKillAtAnyStepIsRecoveredByTheNextStart) {
    const std::string key(64, 'c');
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    for (const char* point : {"at_rest::convert::backup", "at_rest::convert::export", "at_rest::protect_folder::file",
                              "at_rest::write_protected::before_sync", "at_rest::convert::protect",
                              "at_rest::convert::rename"}) {
        TempDir dir;
        make_plain_data_folder(dir.path());
        std::string cmd = "TOLVAR_TEST_CONVERT_DIR='" + dir.path().string() + "' TOLVAR_TEST_CONVERT_KEY=" + key +
                          " TOLVAR_KILL_AT='" + point + "' '" + self +
                          "' --gtest_filter=ConvertChild.Run >/dev/null 2>&1";
        int status = std::system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(status)) << point;
        EXPECT_EQ(WEXITSTATUS(status), 70) << point << ": the kill point was not reached";
        MemorySecretStore store;
        ASSERT_TRUE(store.set("at-rest-key", key));
        auto again = prepare(DataPaths::under(dir.path()), store);
        ASSERT_TRUE(again) << point << ": " << again.error().debug();
        expect_converted(dir.path(), key);
    }
}

TEST(Prepare, OutcomesOfEveryVariant) {
    using K = AtRestError::Kind;
    EXPECT_EQ(AtRestError::of(K::ConvertFailed).as_schema_outcome().to_json().dump(),
              R"({"kind":"migration_failed","detail":"This update couldn't open your data. Your data is unchanged. Reopen the previous version."})");
    EXPECT_EQ(AtRestError::of(K::Damaged).as_schema_outcome().to_json().dump(),
              R"({"kind":"corrupted","detail":"Your data file is damaged. Tolvar hasn't changed it."})");
    EXPECT_EQ(AtRestError::of(K::CopyFailed).as_schema_outcome().code, "at_rest_copy_failed");
    EXPECT_EQ(AtRestError::of(K::RestoreFailed).as_schema_outcome().to_json().dump(),
              R"({"kind":"open_failed","detail":"Tolvar couldn't finish protecting your data and couldn't put the earlier )"
              R"(copy back. That copy is kept in the folder at-rest-convert.tmp, and the next start puts it back first.",)"
              R"("code":"at_rest_restore_failed"})");
    EXPECT_EQ(AtRestError::open_failed("x").as_schema_outcome().to_json().dump(),
              R"({"kind":"open_failed","detail":"x","code":"at_rest_open_failed"})");
    EXPECT_EQ(AtRestError::from(std::make_error_code(std::errc::permission_denied)).text, "Permission denied");
}
