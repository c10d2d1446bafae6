/*
 * Drives the start-up run against throwaway data folders and checks both the report it returns and
 * what it leaves on disk. A test prepares the folder (a foreign lock, a newer store, a damaged
 * log, leftover files), calls run, then compares parts of the report as JSON text and looks at the
 * files. The returned object holds the folder's instance lock, so a test that starts twice lets
 * the first result go before the next start. Some tests share state through the process:
 * environment variables steer gates and the program search path, and the at-rest key stays current
 * after a run ends. Others call the log check, the damaged-log copy or the closed-store sentence
 * directly, without a start in between.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "app_log.h"
#include "at_rest/at_rest.h"
#include "at_rest/protected_files.h"
#include "schema/open.h"
#include "secrets/store.h"
#include "startup/run.h"
#include "startup/storage_custody.h"
#include "startup/store_log.h"
#include "startup/wipe.h"
#include "support/temp_dir.h"
#include "support/within_seconds.h"

namespace tolvar::startup {
namespace {

// Each test gets its own keychain, so the at-rest key never crosses tests.
StartupRun run(const std::filesystem::path& folder, const std::filesystem::path& engine) {
    // Being static, the keychain outlives a single call, so a second start in the same test finds
    // the key the first one stored and can open the store it encrypted.
    static secrets::MemorySecretStore keychain;
    return startup::run(folder, engine, keychain);
}

using testing::TempDir;
namespace fs = std::filesystem;

// Returns the names in the order the object iterates them, so comparing the result with a vector
// checks the order of the report's members as well as their presence.
std::vector<std::string> member_names(const json::Value& object) {
    std::vector<std::string> names;
    for (auto it = object.begin(); it != object.end(); ++it) names.push_back(it.key());
    return names;
}

// Writes a shell script that stands in for the engine and prints one version line whatever its
// arguments. The line goes inside single quotes because its parentheses would otherwise be shell
// syntax, so it must not contain a single quote itself.
fs::path engine_script(const fs::path& path, const std::string& version_line) {
    testing::write_file(path, "#!/bin/sh\necho '" + version_line + "'\n");
    chmod(path.c_str(), 0755);
    return path;
}

TEST(StartupRun, FreshFolderGivesACompleteReportInOrder) {
    TempDir dir;
    // The engine path names a file that does not exist, yet the report below says
    // no_model_selected: without a stored model the missing engine is not reported.
    auto report = run(dir.path(), dir / "no-engine");
    auto j = report.report.to_json();
    EXPECT_EQ(member_names(j), (std::vector<std::string>{"already_running", "lock_unavailable", "disk_space", "schema",
                                                         "interrupted_operations", "forget_resume", "export_resume",
                                                         "engine", "custody", "starting"}));
    EXPECT_EQ(json::dump(j["schema"]), R"({"kind":"ok"})");
    EXPECT_EQ(json::dump(j["disk_space"]), R"({"status":"sufficient"})");
    EXPECT_EQ(json::dump(j["interrupted_operations"]), R"({"kind":"ok","operations":[]})");
    EXPECT_EQ(json::dump(j["engine"]), R"({"kind":"no_model_selected"})");
    EXPECT_TRUE(j["custody"]["applicable"].get<bool>());
    // The lock lives in the returned object and is still held here, after the run itself has
    // finished.
    EXPECT_TRUE(report.instance_lock.held());
    // With a keychain at hand the store is encrypted from the first start.
    EXPECT_NE(testing::read_file(dir / "tolvar.sqlite3").substr(0, 16), std::string("SQLite format 3\0", 16));
}

TEST(StartupRun, EachStartIsNotedAndAnUncleanOneCounted) {
    TempDir dir;
    { auto first = run(dir.path(), {}); }
    { auto second = run(dir.path(), {}); }
    // Both runs above are closed by their braces, but the key they made current is still available
    // in this process, which lets the test open the encrypted store from outside.
    auto conn = schema::open_with_key(dir / "tolvar.sqlite3", at_rest::current_db_key()).value();
    EXPECT_EQ(conn.query_value<std::int64_t>("SELECT count(*) FROM feedback_app_start").value(), 2);
    // Two starts give one abnormal exit: the first has no predecessor to judge, and the second
    // finds that the first left no sign of a clean end.
    EXPECT_EQ(conn.query_value<std::int64_t>(
                      "SELECT count(*) FROM feedback_abnormal_exit WHERE reason = 'unclean_shutdown'").value(), 1);
    // The device row is made once and found again by the second start, unlike the start rows,
    // which add up.
    EXPECT_EQ(conn.query_value<std::int64_t>("SELECT count(*) FROM feedback_device").value(), 1);
}

// The checks' close folds their writes into the main file, so the writer's
// open reads the whole store again; a connection opened after the writer, on
// the file the writer's check left as it was, does not.
TEST(StartupRun, TheStoreIsCheckedOncePerChangeOfItsFile) {
    TempDir dir;
    { auto first = run(dir.path(), {}); }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // The counter covers the whole process, so the test measures from a baseline taken after the
    // first start: one more after the second start, two after the writer opens, and still two
    // after the engine's connection opens.
    const auto before = schema::integrity_checks_run();
    auto second = run(dir.path(), {});
    ASSERT_EQ(json::dump(second.report.to_json()["schema"]), R"({"kind":"ok"})");
    EXPECT_EQ(schema::integrity_checks_run() - before, 1u);
    // A check counts only for a file whose times are well in the past.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    auto writer = schema::open_with_key(dir / "tolvar.sqlite3", at_rest::current_db_key());
    ASSERT_TRUE(writer);
    EXPECT_EQ(schema::integrity_checks_run() - before, 2u);
    // The write goes to the write-ahead log while the writer stays open, so the main file keeps
    // the state its check saw and the next open can rely on that check.
    ASSERT_TRUE(writer->exec("INSERT INTO setting (key, value_json, updated_at) VALUES ('k', '1', 'now')"));
    auto engine = schema::open_with_key(dir / "tolvar.sqlite3", at_rest::current_db_key());
    ASSERT_TRUE(engine);
    EXPECT_EQ(schema::integrity_checks_run() - before, 2u);
}

// The custody programs read nothing of the store, so a start does not wait
// for them before its store work: held before the store is touched, the run
// has already started them.
TEST(StartupRun, CustodyProgramsRunWhileTheStoreWorkWaits) {
    TempDir dir;
    TempDir tools;
    const fs::path started = tools / "findmnt-started";
    testing::write_file(tools / "findmnt", fmt::format("#!/bin/sh\n: > '{}'\nexit 1\n", started.string()));
    fs::permissions(tools / "findmnt", fs::perms::owner_all);
    // Copied into a string before PATH is changed, since the pointer getenv returns need not
    // survive a setenv. The same copy restores PATH at the end.
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    const fs::path gate = tools / "gate";
    fs::create_directories(gate);
    ::setenv("PATH", (tools.path().string() + ":" + path).c_str(), 1);
    ::setenv("TOLVAR_GATE_AT", "startup::run::before_store", 1);
    ::setenv("TOLVAR_GATE_DIR", gate.c_str(), 1);
    ::setenv("TOLVAR_GATE_TIMEOUT_MS", "60000", 1);
    // The gate variables must be set before this thread starts, because the run reads them on its
    // way, and they are cleared once the run has been collected. The run then stops at the named
    // point until a file called go appears in the gate folder.
    auto running = std::async(std::launch::async, [&] { return run(dir.path(), {}); });
    // A held run shows itself by a file whose name starts with entered- in the gate folder; the
    // rest of the name is not relied on.
    auto entered = [&] {
        for (const auto& entry : fs::directory_iterator(gate))
            if (entry.path().filename().string().starts_with("entered-")) return true;
        return false;
    };
    // Twenty seconds is well inside the gate's own 60000 ms, so the test stops waiting before the
    // gate would open by itself.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!(entered() && fs::exists(started)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Must be read before go is written: once the run is released it makes the store, and a
    // missing store file could no longer show that the custody program ran first.
    const bool beside = fs::exists(started) && !fs::exists(dir / "tolvar.sqlite3");
    // Written even when the wait above ran out, so the run can finish and the get below does not
    // sit through the rest of the gate's timeout.
    testing::write_file(gate / "go", "");
    auto report = running.get().report.to_json();
    ::unsetenv("TOLVAR_GATE_AT");
    ::unsetenv("TOLVAR_GATE_DIR");
    ::unsetenv("TOLVAR_GATE_TIMEOUT_MS");
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_TRUE(beside);
    EXPECT_EQ(json::dump(report["schema"]), R"({"kind":"ok"})");
    EXPECT_TRUE(report["custody"]["applicable"].get<bool>());
}

// System programs that never answer hold the start for the custody deadline
// at most, all of them together, and their facts read unknown.
TEST(StartupRun, HangingCustodyProgramsCostOneShortDeadline) {
    TempDir dir;
    TempDir tools;
    // Puts an executable script of the given name in the tools folder, which stands first in PATH
    // during the run and so wins over a system program of the same name.
    auto stand_in = [&](const char* name, const char* body) {
        testing::write_file(tools / name, fmt::format("#!/bin/sh\n{}\n", body));
        fs::permissions(tools / name, fs::perms::owner_all);
    };
    stand_in("findmnt", "echo /dev/mapper/root");
    // With exec the sleep takes over the shell's own process, so ending that process ends the
    // sleep too and leaves no child behind.
    stand_in("lsblk", "exec sleep 60");
    stand_in("gsettings", "exec sleep 60");
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", (tools.path().string() + ":" + path).c_str(), 1);
    const auto started = std::chrono::steady_clock::now();
    auto report = run(dir.path(), {}).report.to_json();
    const auto took = std::chrono::steady_clock::now() - started;
    ::setenv("PATH", path.c_str(), 1);
    // The two seconds on top of the deadline leave room for the rest of the start, such as making
    // the store. Waiting out a 60 second sleep would go far past the limit.
    EXPECT_LT(took, storage_custody::answer_deadline + std::chrono::seconds(2));
    EXPECT_EQ(json::dump(report["schema"]), R"({"kind":"ok"})");
    // Null means unknown, which differs from false: the two facts whose programs hang are null,
    // while backup_excluded still gets a real answer.
    EXPECT_EQ(json::dump(report["custody"]),
              R"({"applicable":true,"encryption_on":null,"screen_lock_ok":null,"backup_excluded":false})");
}

TEST(StartupRun, LockHeldElsewhereStopsEverythingAndAsksForFocus) {
    TempDir dir;
    // The pipe orders the two processes: the child writes its byte after it has taken the lock,
    // and the parent's read blocks until then, so the start below cannot get to the lock first.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    if (holder == 0) {
        // The child makes the lock file itself, since no start has yet run in this folder. The
        // lock belongs to this open file and lasts until the child ends.
        int fd = open((dir / ".tolvar.lock").c_str(), O_WRONLY | O_CREAT, 0666);
        flock(fd, LOCK_EX);
        (void)!write(ready[1], "x", 1);
        // Keeps the lock long enough for the start to meet it, and bounds the child's life if the
        // parent stops early and does not kill it.
        sleep(5);
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    auto started = run(dir.path(), {});
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_FALSE(started.instance_lock.held());
    auto j = started.report.to_json();
    EXPECT_TRUE(j["already_running"].get<bool>());
    EXPECT_TRUE(j["schema"].is_null());
    // Nothing was measured, because the run ended at the lock; for the same reason the schema is
    // null and no store file exists.
    EXPECT_EQ(json::dump(j["disk_space"]), R"({"status":"unknown"})");
    EXPECT_FALSE(j["custody"]["applicable"].get<bool>());
    // This file is how the second start asks the running instance to come forward.
    EXPECT_TRUE(fs::exists(dir / ".tolvar.focus"));
    EXPECT_FALSE(fs::exists(dir / "tolvar.sqlite3"));
}

TEST(StartupRun, AStartAfterAnEraseKeysTheNewStoreAndFilesAgain) {
    TempDir dir;
    // A keychain of its own, because the test reads the key item directly and the erase takes it
    // out; the shared one in run cannot be reached from here.
    secrets::MemorySecretStore keychain;
    const std::string plain_header("SQLite format 3\0", 16);
    std::string first_key;
    {
        auto first = startup::run(dir.path(), {}, keychain);
        ASSERT_EQ(json::dump(first.report.to_json()["schema"]), R"({"kind":"ok"})");
        first_key = keychain.get(at_rest::key_item).value().value_or("");
        ASSERT_FALSE(first_key.empty());
        // The erase removes keychain items through this callback, so the test decides which
        // keychain is emptied. It runs while the first start still holds the instance lock, and
        // the end of the block frees the lock for the next start.
        auto erased = wipe::erase_everything(
            dir.path(), {}, [&](std::string_view item) -> Result<> {
                (void)keychain.remove(item);
                return {};
            },
            false, [] { return false; });
        ASSERT_TRUE(erased) << erased.error().message();
        // For the rest of this run the erased key is gone.
        EXPECT_FALSE(at_rest::current_db_key());
        EXPECT_FALSE(at_rest::current_file_key());
    }
    // The app reopens through a new start-up run: it makes a new key before
    // the store opens, so nothing written afterwards is plain.
    auto again = startup::run(dir.path(), {}, keychain);
    ASSERT_EQ(json::dump(again.report.to_json()["schema"]), R"({"kind":"ok"})");
    auto second_key = keychain.get(at_rest::key_item).value();
    ASSERT_TRUE(second_key);
    EXPECT_NE(*second_key, first_key);
    EXPECT_NE(testing::read_file(dir / "tolvar.sqlite3").substr(0, 16), plain_header);
    const std::string content = "a note kept after the erase";
    ASSERT_TRUE(at_rest::write_protected(dir / "note.bin",
                                         std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size())));
    // Written plainly, the file would begin with the content's own first four bytes, "a no"; the
    // protected form begins with TLAR.
    EXPECT_EQ(testing::read_file(dir / "note.bin").substr(0, 4), "TLAR");
}

TEST(StartupRun, UnusableFolderIsLockUnavailable) {
    TempDir dir;
    // A regular file where a parent folder is needed means that the data folder can be neither
    // made nor locked, even when the test runs as root.
    testing::write_file(dir / "file", "x");
    auto started = run(dir / "file" / "data", {});
    EXPECT_TRUE(started.report.lock_unavailable);
    EXPECT_FALSE(started.report.schema);
}

TEST(StartupRun, NewerStoreStopsAtTheSchemaButStillChecksCustody) {
    TempDir dir;
    {
        // Opened through the plain connection, without the schema code or a key, so the file is an
        // ordinary unencrypted database. The block closes it before its bytes are read for
        // comparison.
        auto conn = db::Connection::open((dir / "tolvar.sqlite3").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        // One above the highest version this build supports, 81. When the supported version goes
        // up, this number and the two in the expected text must move with it.
        ASSERT_TRUE(conn->exec("CREATE TABLE t (x); PRAGMA user_version = 82"));
    }
    const std::string before = testing::read_file(dir / "tolvar.sqlite3");
    auto j = run(dir.path(), {}).report.to_json();
    EXPECT_EQ(json::dump(j["schema"]), R"({"kind":"newer_than_supported","on_disk":82,"supported":81})");
    EXPECT_TRUE(testing::read_file(dir / "tolvar.sqlite3") == before) << "the newer build's file is left byte for byte";
    // A log file beside the store would show that it had been opened for writing, even if the main
    // file's bytes stayed the same.
    EXPECT_FALSE(fs::exists(dir / "tolvar.sqlite3-wal"));
    EXPECT_TRUE(j["custody"]["applicable"].get<bool>());
}

TEST(StartupRun, EngineIsCheckedOnlyWithAStoredModel) {
    TempDir dir;
    auto good = engine_script(dir / "good-engine", "version: 0.1.0 (build 1, commit 5b4ebc5)");
    auto old = engine_script(dir / "old-engine", "version: 0.0.9 (build 1, commit 1234567)");
    // The start result is a temporary that ends with its statement, which frees the instance lock
    // for the next line's start. This first call and the last one pass the same missing engine;
    // the model file written in between turns no_model_selected into not_found.
    EXPECT_EQ(json::dump(run(dir.path(), dir / "missing").report.to_json()["engine"]), R"({"kind":"no_model_selected"})");
    testing::write_file(dir / "model.gguf", "GGUF");
    EXPECT_EQ(json::dump(run(dir.path(), good).report.to_json()["engine"]), R"({"kind":"ok"})");
    // The whole version line is reported back as installed. The raw string needs the delimiter j
    // because the version line ends in a parenthesis followed by a quote, which would close a
    // plain raw string early.
    EXPECT_EQ(json::dump(run(dir.path(), old).report.to_json()["engine"]),
              R"j({"kind":"version_mismatch","installed":"version: 0.0.9 (build 1, commit 1234567)"})j");
    EXPECT_EQ(json::dump(run(dir.path(), dir / "missing").report.to_json()["engine"]), R"({"kind":"not_found"})");
}

TEST(StartupRun, PartialFilesAndPromptCachesNothingOwnsAreRemoved) {
    TempDir dir;
    const fs::path in = dir / "models" / "incoming";
    fs::create_directories(in);
    // A process that has ended: its pid names an import nothing finishes.
    pid_t child = fork();
    // _exit leaves without running the exit handlers or flushing the buffers copied from the test
    // process.
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    // Ended is not enough: until it is waited for, a finished child keeps its pid and can still
    // look alive to a check by pid.
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    // The parent of the test process is still running during the start, so its pid serves as that
    // of an import in progress.
    const std::string dead = std::to_string(child), living = std::to_string(getppid());
    struct Entry {
        std::string name;
        std::string bytes;  // a folder when "/"
        bool kept;
    };
    // Pairs of entries show the rules: an import goes or stays by whether its pid is alive; an
    // empty .part goes unless a .seg stands beside it; a .seg without its .part goes; a .part with
    // bytes stays only if its name could be a download's id. Files without these endings are left.
    const std::vector<Entry> entries{
        {"import-" + dead + "-17.part", std::string(4096, 'g'), false},
        {"import-set-" + dead + "-18", "/", false},
        {"import-" + living + "-19.part", "copying", true},
        {"import-x.part", "no pid", false},
        {"empty.part", "", false},
        {"paused.part", "first bytes", true},
        {"segmented.part", "", true},
        {"segmented.part.seg", "{}", true},
        {"orphan.part.seg", "{}", false},
        {"not an id!.part", "bytes", false},
        {"unrelated.txt", "x", true},
    };
    for (const auto& e : entries) {
        if (e.bytes == "/") {
            fs::create_directories(in / e.name);
            // Gives the folder some content, so removing it takes more than deleting an empty
            // directory.
            testing::write_file(in / e.name / "model-00001-of-00002.gguf", "part");
        } else {
            testing::write_file(in / e.name, e.bytes);
        }
    }
    // Prompt-cache files a run left in the data folder hold chat text.
    fs::create_directories(dir / "engine-slots" / "tiny-abc");
    testing::write_file(dir / "engine-slots" / "tiny-abc" / "thread-1.slot", "tokens");
    auto started = run(dir.path(), {});
    EXPECT_EQ(json::dump(started.report.to_json()["schema"]), R"({"kind":"ok"})");
    for (const auto& e : entries) EXPECT_EQ(fs::exists(in / e.name), e.kept) << e.name;
    EXPECT_FALSE(fs::exists(dir / "engine-slots"));
}

TEST(StartupRun, AnEmptyStoreFileIsKeptAsideAndANewStoreMade) {
    TempDir dir;
    testing::write_file(dir / "tolvar.sqlite3", "");
    auto started = run(dir.path(), {});
    EXPECT_EQ(json::dump(started.report.to_json()["schema"]), R"({"kind":"ok"})");
    ASSERT_TRUE(fs::exists(dir / "tolvar.sqlite3.empty"));
    // The old file is moved rather than dropped, and its size of zero tells it apart from the new
    // store under the original name.
    EXPECT_EQ(fs::file_size(dir / "tolvar.sqlite3.empty"), 0u);
    EXPECT_GT(fs::file_size(dir / "tolvar.sqlite3"), 0u);
}

// The store's name swapped for a link to an empty file after the start
// looked at it: the link is neither sized nor moved aside as an empty store,
// the store is not opened through it, and the file it leads to is left.
TEST(StartupRun, ALinkSwappedInAtTheStoresNameAfterTheLookIsNeverTakenForTheStore) {
    TempDir dir;
    TempDir gate;
    // Lies outside the data folder and holds zero bytes, so a size check that followed the link
    // would take it for an empty store.
    const fs::path elsewhere = gate / "elsewhere.sqlite3";
    testing::write_file(elsewhere, "");
    ::setenv("TOLVAR_GATE_AT", "startup::run::after_store_names", 1);
    ::setenv("TOLVAR_GATE_DIR", gate.path().c_str(), 1);
    ::setenv("TOLVAR_GATE_TIMEOUT_MS", "60000", 1);
    auto running = std::async(std::launch::async, [&] { return run(dir.path(), {}); });
    auto entered = [&] {
        for (const auto& entry : fs::directory_iterator(gate.path()))
            if (entry.path().filename().string().starts_with("entered-")) return true;
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!entered() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool held = entered();
    // The run is held just after it looked at the store's name, when nothing was there, so the
    // link appears between that look and the later use of the name.
    fs::create_symlink(elsewhere, dir / "tolvar.sqlite3");
    testing::write_file(gate / "go", "");
    auto report = running.get().report.to_json();
    ::unsetenv("TOLVAR_GATE_AT");
    ::unsetenv("TOLVAR_GATE_DIR");
    ::unsetenv("TOLVAR_GATE_TIMEOUT_MS");
    // Checked after the variables are cleared, because a failed ASSERT leaves the test at once and
    // would hand the gate settings on to later tests in the process.
    ASSERT_TRUE(held);
    EXPECT_NE(json::dump(report["schema"]), R"({"kind":"ok"})");
    EXPECT_FALSE(fs::exists(dir / "tolvar.sqlite3.empty"));
    EXPECT_TRUE(fs::is_symlink(dir / "tolvar.sqlite3"));
    EXPECT_EQ(fs::file_size(elsewhere), 0u) << "no store is made where the link leads";
}

// A log that fails its check loses every commit after the failing frame
// when the store opens: a copy of it is kept first, and the log says so.
TEST(StartupRun, ALogThatFailsItsCheckIsCopiedBeforeTheStoreOpens) {
    TempDir dir;
    ASSERT_EQ(json::dump(run(dir.path(), {}).report.to_json()["schema"]), R"({"kind":"ok"})");
    const fs::path store = dir / "tolvar.sqlite3";
    const fs::path log = dir / "tolvar.sqlite3-wal";
    // The image a crash leaves: three commits in the log alone.
    std::string image, intact;
    {
        auto conn = schema::open_with_key(store, at_rest::current_db_key());
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->exec("PRAGMA wal_autocheckpoint = 0"));
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(conn->exec(fmt::format("INSERT INTO setting (key, value_json, updated_at) VALUES ('k{}', '1', 'x')", i)));
        // Both files are read while the connection is open: when the last connection closes,
        // SQLite folds the log into the store and removes it, and the crash image would be gone.
        image = testing::read_file(store);
        intact = testing::read_file(log);
    }
    // A frame is a 24-byte header and a 4096-byte page, 4120 bytes in all, after the log's 32-byte
    // header. Frame n starts at 32 + (n - 1) * 4120, so frame 2 starts at 4152 and the flip at 32
    // + frame + 24 + 7 hits byte 4183, inside its page.
    constexpr std::size_t frame = 24 + 4096;
    ASSERT_GE(intact.size(), 32 + 3 * frame);
    const std::size_t frames = (intact.size() - 32) / frame;
    // Returns a copy of the intact log with one byte changed. XOR with a nonzero value is sure to
    // alter the byte, whatever it held.
    auto flipped = [&](std::size_t at) {
        std::string bytes = intact;
        bytes[at] = static_cast<char>(bytes[at] ^ 0x5a);
        return bytes;
    };
    // Frames count from 1. An empty failing_frame means no damage is to be reported, which
    // includes a torn last frame since no frame follows it; a broken log header counts as failing
    // at frame 1, as no frame can then be verified.
    struct Case { const char* name; std::string log; std::optional<std::uint64_t> failing_frame; };
    const std::vector<Case> cases = {
        {"an intact log", intact, std::nullopt},
        {"a torn last frame", flipped(32 + (frames - 1) * frame + 24 + 100), std::nullopt},
        {"a damaged first frame", flipped(32 + 24 + 100), 1},
        {"a damaged second frame", flipped(32 + frame + 24 + 7), 2},
        {"a damaged log header", flipped(12), 1},
    };
    for (const auto& c : cases) {
        testing::write_file(log, c.log);
        auto damage = store_log::check(store);
        ASSERT_EQ(damage.has_value(), c.failing_frame.has_value()) << c.name;
        if (damage) {
            EXPECT_EQ(damage->frame, *c.failing_frame) << c.name;
            EXPECT_EQ(damage->frames, frames) << c.name;
        }
    }

    const std::string damaged = flipped(32 + 24 + 100);
    // Closing the connection above moved the three commits into the store, so the earlier image
    // has to go back together with the log; otherwise the log would not belong to the store's
    // state.
    testing::write_file(store, image);
    testing::write_file(log, damaged);
    std::error_code ignored;
    // The shared-memory file indexes the log. Without it SQLite has to rebuild the index from the
    // log now on disk, and cannot go by one made for other bytes.
    fs::remove(dir / "tolvar.sqlite3-shm", ignored);
    app_log::install(dir / "logs");
    auto again = run(dir.path(), {});
    app_log::release();
    EXPECT_EQ(json::dump(again.report.to_json()["schema"]), R"({"kind":"ok"})");
    ASSERT_TRUE(fs::exists(dir / "tolvar.sqlite3-wal.damaged"));
    EXPECT_EQ(testing::read_file(dir / "tolvar.sqlite3-wal.damaged"), damaged);
    auto lines = app_log::read_lines(dir / "logs");
    ASSERT_TRUE(lines);
    EXPECT_TRUE(std::ranges::any_of(*lines, [](const std::string& line) {
        return line.find("failed its check at frame 1 of") != std::string::npos &&
               line.find("tolvar.sqlite3-wal.damaged") != std::string::npos;
    })) << (lines->empty() ? std::string() : lines->front());

    // A second damaged log while the first one's copy is still there: each
    // keeps its own copy, and the first is left as it was.
    { [[maybe_unused]] auto closed = std::move(again); }  // lets go of the instance lock
    // Damaged in frame 2 instead of frame 1, so the two copies differ in content and a mix-up of
    // their names would show.
    const std::string damaged_again = flipped(32 + frame + 24 + 7);
    testing::write_file(store, image);
    testing::write_file(log, damaged_again);
    fs::remove(dir / "tolvar.sqlite3-shm", ignored);
    auto third = run(dir.path(), {});
    EXPECT_EQ(json::dump(third.report.to_json()["schema"]), R"({"kind":"ok"})");
    EXPECT_EQ(testing::read_file(dir / "tolvar.sqlite3-wal.damaged"), damaged);
    ASSERT_TRUE(fs::exists(dir / "tolvar.sqlite3-wal.damaged-2"));
    EXPECT_EQ(testing::read_file(dir / "tolvar.sqlite3-wal.damaged-2"), damaged_again);
}

// The copy of a damaged log is the file that was checked: with the log's
// name exchanged for a FIFO every 2 ms, no copy waits on the FIFO, and every
// copy kept holds the damaged log's bytes. A FIFO at a copy's name is passed
// over for the next name, left as it was.
TEST(StartupRun, TheDamagedLogsCopyIsTheFileChecked) {
    TempDir dir;
    ASSERT_EQ(json::dump(run(dir.path(), {}).report.to_json()["schema"]), R"({"kind":"ok"})");
    const fs::path store = dir / "tolvar.sqlite3", log = dir / "tolvar.sqlite3-wal", fifo = dir / "swap.fifo";
    std::string damaged;
    {
        auto conn = schema::open_with_key(store, at_rest::current_db_key());
        ASSERT_TRUE(conn && conn->exec("PRAGMA wal_autocheckpoint = 0"));
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(conn->exec(fmt::format("INSERT INTO setting (key, value_json, updated_at) VALUES ('k{}', '1', 'x')", i)));
        damaged = testing::read_file(log);
    }
    ASSERT_GE(damaged.size(), 32u + 3 * (24 + 4096));
    // Byte 156 lies in the page of the first frame, so commits follow the failing frame and the
    // log counts as damaged, not merely torn at its end.
    damaged[32 + 24 + 100] = static_cast<char>(damaged[32 + 24 + 100] ^ 0x5a);
    testing::write_file(log, damaged);
    TempDir elsewhere;
    ASSERT_EQ(::mkfifo((dir / "tolvar.sqlite3-wal.damaged").c_str(), 0600), 0);
    // The link's target does not exist, so a copy that followed the link would create it. With a
    // FIFO at the first name and this link at the second, the first free name ends in -3.
    fs::create_symlink(elsewhere / "written-here", dir / "tolvar.sqlite3-wal.damaged-2");
    {
        testing::HeldTo held(10, "the damaged log's copy beside a FIFO");
        auto copy = store_log::keep_damaged_copy(store);
        ASSERT_TRUE(copy);
        EXPECT_EQ(copy->filename(), "tolvar.sqlite3-wal.damaged-3");
        EXPECT_EQ(testing::read_file(*copy), damaged);
        fs::remove(*copy);
    }
    struct stat st{};
    EXPECT_TRUE(::lstat((dir / "tolvar.sqlite3-wal.damaged").c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
    EXPECT_FALSE(fs::exists(elsewhere / "written-here")) << "no copy made through a link at its name";

    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        while (!stop.load()) {
            ::renameat2(AT_FDCWD, log.c_str(), AT_FDCWD, fifo.c_str(), RENAME_EXCHANGE);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    int kept = 0;
    {
        testing::HeldTo held(60, "the damaged log's copy with its name swapped for a FIFO");
        // Sixty looks at least, and on until one met the file: a look at the
        // FIFO ends at once, so sixty may all fall within one swap's 2 ms.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // At 60 looks with nothing kept, the second half of the condition carries on until a copy
        // is made or 30 seconds have passed; with one kept earlier, the loop ends at 60.
        for (int i = 0; i < 60 || (kept == 0 && std::chrono::steady_clock::now() < deadline); ++i) {
            auto copy = store_log::keep_damaged_copy(store);
            // An empty result is a fair answer when the name led to the FIFO at that look. What
            // may not happen is a wait or a copy with other bytes.
            if (!copy) continue;
            ++kept;
            EXPECT_EQ(testing::read_file(*copy), damaged) << copy->filename();
            // Frees the name again, so the copies do not pile up over the looks.
            fs::remove(*copy);
        }
    }
    // The thread must be joined before it goes out of scope, since destroying a running
    // std::thread ends the program. The loop above therefore uses EXPECT, which does not return
    // early as ASSERT would.
    stop = true;
    swapper.join();
    EXPECT_GT(kept, 0) << "the log was a file at some of the looks";
}

TEST(StartupRun, AStoreThatStaysClosedSaysWhyInItsOwnSentence) {
    using Kind = schema::SchemaOutcome::Kind;
    // Builds a report whose outcome is the given kind, code and detail. The versions 60 and 55 are
    // set for all kinds but show up just in the sentence for a newer store.
    auto with_schema = [](Kind kind, std::optional<std::string> code = std::nullopt, std::string detail = {}) {
        StartupReport r;
        schema::SchemaOutcome s;
        s.kind = kind;
        s.code = std::move(code);
        s.detail = std::move(detail);
        s.on_disk = 60;
        s.supported = 55;
        r.schema = s;
        return r;
    };
    StartupReport low;
    // The sentence gives sizes in decimal megabytes: 209,715,200 bytes reads as about 210 MB and
    // 150,000,000 as about 150 MB.
    low.disk_space = {DiskSpaceCheck::Status::insufficient, 150'000'000, 209'715'200};
    StartupReport unmeasured;
    unmeasured.disk_space.status = DiskSpaceCheck::Status::unknown;
    // Two conditions at once: already_running wins over the unmeasured space, so this report gives
    // no sentence although unmeasured alone does.
    StartupReport twice;
    twice.already_running = true;
    twice.disk_space.status = DiskSpaceCheck::Status::unknown;
    struct Case {
        const char* what;
        StartupReport report;
        std::optional<std::string> sentence;
    };
    // An open failure passes its detail through in two cases: with the code
    // at_rest_restore_failed, or with a detail that starts with restore_failed_opening. Other open
    // failures give no sentence here. The first and third entries are compared by index at the
    // end, so new cases belong after them.
    const std::vector<Case> cases{
        {"little free space", low,
         "Tolvar needs about 210 MB free to work safely (about 150 MB available). Free up space and try again."},
        {"free space unmeasured", unmeasured,
         "Tolvar couldn't check how much free space is available, so it hasn't opened your data. Try again."},
        {"damaged", with_schema(Kind::corrupted), "Your data file is damaged. Tolvar hasn't changed it."},
        {"newer", with_schema(Kind::newer_than_supported),
         "This data was written by a newer version of Tolvar. Nothing was changed. (Data is schema version 60; this "
         "build supports up to 55.)"},
        {"upgrade failed", with_schema(Kind::migration_failed),
         "This update couldn't open your data. Your data is unchanged. Reopen the previous version."},
        {"restore failed", with_schema(Kind::open_failed, "at_rest_restore_failed", "It could not be put back."),
         "It could not be put back."},
        {"upgrade's copy not put back",
         with_schema(Kind::open_failed, std::nullopt, std::string(schema::restore_failed_opening) + " (x). Again."),
         std::string(schema::restore_failed_opening) + " (x). Again."},
        {"other open failure", with_schema(Kind::open_failed, std::nullopt, "disk I/O error (code 10)"), std::nullopt},
        {"no keychain", with_schema(Kind::open_failed, "at_rest_no_keychain", "x"), std::nullopt},
        {"already running", twice, std::nullopt},
        {"opened", with_schema(Kind::ok), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(closed_sentence(c.report), c.sentence) << c.what;
    // Different faults never share a sentence.
    EXPECT_NE(closed_sentence(cases[0].report), closed_sentence(cases[2].report));
}

}  // namespace
}  // namespace tolvar::startup
