// The data folder's own subfolders made links to a folder elsewhere: every
// writer into one refuses the link as it stands and writes nothing in its
// target, whichever door the write comes through.
#include <gtest/gtest.h>

#include <functional>

#include "app_log.h"
#include "chat/attachments.h"
#include "chat/export_file.h"
#include "memory/documents.h"
#include "memory/fixture.h"
#include "memory/ingest_request.h"
#include "support/temp_dir.h"

namespace tolvar::memory {
namespace {

namespace fs = std::filesystem;
using testing::MemoryStore;

TEST(OwnFolders, ALinkAtADataSubfolderIsRefusedByEveryWriterIntoIt) {
    struct Door {
        const char* name;
        const char* subfolder;
        // Runs the writer on the data folder; whether it said it failed.
        std::function<bool(MemoryStore&, const inference::DataPaths&)> refused;
        bool answers = true;  // the log says nothing of its own failures
    };
    const Door doors[] = {
        {"a chat saved to the exports folder", "exports",
         [](MemoryStore&, const inference::DataPaths& paths) {
             return !chat::write_own_export(paths.exports(), "chat-1234abcd.md", "# a chat in clear\n");
         }},
        {"the app's log, begun and written", "logs",
         [](MemoryStore&, const inference::DataPaths& paths) {
             app_log::install(paths.logs());
             app_log::write(app_log::Category::Engine, "a line in clear");
             app_log::release();
             return false;
         },
         false},
        {"a text received as a chat's attachment", "attachments",
         [](MemoryStore&, const inference::DataPaths& paths) {
             chat::Attachments files(paths.attachments());
             return !files.receive("notes.txt", std::nullopt, std::string("a note in clear"), 15);
         }},
        {"a memory ingest's stored copy", "source-documents",
         [](MemoryStore& store, const inference::DataPaths& paths) {
             auto request = personal_text("a note in clear", "note.txt", "v1", "tiny");
             auto written = store.call([&](db::Connection& c) {
                 return write_stored_copy(c, paths, "doc1", request, sha256_hex("a note in clear"));
             });
             return !written;
         }},
    };
    for (const auto& door : doors) {
        SCOPED_TRACE(door.name);
        MemoryStore store;
        const auto paths = inference::DataPaths::under(store.dir.path());
        testing::TempDir elsewhere;
        const fs::path link = store.dir / door.subfolder;
        fs::create_directory_symlink(elsewhere.path(), link);
        const bool refused = door.refused(store, paths);
        if (door.answers) EXPECT_TRUE(refused);
        EXPECT_TRUE(fs::is_empty(elsewhere.path()));
        EXPECT_TRUE(fs::is_symlink(link)) << "left as it stands";
        EXPECT_EQ(fs::read_symlink(link), elsewhere.path());

        // The same writer with the folder its own writes there as before.
        fs::remove(link);
        EXPECT_FALSE(door.refused(store, paths));
        EXPECT_FALSE(fs::is_empty(link));
    }
}

}  // namespace
}  // namespace tolvar::memory
