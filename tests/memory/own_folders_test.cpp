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
#include "memory/import_staging.h"
#include "memory/ingest_request.h"
#include "models/catalogue_cache.h"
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
        {"a chat export's first chunk staged for an import", "import-staging",
         [](MemoryStore&, const inference::DataPaths& paths) {
             return !import_staging::append_chunk(paths, "import-1", 0, "a chat in clear");
         }},
        {"the hub catalogue's cache", "models",
         [](MemoryStore&, const inference::DataPaths& paths) {
             return !models::catalogue_cache::save_cache(paths.root, {}, 1);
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
        if (door.answers) {
            EXPECT_TRUE(refused);
        }
        EXPECT_TRUE(fs::is_empty(elsewhere.path()));
        EXPECT_TRUE(fs::is_symlink(link)) << "left as it stands";
        EXPECT_EQ(fs::read_symlink(link), elsewhere.path());

        // The same writer with the folder its own writes there as before.
        fs::remove(link);
        EXPECT_FALSE(door.refused(store, paths));
        EXPECT_FALSE(fs::is_empty(link));
    }
}

// What a writer left in its own folder, read back by the same code, is not
// read through a link put at the folder since: the folder moved elsewhere
// and linked back holds every byte, and the reader still finds nothing.
TEST(OwnFolders, WhatAWriterLeftIsNotReadBackThroughALinkAtItsFolder) {
    struct Door {
        const char* name;
        const char* subfolder;
        std::function<void(const inference::DataPaths&)> write;
        // Whether the reader found what was written.
        std::function<bool(const inference::DataPaths&)> found;
    };
    const Door doors[] = {
        {"the hub catalogue's cache, loaded at start", "models",
         [](const inference::DataPaths& paths) { ASSERT_TRUE(models::catalogue_cache::save_cache(paths.root, {}, 7)); },
         [](const inference::DataPaths& paths) {
             auto loaded = models::catalogue_cache::load_cache(paths.root);
             return loaded && loaded->synced_at_epoch_ms == 7;
         }},
        {"a chat's attachment, looked up by its id", "attachments",
         [](const inference::DataPaths& paths) {
             auto received = chat::Attachments(paths.attachments()).receive("notes.txt", std::nullopt, std::string("a note"), 6);
             ASSERT_TRUE(received);
             tolvar::testing::write_file(paths.root / "attachment-id", received->id());
         },
         [](const inference::DataPaths& paths) {
             chat::Attachments files(paths.attachments());
             auto stored = files.get(tolvar::testing::read_file(paths.root / "attachment-id"));
             return stored.has_value() && files.stored_file(*stored).has_value();
         }},
        {"a staged chat export, claimed and read by the import run", "import-staging",
         [](const inference::DataPaths& paths) { ASSERT_TRUE(import_staging::append_chunk(paths, "import-1", 0, "[]")); },
         [](const inference::DataPaths& paths) {
             auto claimed = import_staging::StagingFile::claim(paths, "import-1");
             return claimed && claimed->open().has_value();
         }},
    };
    for (const auto& door : doors) {
        SCOPED_TRACE(door.name);
        testing::TempDir data, elsewhere;
        const auto paths = inference::DataPaths::under(data.path());
        door.write(paths);
        ASSERT_TRUE(door.found(paths)) << "read back from its own folder";
        door.write(paths);
        const fs::path folder = data / door.subfolder, moved = elsewhere / "moved";
        fs::rename(folder, moved);
        fs::create_directory_symlink(moved, folder);
        const auto held = fs::directory_iterator(moved) != fs::directory_iterator();
        ASSERT_TRUE(held);
        EXPECT_FALSE(door.found(paths));
        EXPECT_TRUE(fs::is_symlink(folder));
        EXPECT_NE(fs::directory_iterator(moved), fs::directory_iterator()) << "nothing removed through the link";
    }
}

// An attachment looked up while its folders were its own, then opened after
// the attachments folder, or the attachment's own folder, was moved
// elsewhere and linked back: the file is not reached through the link.
TEST(OwnFolders, AnAttachmentLookedUpBeforeItsFolderBecameALinkIsNotOpenedThroughIt) {
    for (const bool whole_folder : {true, false}) {
        SCOPED_TRACE(whole_folder ? "the attachments folder" : "the attachment's own folder");
        testing::TempDir data, elsewhere;
        const auto paths = inference::DataPaths::under(data.path());
        chat::Attachments files(paths.attachments());
        auto stored = files.receive("notes.txt", std::nullopt, std::string("a note"), 6);
        ASSERT_TRUE(stored);
        ASSERT_TRUE(files.stored_file(*stored)) << "opened from its own folder";
        const fs::path folder = whole_folder ? paths.attachments() : paths.attachments() / stored->id();
        fs::rename(folder, elsewhere / "moved");
        fs::create_directory_symlink(elsewhere / "moved", folder);
        EXPECT_FALSE(files.stored_file(*stored));
        EXPECT_TRUE(fs::is_symlink(folder));
    }
}

}  // namespace
}  // namespace tolvar::memory
