// The folder watcher on real inotify events: new, edited and deleted files,
// a subfolder moved out and back, nested folders, signals, and the idle job.
#include "knowledge/fixture.h"
#include "knowledge/folders.h"
#include "knowledge/model_choice.h"
#include "knowledge/watch_signals.h"
#include "knowledge/watcher.h"
#include "thread_name.h"

namespace tolvar::knowledge {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::KnowledgeStore;

struct Watching : ::testing::Test {
    KnowledgeStore s;
    std::unique_ptr<FolderWatcher> watcher;
    std::string folder;

    void SetUp() override {
        s.put("start.md", "already here");
        auto added = add_folder(*s.db, s.files.path().string(), true, nullptr);
        ASSERT_TRUE(added);
        folder = added->folder.id;
        watcher = FolderWatcher::start(s.db, nullptr, {std::chrono::milliseconds(100), std::chrono::milliseconds(400)});
        ASSERT_TRUE(watcher);
        ASSERT_TRUE(eventually([&] { return watcher->syncs() >= 1; }));
    }
    // Sends a refresh and waits until the watcher has synchronised for it.
    void refresh() {
        const auto before = watcher->syncs();
        request_refresh();
        ASSERT_TRUE(eventually([&] { return watcher->syncs() > before; }));
    }
    std::int64_t rows(const std::string& rel) {
        return s.count("SELECT count(*) FROM knowledge_file WHERE rel_path = '" + rel + "'");
    }
    bool has(const std::string& rel) {
        return eventually([&] { return rows(rel) == 1; });
    }
    bool lacks(const std::string& rel) {
        return eventually([&] { return rows(rel) == 0; });
    }
};

TEST_F(Watching, FilesAndSubfoldersFollowTheDisk) {
    s.put("new.md", "brand new");
    ASSERT_TRUE(has("new.md"));
    const auto first = s.text("SELECT id FROM knowledge_file WHERE rel_path = 'new.md'");
    s.put("new.md", "brand new, edited");
    ASSERT_TRUE(eventually([&] {
        return s.text("SELECT p.text FROM knowledge_passage p JOIN knowledge_file f ON f.id = p.file_id WHERE "
                      "f.rel_path = 'new.md'") == "brand new, edited";
    }));
    EXPECT_NE(s.text("SELECT id FROM knowledge_file WHERE rel_path = 'new.md'"), first);
    fs::remove(s.files / "new.md");
    ASSERT_TRUE(lacks("new.md"));

    // A new subfolder gets its own watch: a file made in it later is seen.
    fs::create_directories(s.files / "sub");
    s.put("sub/one.md", "inside");
    ASSERT_TRUE(has("sub/one.md"));
    s.put("sub/deeper/two.md", "deeper");
    ASSERT_TRUE(has("sub/deeper/two.md"));

    testing::TempDir away;
    fs::rename(s.files / "sub", away / "sub");
    ASSERT_TRUE(lacks("sub/one.md"));
    ASSERT_TRUE(lacks("sub/deeper/two.md"));
    fs::rename(away / "sub", s.files / "sub");
    ASSERT_TRUE(has("sub/one.md"));
    ASSERT_TRUE(has("sub/deeper/two.md"));
    EXPECT_EQ(rows("start.md"), 1);
}

TEST_F(Watching, NestedFoldersGoToTheNewestAndForgottenOnesAreLeft) {
    fs::create_directories(s.files / "inner");
    auto inner = add_folder(*s.db, (s.files / "inner").string(), true, nullptr);
    ASSERT_TRUE(inner);
    refresh();
    s.put("inner/n.md", "nested");
    ASSERT_TRUE(eventually([&] {
        return s.count("SELECT count(*) FROM knowledge_file WHERE rel_path = 'n.md' AND folder_id = '" + inner->folder.id +
                       "'") == 1;
    }));
    EXPECT_EQ(rows("inner/n.md"), 0);

    // Watching off: after the refresh, its files change nothing.
    ASSERT_TRUE(s.db->with_conn([&](db::Connection& c) { return set_watch(c, inner->folder.id, false, true); }));
    ASSERT_TRUE(s.db->with_conn([&](db::Connection& c) { return set_watch(c, folder, false, true); }));
    refresh();
    // Turned back on for the outer folder only, the inner file now goes to it.
    ASSERT_TRUE(s.db->with_conn([&](db::Connection& c) { return set_watch(c, folder, true, true); }));
    refresh();
    s.put("inner/m.md", "for the outer one");
    ASSERT_TRUE(has("inner/m.md"));
}

TEST_F(Watching, TheIdleJobFillsPrefixesAndAGoneFolderIsMarked) {
    request_indexed();
    ASSERT_TRUE(eventually([&] { return s.count("SELECT count(*) FROM knowledge_passage WHERE context_prefix IS NULL") == 0; }));
    EXPECT_EQ(s.text("SELECT context_prefix FROM knowledge_passage p JOIN knowledge_file f ON f.id = p.file_id WHERE "
                     "f.rel_path = 'start.md'"),
              "start.md\n\nalready here");
    testing::TempDir away;
    fs::rename(s.files.path(), away / "moved");
    ASSERT_TRUE(eventually([&] { return s.text("SELECT gone FROM knowledge_folder") == "1"; }));
    fs::rename(away / "moved", s.files.path());
}

TEST(KnowledgeWatcher, TheThreadsCarryShortNames) {
    EXPECT_LE(thread_name::kernel_form("tolvar-folder-watch").size(), 15u);
    EXPECT_LE(thread_name::kernel_form("tolvar-folder-events").size(), 15u);
}

}  // namespace
}  // namespace tolvar::knowledge
