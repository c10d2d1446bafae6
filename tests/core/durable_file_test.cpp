#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include <string>
#include <vector>

#include "chat/export_file.h"
#include "durable_file.h"
#include "feedback/files.h"
#include "regular_file.h"
#include "support/temp_dir.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;
using durable_file::Failure;

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Each writer into a folder the person chose: links planted at the names a
// temporary once had, and at the file's own name, send nothing outside, and
// the file is the person's own (0600) with no temporary left beside it.
TEST(DurableFile, WritersIntoAChosenFolderNeverWriteThroughALink) {
    struct Writer {
        std::string what;
        std::function<bool(const fs::path&, std::string_view)> write;
    };
    const std::vector<Writer> writers = {
        {"place", [](const fs::path& p, std::string_view b) { return bool(durable_file::place(p, b)); }},
        {"feedback", [](const fs::path& p, std::string_view b) { return bool(feedback::write_verified(p, b)); }},
        {"chat export",
         [](const fs::path& p, std::string_view b) { return bool(chat::write_export(p.parent_path(), p.filename().string(), b)); }},
    };
    for (const auto& writer : writers) {
        TempDir dir;
        const fs::path chosen = dir / "chosen";
        fs::create_directory(chosen);
        std::ofstream(dir / "outside") << "keep";
        std::ofstream(dir / "other") << "mine";
        fs::create_symlink(dir / "outside", chosen / ".note.json.tmp");
        fs::create_symlink(dir / "outside", chosen / "note.json.tmp");
        fs::create_symlink(dir / "other", chosen / "note.json");
        ASSERT_TRUE(writer.write(chosen / "note.json", R"({"a":1})")) << writer.what;
        EXPECT_EQ(read_file(dir / "outside"), "keep") << writer.what;
        EXPECT_EQ(read_file(dir / "other"), "mine") << writer.what;
        EXPECT_FALSE(fs::is_symlink(chosen / "note.json")) << writer.what;
        EXPECT_EQ(read_file(chosen / "note.json"), R"({"a":1})") << writer.what;
        struct stat st {};
        ASSERT_EQ(::stat((chosen / "note.json").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << writer.what;
        EXPECT_EQ(names_in(chosen), (std::vector<std::string>{".note.json.tmp", "note.json", "note.json.tmp"})) << writer.what;
    }
}

// A name already there, as a file or as a second link to one elsewhere, is
// refused, never opened: what it holds stays as it was.
// Every reader that refuses a link meets one as a link, at the file's name
// or at a folder on the way, whichever opener it calls: never as a file the
// system could not read ("Too many levels of symbolic links", "Not a
// directory"). A file where a folder belongs is no link.
TEST(DurableFile, EveryOpenerRefusingALinkNamesItAsOne) {
    TempDir dir;
    fs::create_directories(dir / "data" / "real");
    std::ofstream(dir / "outside.txt") << "elsewhere";
    std::ofstream(dir / "data" / "real" / "plain.txt") << "here";
    fs::create_symlink(dir / "outside.txt", dir / "data" / "real" / "link.txt");
    fs::create_directory_symlink(dir / "data" / "real", dir / "data" / "linked");
    fs::create_symlink(dir / "data" / "loop.txt", dir / "data" / "loop.txt");
    const int data = ::open((dir / "data").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(data, 0);
    const int real = ::openat(data, "real", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(real, 0);
    struct Case {
        const char* what;
        std::expected<RegularFile, NotRegular> opened;
        std::optional<NotRegularKind> refused;  // none: opened
    };
    const Case cases[] = {
        {"by name", open_regular_file(dir / "data" / "real" / "link.txt", std::nullopt, LastLink::refuse),
         NotRegularKind::link},
        {"in a folder", open_regular_file_in(real, "link.txt"), NotRegularKind::link},
        {"under, the file a link", open_regular_file_under(dir / "data", "real/link.txt"), NotRegularKind::link},
        {"under, a folder on the way a link", open_regular_file_under(dir / "data", "linked/plain.txt"),
         NotRegularKind::link},
        {"under, a file where a folder belongs", open_regular_file_under(dir / "data", "real/plain.txt/x"),
         NotRegularKind::unreadable},
        {"under, no link", open_regular_file_under(dir / "data", "real/plain.txt"), std::nullopt},
        // An opener that follows links meets a loop of them as leading nowhere.
        {"followed, links in a loop", open_regular_file(dir / "data" / "loop.txt"), NotRegularKind::missing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.refused) {
            EXPECT_TRUE(c.opened.has_value());
            continue;
        }
        ASSERT_FALSE(c.opened.has_value());
        EXPECT_EQ(c.opened.error().kind, *c.refused) << describe(c.opened.error());
    }
    const auto copied = copy_regular_file(dir / "data" / "real" / "link.txt", dir / "copy.txt");
    ASSERT_FALSE(copied.has_value());
    EXPECT_EQ(describe(copied.error().why), "a link, not a file");
    ::close(real);
    ::close(data);
}

TEST(DurableFile, CreateNewRefusesANameAlreadyThere) {
    TempDir dir;
    std::ofstream(dir / "outside") << "keep";
    std::ofstream(dir / "file") << "mine";
    fs::create_hard_link(dir / "outside", dir / "hard link");
    fs::create_symlink(dir / "outside", dir / "symbolic link");
    for (const char* name : {"file", "hard link", "symbolic link"}) {
        auto made = durable_file::create_new(dir / name, 0600);
        EXPECT_FALSE(made) << name;
        if (made) {
            EXPECT_GT(::write(*made, "x", 1), 0);
            ::close(*made);
        } else {
            EXPECT_EQ(made.error(), std::errc::file_exists) << name;
        }
    }
    EXPECT_EQ(read_file(dir / "outside"), "keep");
    EXPECT_EQ(read_file(dir / "file"), "mine");
    auto fresh = durable_file::create_new(dir / "new", 0600);
    ASSERT_TRUE(fresh);
    ::close(*fresh);
}

TEST(DurableFile, ReplacesTheFileAndLeavesOnlyIt) {
    TempDir dir;
    const fs::path path = dir / "record.json";
    ASSERT_TRUE(durable_file::replace(path, "first"));
    EXPECT_EQ(read_file(path), "first");
    ASSERT_TRUE(durable_file::replace(path, "second", {.temporary_name = ".record.json.part", .mode = 0600}));
    EXPECT_EQ(read_file(path), "second");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"record.json"});
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the new file has the mode it was made with";
}

// What a crash or another program left at the temporary's name never
// lends the new file its mode, nor sends the write elsewhere.
TEST(DurableFile, AStaleTemporaryIsMadeAfresh) {
    TempDir dir;
    const fs::path path = dir / "key";
    const fs::path temporary = dir / "key.tmp";
    ASSERT_TRUE(durable_file::replace(temporary, "stale"));
    ASSERT_EQ(::chmod(temporary.c_str(), 0666), 0);
    ASSERT_TRUE(durable_file::replace(path, "fresh", {.mode = 0600}));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_file(path), "fresh");

    const fs::path elsewhere = dir / "elsewhere";
    ASSERT_TRUE(durable_file::replace(elsewhere, "untouched"));
    fs::create_symlink(elsewhere, temporary);
    ASSERT_TRUE(durable_file::replace(path, "again", {.mode = 0600}));
    EXPECT_EQ(read_file(elsewhere), "untouched");
    EXPECT_EQ(read_file(path), "again");
    EXPECT_FALSE(fs::is_symlink(path));
}

// A write cut short by the file size limit: the old file stays, the
// temporary goes.
TEST(DurableFile, AFailedWriteKeepsTheOldFileAndNoTemporary) {
    TempDir dir;
    const fs::path path = dir / "pins.json";
    write_file(path, "old");
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto* previous = ::signal(SIGXFSZ, SIG_IGN);
    rlimit tight = saved;
    tight.rlim_cur = 4;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    auto written = durable_file::replace(path, std::string(4096, 'x'));
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    ::signal(SIGXFSZ, previous);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().step, Failure::Step::write);
    EXPECT_EQ(written.error().code, std::errc::file_too_large);
    EXPECT_EQ(read_file(path), "old");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"pins.json"});
}

// The bytes reach the disk only with the flush; a flush that fails must fail
// the write before the rename can put a file that may not be there in place.
TEST(DurableFile, AFailedFlushFailsTheWriteAndKeepsTheOldFile) {
    TempDir dir;
    const fs::path path = dir / "pins.json";
    write_file(path, "old");
    ::setenv("TOLVAR_FAIL_AT", "durable_file::replace::sync", 1);
    auto written = durable_file::replace(path, "new");
    ::unsetenv("TOLVAR_FAIL_AT");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().step, Failure::Step::write);
    EXPECT_EQ(written.error().code, std::errc::io_error);
    EXPECT_EQ(read_file(path), "old");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"pins.json"}) << "the temporary is gone";
    ASSERT_TRUE(durable_file::replace(path, "new")) << "the same write passes once the flush does";
    EXPECT_EQ(read_file(path), "new");
}

TEST(DurableFile, AFailedRenameRemovesTheTemporary) {
    TempDir dir;
    const fs::path path = dir / "cache.json";
    fs::create_directories(path / "inner");  // a folder cannot be renamed over
    auto written = durable_file::replace(path, "new");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().step, Failure::Step::rename);
    EXPECT_EQ(written.error().code, std::errc::is_a_directory);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"cache.json"});

    // With no folder to write in, nothing is made anywhere.
    auto nowhere = durable_file::replace(dir / "missing" / "file", "x");
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error().step, Failure::Step::write);
    EXPECT_EQ(nowhere.error().code, std::errc::no_such_file_or_directory);
}

TEST(DurableFile, RenameMovesTheFileIntoPlace) {
    TempDir dir;
    write_file(dir / "a.tmp", "a");
    write_file(dir / "a", "old");
    EXPECT_FALSE(durable_file::rename(dir / "a.tmp", dir / "a"));
    EXPECT_EQ(read_file(dir / "a"), "a");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a"});
    EXPECT_EQ(durable_file::rename(dir / "gone", dir / "a"), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace tolvar::testing
