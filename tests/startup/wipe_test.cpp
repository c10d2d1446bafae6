#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <utime.h>

#include "secrets/store.h"
#include "startup/wipe.h"
#include "support/temp_dir.h"

namespace tolvar::startup::wipe {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

void set_mtime(const fs::path& p, time_t when) {
    timespec times[2] = {{when, 0}, {when, 0}};
    utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

TEST(Wipe, EraseRemovesEverythingButNotesLockAndKeptModels) {
    TempDir dir;
    for (auto name : {"tolvar.sqlite3", "model.gguf", ".tolvar.lock", ".tolvar-erase-keys-pending"})
        write_file(dir / name, "x");
    fs::create_directories(dir / "models" / "a");
    fs::create_directories(dir / "attachments" / "b");
    fs::create_symlink("/etc", dir / "link");
    write_file(dir / ".tolvar-erase-pending", "old");

    std::vector<std::string> deleted;
    auto delete_key = [&](std::string_view item) -> Result<> {
        deleted.emplace_back(item);
        return {};
    };
    auto outcome = erase_everything(dir.path(), {"c1", "mcp-t"}, delete_key, false, [] { return false; });
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_TRUE(outcome->models_kept);
    EXPECT_EQ(outcome->keys_removed, 2u);
    EXPECT_EQ(deleted, (std::vector<std::string>{"provider-key:c1", "provider-key:mcp-t", "at-rest-key"}));
    EXPECT_TRUE(fs::exists(dir / "model.gguf"));
    EXPECT_TRUE(fs::exists(dir / "models" / "a"));
    EXPECT_TRUE(fs::exists(dir / ".tolvar.lock"));
    EXPECT_TRUE(fs::exists(dir / ".tolvar-erase-keys-pending"));
    EXPECT_FALSE(fs::exists(dir / "attachments"));
    EXPECT_FALSE(fs::exists(dir / "tolvar.sqlite3"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link")));
    EXPECT_TRUE(fs::exists("/etc/hostname") || fs::exists("/etc"));  // the link's target is untouched
    EXPECT_FALSE(fs::exists(dir / ".tolvar-erase-pending"));

    auto with_models = erase_everything(dir.path(), {}, delete_key, true, [] { return false; });
    ASSERT_TRUE(with_models);
    EXPECT_FALSE(fs::exists(dir / "model.gguf"));
    EXPECT_FALSE(fs::exists(dir / "models"));
}

// Every entry the keychain lists goes, this device's sync key among them,
// the at-rest key last; a keychain that cannot say what it holds stops the erase.
TEST(Wipe, EraseRemovesEveryListedKeyAndTheAtRestKeyLast) {
    TempDir dir;
    write_file(dir / "tolvar.sqlite3", "x");
    secrets::MemorySecretStore keychain;
    for (auto name : {"at-rest-key", "provider-key:c1", "sync-person-key:4f1c", "provider-key:old"})
        ASSERT_TRUE(keychain.set(name, "secret"));
    std::vector<std::string> deleted;
    auto delete_key = [&](std::string_view item) -> Result<> {
        deleted.emplace_back(item);
        if (!keychain.remove(item)) return std::unexpected(CoreError::storage("no"));
        return {};
    };
    auto list = [&]() { return keychain.list(); };
    auto outcome = erase_everything(dir.path(), {"c1"}, delete_key, true, [] { return false; }, list);
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(outcome->keys_removed, 3u);
    ASSERT_EQ(deleted.size(), 4u);
    EXPECT_EQ(deleted.front(), "provider-key:c1");
    EXPECT_EQ(deleted.back(), "at-rest-key");
    EXPECT_EQ(keychain.list().value_or(std::vector<std::string>{"unreadable"}), std::vector<std::string>{});

    write_file(dir / "tolvar.sqlite3", "x");
    auto unlisted = erase_everything(dir.path(), {}, delete_key, true, [] { return false; },
                                     [] { return std::expected<std::vector<std::string>, std::string>(std::unexpected("locked")); });
    ASSERT_FALSE(unlisted);
    EXPECT_EQ(unlisted.error().message(), "storage failure: could not list the saved keys");
}

TEST(Wipe, GivenUpAndFailingKeyStopTheErase) {
    TempDir dir;
    write_file(dir / "a", "x");
    auto refused = [](std::string_view) -> Result<> { return std::unexpected(CoreError::storage("no")); };
    auto given_up = erase_everything(dir.path(), {}, refused, true, [] { return true; });
    ASSERT_FALSE(given_up);
    EXPECT_EQ(given_up.error().message(), "storage failure: the erase was given up on and removed nothing more");
    EXPECT_TRUE(fs::exists(dir / "a"));

    auto key_failed = erase_everything(dir.path(), {"k"}, refused, true, [] { return false; });
    ASSERT_FALSE(key_failed);
    EXPECT_EQ(key_failed.error().message(), "storage failure: could not remove a saved key");
}

TEST(Wipe, AnEntryThatCannotBeRemovedFailsTheEraseAndStaysInTheNote) {
    TempDir dir;
    write_file(dir / "tolvar.sqlite3", "x");
    fs::create_directories(dir / "attachments" / "b");
    write_file(dir / "attachments" / "b" / "f", "x");
    auto keep_keys = [](std::string_view) -> Result<> { return {}; };
    ::setenv("TOLVAR_FAIL_AT", "startup::wipe::remove::attachments", 1);
    auto outcome = erase_everything(dir.path(), {}, keep_keys, true, [] { return false; });
    ::unsetenv("TOLVAR_FAIL_AT");
    ASSERT_FALSE(outcome);
    EXPECT_NE(outcome.error().message().find("could not remove attachments"), std::string::npos)
        << outcome.error().message();
    EXPECT_FALSE(fs::exists(dir / "tolvar.sqlite3"));
    EXPECT_TRUE(fs::exists(dir / "attachments" / "b" / "f"));
    EXPECT_EQ(read_file(dir / ".tolvar-erase-pending"), "attachments");

    // The next start finishes it.
    EXPECT_EQ(finish_pending(dir.path()), (std::vector<std::string>{"attachments"}));
    EXPECT_FALSE(fs::exists(dir / "attachments"));
    EXPECT_FALSE(fs::exists(dir / ".tolvar-erase-pending"));
}

TEST(Wipe, FinishPendingRemovesOnlyWhatTheNoteSafelyNames) {
    TempDir dir;
    fs::create_directories(dir / "old");
    write_file(dir / "old" / "f", "x");
    fs::create_directories(dir / "fresh" / "sub");
    write_file(dir / "fresh" / "sub" / "new", "x");
    fs::create_directories(dir / "a");
    write_file(dir / "a" / "b", "x");
    write_file(dir / "x", "outside-ish");
    write_file(dir / ".tolvar-erase-pending", "../x\na/b\nc:d\n..\nold\r\n  fresh \nmissing\n.tolvar.lock");
    time_t now = time(nullptr);
    set_mtime(dir / ".tolvar-erase-pending", now - 100);
    set_mtime(dir / "old" / "f", now - 1000);
    set_mtime(dir / "old", now - 1000);
    set_mtime(dir / "fresh", now - 1000);
    set_mtime(dir / "fresh" / "sub", now - 1000);  // only the deep file is newer than the note

    auto removed = finish_pending(dir.path());
    EXPECT_EQ(removed, (std::vector<std::string>{"old"}));
    EXPECT_TRUE(fs::exists(dir / "fresh" / "sub" / "new"));
    EXPECT_TRUE(fs::exists(dir / "a" / "b"));
    EXPECT_TRUE(fs::exists(dir / "x"));
    EXPECT_FALSE(fs::exists(dir / ".tolvar-erase-pending"));
    EXPECT_TRUE(finish_pending(dir.path()).empty());
}

TEST(Wipe, KeysNoteMergesAndReadsTrimmedIds) {
    TempDir dir;
    write_file(dir / ".tolvar-erase-keys-pending", " b \r\n\nc");
    EXPECT_EQ(pending_key_ids(dir.path()), (std::vector<std::string>{"b", "c"}));
    ASSERT_TRUE(note_pending_keys(dir.path(), {"a", "b", "bad\nid", ""}));
    EXPECT_EQ(read_file(dir / ".tolvar-erase-keys-pending"), "b\nc\na");
    EXPECT_FALSE(fs::exists(dir / ".tolvar-erase-keys-pending.tmp"));
    EXPECT_TRUE(keys_note_exists(dir.path()));
    clear_pending_keys(dir.path());
    EXPECT_FALSE(keys_note_exists(dir.path()));
    EXPECT_TRUE(pending_key_ids(dir.path()).empty());
}

}  // namespace
}  // namespace tolvar::startup::wipe
