/*
 * Checks how slot files are named, where their root folder goes and which of them get deleted. The
 * naming tests compare strings and paths; one of them also changes XDG_RUNTIME_DIR and a folder's
 * mode, so it touches state shared by the whole process. The SlotFiles tests build a real tree of
 * root, model folder and files, with sizes and times set by hand, then run the evicting and
 * clearing calls and look at what is left on disk.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/slots.h"
#include "support/temp_dir.h"

namespace tolvar::engine {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(SlotNames, SafeComponentsMatchTheirKnownForms) {
    struct Case {
        std::string text;
        std::string component;
    };
    // A component is a readable part, a dash and eight hex digits; an empty text gets "x" as its
    // readable part. The digits are written out in full because a change to them would give the
    // same thread a different file name.
    const std::vector<Case> cases{
        {"", "x-cbf29ce4"},
        {"abc", "abc-e71fa219"},
        {"thread-1", "thread-1-2c9d1afa"},
        {"0f8fad5b-d9cb-469f-a165-70867728950e", "0f8fad5b-d9cb-469f-a165-70867728950e-3ec72038"},
    };
    for (const auto& c : cases) EXPECT_EQ(slots::safe_component(c.text), c.component) << c.text;
    EXPECT_EQ(SlotStore::file_name(""), "x-cbf29ce4.slot");
}

TEST(SlotNames, SlotFilesLiveInAPrivateRuntimeFolderWhenThereIsOne) {
    TempDir runtime, data;
    const char* before = std::getenv("XDG_RUNTIME_DIR");
    // Copied into a string because a later setenv may invalidate the pointer that getenv returned.
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    // The destructor puts the variable back even if the test leaves early, so later tests in this
    // process see the old value, or none if it was unset.
    struct Restore {
        std::optional<std::string> value;
        ~Restore() {
            if (value) ::setenv("XDG_RUNTIME_DIR", value->c_str(), 1);
            else ::unsetenv("XDG_RUNTIME_DIR");
        }
    } restore{saved};

    ::chmod(runtime.path().c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    const auto root = slots::root_under(data.path());
    EXPECT_EQ(root.parent_path(), runtime / "tolvar");
    EXPECT_TRUE(root.filename().string().starts_with("engine-slots-")) << root;
    EXPECT_EQ(SlotStore::under(data.path()).root(), root);
    TempDir other_data;
    EXPECT_NE(slots::root_under(other_data.path()), root) << "each data folder has its own";

    struct Case {
        const char* what;
        std::optional<std::string> value;
        mode_t mode;
    };
    // Each row breaks one condition for using the runtime folder. The other rows keep mode 0700,
    // so the folder's mode can't be what causes their fallback.
    const Case fallbacks[] = {
        {"unset", std::nullopt, 0700},
        {"empty", std::string(), 0700},
        {"others may enter", runtime.path().string(), 0755},
        {"relative", std::string("run/user"), 0700},
        {"missing", (runtime / "gone").string(), 0700},
    };
    for (const auto& c : fallbacks) {
        ::chmod(runtime.path().c_str(), c.mode);
        if (c.value) ::setenv("XDG_RUNTIME_DIR", c.value->c_str(), 1);
        else ::unsetenv("XDG_RUNTIME_DIR");
        EXPECT_EQ(slots::root_under(data.path()), data / "engine-slots") << c.what;
    }
    ::chmod(runtime.path().c_str(), 0700);
}

TEST(SlotNames, HostileThreadIdsStayInsideTheModelFolder) {
    const fs::path root = "/data/engine-slots";
    const std::string long_a(60, 'a');
    std::string long_b = long_a;
    // The two texts differ only in their 60th character, beyond the readable part that is kept, so
    // only the hex digits can tell them apart.
    long_b.back() = 'b';
    EXPECT_NE(slots::safe_component(long_a), slots::safe_component(long_b));
    // 48 kept characters, then a dash and eight digits: 57 in all.
    EXPECT_EQ(slots::safe_component(long_a).size(), 48u + 9u);

    // The explicit length keeps the NUL inside "n\0ul"; without it the string would end after "n".
    for (std::string thread : {std::string("../../etc/passwd"), std::string("a/b"), std::string("..", 2),
                               std::string("n\0ul", 4), std::string("h\xC3\xA9llo")}) {
        const auto path = SlotStore(root).path_for("m", "/models/m.gguf", thread);
        // Going up from the file passes the model folder and lands on the root. A slash left in
        // the name would add a level and break this. parent_path does not resolve "..", which is
        // why the leading dot is checked separately below.
        EXPECT_EQ(path.parent_path().parent_path(), root) << thread;
        const auto name = path.filename().string();
        EXPECT_EQ(name.find('/'), std::string::npos);
        EXPECT_EQ(name.find('\0'), std::string::npos);
        EXPECT_FALSE(name.starts_with(".")) << name;
    }
    // One underscore per non-ASCII character, whatever its length.
    EXPECT_TRUE(slots::safe_component("h\xC3\xA9llo").starts_with("h_llo-"));
    // Dots in the id and the "@" become underscores in the model folder.
    EXPECT_TRUE(slots::model_folder(root, "4.1", "/m").filename().string().starts_with("4_1__m-"));
}

// gtest makes a new fixture for each test, and with it a new folder, so no files carry over.
class SlotFiles : public ::testing::Test {
protected:
    // The time is set last because truncate changes it. Growing an empty file this way gives it a
    // large size without writing that much data.
    fs::path add(const std::string& folder, const std::string& name, std::uint64_t size, std::int64_t mtime) {
        const auto path = dir / "engine-slots" / folder / name;
        fs::create_directories(path.parent_path());
        testing::write_file(path, "");
        EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
        const timespec times[2] = {{mtime, 0}, {mtime, 0}};
        EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        return path;
    }
    // The files' own rules, whichever folder a session puts them in.
    SlotStore store() const { return SlotStore(dir / "engine-slots"); }
    TempDir dir;
};

TEST_F(SlotFiles, EvictionDeletesOldestFirstAndNeverTheKeptFile) {
    const auto oldest = add("a", "1.slot", 100, 1000);
    const auto tie_first = add("a", "2.slot", 100, 2000);
    const auto tie_second = add("b", "2.slot", 100, 2000);
    const auto newest = add("b", "3.slot", 100, 3000);
    // This file is both the oldest and the largest, so it would go first if eviction looked at
    // anything but the .slot extension.
    const auto other = add("b", "3.slot.tmp", 5000, 1);
    fs::create_directories(dir / "engine-slots" / "b" / "dir.slot");

    EXPECT_EQ(store().evict_to(400, newest), 0u) << "a total equal to the budget deletes nothing";
    // Four slots of 100 make 400. Deleting the oldest leaves 300, still over 250; deleting one of
    // the tied pair leaves 200, and eviction stops there.
    EXPECT_EQ(store().evict_to(250, newest), 2u);
    EXPECT_FALSE(fs::exists(oldest));
    EXPECT_FALSE(fs::exists(tie_first)) << "of two files of one time, the one whose path sorts first goes first";
    EXPECT_TRUE(fs::exists(tie_second));
    EXPECT_TRUE(fs::exists(newest));
    EXPECT_TRUE(fs::exists(other));
}

TEST_F(SlotFiles, AKeptFileLargerThanTheBudgetSurvivesAlone) {
    const auto big = add("a", "big.slot", 300ULL << 20, 5000);
    const auto older = add("a", "old.slot", 1, 10);
    // The kept file counts towards the total, which is why the one-byte file has to go, but it
    // can't itself be chosen.
    EXPECT_EQ(store().evict_to(slot_budget_bytes, big), 1u);
    EXPECT_TRUE(fs::exists(big));
    EXPECT_FALSE(fs::exists(older));
}

TEST_F(SlotFiles, ClearingByThreadAndClearingAll) {
    const auto name = SlotStore::file_name("t1");
    add("a", name, 1, 1);
    add("b", name, 1, 1);
    add("b", "other.slot", 1, 1);
    add("b", ".slot", 1, 1);
    // The same thread has a file in two model folders, and one call removes both. A repeat finds
    // nothing and returns zero.
    EXPECT_EQ(store().clear_thread("t1"), 2u);
    EXPECT_EQ(store().clear_thread("t1"), 0u);
    EXPECT_EQ(store().clear_all(), 1u) << "a name whose only dot is its first has no extension";
    EXPECT_TRUE(fs::is_directory(dir / "engine-slots" / "b"));
    // A root that does not exist counts as empty.
    EXPECT_EQ(SlotStore::under(dir / "missing").clear_all(), 0u);
}

}  // namespace
}  // namespace tolvar::engine
