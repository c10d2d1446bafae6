// The everything export of a real store: its entries, README and JSON, the
// outside ZIP readers, names that are taken, cancel, a running Forget and a
// full or read-only disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "backup/write.h"
#include "backup/zip.h"
#include "barrier.h"
#include "memory/documents.h"
#include "store_fixture.h"
#include "support/small_disk.h"
#include "support/within_seconds.h"
#include "zip_maker.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;
using backup::write::export_everything;

const std::string store_key(64, 'a');

std::pair<int, std::string> shell(const std::string& command) {
    std::string out;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return {-1, ""};
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    return {::pclose(p), out};
}

std::map<std::string, std::string> entries_of(const fs::path& archive) {
    const auto text = read_file(archive);
    auto read = backup::zip::read_stored(as_bytes(text));
    EXPECT_TRUE(read.has_value()) << (read ? "" : read.error());
    std::map<std::string, std::string> out;
    if (read)
        for (auto& [name, bytes] : *read) out[name] = as_text(bytes);
    return out;
}

std::vector<std::string> names_of(const fs::path& archive) {
    auto read = backup::zip::read_stored(as_bytes(read_file(archive)));
    std::vector<std::string> names;
    if (read)
        for (auto& e : *read) names.push_back(e.first);
    return names;
}

Result<backup::write::ExportWritten> run_export(const DataFolder& folder, const fs::path& dest,
                                                std::vector<std::pair<std::uint32_t, std::uint32_t>>* progress = nullptr,
                                                std::function<bool()> cancelled = [] { return false; }) {
    return export_everything(
        folder.paths, dest,
        [&](std::uint32_t d, std::uint32_t t) {
            if (progress) progress->emplace_back(d, t);
        },
        cancelled);
}

TEST(EverythingExport, WritesTheSeededStoreAsOutsideReadersExpect) {
    DataFolder folder(store_key);
    folder.seed();
    // Two files on an exported question and one in the private chat, which stays out.
    folder.exec("UPDATE message SET attachments_json = '[{\"id\":\"a1\"},{\"id\":\"a2\"}]' WHERE id = '00000000-0000-4000-8000-00000000b00e';"
                "UPDATE message SET attachments_json = '[{\"id\":\"a3\"}]' WHERE id = '00000000-0000-4000-8000-00000000b011'");
    TempDir out;
    const auto dest = out / "nested" / "backups";
    std::vector<std::pair<std::uint32_t, std::uint32_t>> progress;
    auto written = run_export(folder, dest, &progress);
    ASSERT_TRUE(written.has_value()) << written.error().message();
    const auto date = folder.rows("SELECT strftime('%Y-%m-%d', 'now')")[0].substr(2, 10);
    EXPECT_EQ(written->file_name, "tolvar-everything-" + date + ".zip");
    EXPECT_EQ(written->counts, (backup::entries::ExportCounts{2, 1, 1, 1, 2, 2}));
    EXPECT_EQ(written->size_bytes, fs::file_size(written->path));
    EXPECT_EQ(fs::status(written->path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << "every memory and chat in clear is for this user alone";
    std::vector<std::string> keys;
    const auto reply = backup::write::to_json(*written);
    for (auto it = reply.begin(); it != reply.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"path", "file_name", "memories", "chats", "private_chats_excluded",
                                              "commitments", "documents", "attachments_left_out", "size_bytes",
                                              "repaired", "left_out"}));
    EXPECT_EQ(reply["repaired"], json::Value::array());
    // The seed's second document has no copy on this device: left out, named, never written empty.
    EXPECT_EQ(reply["left_out"], (json::Value{{{"table", "source_document"}, {"id", "00000000-0000-4000-8000-00000000b007"},
                                                {"column", "file"}, {"label", "upload"}}}));

    EXPECT_EQ(names_of(written->path),
              (std::vector<std::string>{"README.md", "memories.json", "chats.json", "commitments.json", "people.json",
                                        "assistants.json", "schedules.json", "documents/00000000-0000-4000-8000-00000000b006"}));
    ASSERT_EQ(progress.size(), 9u);
    for (std::uint32_t i = 0; i < 9; ++i) EXPECT_EQ(progress[i], std::make_pair(i + 1, 9u));

    auto files = entries_of(written->path);
    EXPECT_EQ(files["README.md"],
              "# Tolvar: everything export\n\nFormat version: 1\n\nThis file is not encrypted. Anyone with it can read "
              "it.\n\nmemories.json: every approved memory with all its versions, corrections and document details.\n"
              "chats.json: every chat with all its messages and branches.\ncommitments.json: every commitment with its "
              "links, history and notes.\ndocuments/: your source documents, byte for byte.\n\nPrivate chats are not "
              "included. A chat is private when one of its turns used a memory you later made private. That memory "
              "itself is still in memories.json.\nAttachment files are not included.\n\nPrivate chats left out: 1\n\n"
              "people.json: merged name spellings for people in your commitments.\nassistants.json: your assistants "
              "and their settings.\nschedules.json: your scheduled reminders and briefs.\n");
    EXPECT_EQ(files["documents/00000000-0000-4000-8000-00000000b006"], "The first document, byte for byte.\n") << "plain bytes of a sealed copy";
    const auto& chats = files["chats.json"];
    EXPECT_TRUE(chats.starts_with("{\n  \"format\": \"tolvar-chats\",\n  \"generated_at\": \"")) << chats.substr(0, 80);
    EXPECT_NE(chats.find("\"private_chats_excluded\": 1,\n  \"threads\": [\n    {\n      \"messages\": ["),
              std::string::npos);
    EXPECT_NE(chats.find("\"temperature\": 0.699999988079071"), std::string::npos) << "widened from single precision";
    EXPECT_EQ(chats.find("Withheld"), std::string::npos);
    EXPECT_EQ(chats.find("Private"), std::string::npos);
    EXPECT_TRUE(chats.ends_with("\n}"));
    EXPECT_NE(files["memories.json"].find("\"version\": \"1\""), std::string::npos);

    // Readers of other makers accept it; every header has the fixed 1980 date.
    const auto quoted = "'" + written->path + "'";
    auto [unzip_status, unzip_text] = shell("unzip -t " + quoted);
    EXPECT_EQ(unzip_status, 0) << unzip_text;
    EXPECT_NE(unzip_text.find("No errors detected"), std::string::npos) << unzip_text;
    auto [info_status, info_text] = shell("zipinfo " + quoted);
    EXPECT_EQ(info_status, 0) << info_text;
    std::size_t stored = 0;
    for (std::size_t at = 0; (at = info_text.find("stor 80-Jan-01 00:00", at)) != std::string::npos; ++at) ++stored;
    EXPECT_EQ(stored, 8u) << info_text;
    auto [py_status, py_text] = shell("python3 -m zipfile -t " + quoted);
    EXPECT_EQ(py_status, 0) << py_text;

    // The next export takes the next name and differs only in generated_at.
    auto second = run_export(folder, dest);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->file_name, "tolvar-everything-" + date + "-2.zip");
    fs::create_directory(dest / ("tolvar-everything-" + date + "-3.zip"));
    EXPECT_EQ(run_export(folder, dest)->file_name, "tolvar-everything-" + date + "-4.zip") << "a folder takes a name too";
    const auto without_time = [](std::string text) {
        for (std::size_t at = 0; (at = text.find("\"generated_at\": \"", at)) != std::string::npos;) {
            at += 17;
            text.replace(at, text.find('"', at) - at, "T");
        }
        return text;
    };
    auto again = entries_of(second->path);
    ASSERT_EQ(again.size(), files.size());
    for (auto& [name, text] : files) EXPECT_EQ(without_time(again[name]), without_time(text)) << name;
    EXPECT_EQ(second->size_bytes, written->size_bytes);
}

// Every stored document travels, its copy when this device holds one and
// named among the left out when not, but the count is the documents Memory
// shows: not the notes behind chats, photos, typed memories or brought
// answers, nor one held in quarantine.
TEST(EverythingExport, CountsTheDocumentsMemoryShowsAndCarriesEveryOne) {
    DataFolder folder(store_key);
    folder.seed();
    folder.exec(R"sql(
INSERT INTO source_document (id, content_hash, origin, corpus_class, sensitivity, state, ingested_at) VALUES
  ('n1', 'h3', 'typed in Remember 2026-01-01', 'personal', 'normal', 'ingested', '2026-01-01T00:00:04.000Z'),
  ('n2', 'h4', 'chat message t1m1', 'personal', 'normal', 'ingested', '2026-01-01T00:00:05.000Z'),
  ('n3', 'h5', 'photo in message t1m1', 'personal', 'normal', 'ingested', '2026-01-01T00:00:06.000Z'),
  ('n4', 'h6', 'brought from notes', 'personal', 'normal', 'ingested', '2026-01-01T00:00:07.000Z'),
  ('n5', 'h7', 'upload', 'personal', 'normal', 'quarantined', '2026-01-01T00:00:08.000Z');
)sql");
    TempDir out;
    auto written = run_export(folder, out.path());
    ASSERT_TRUE(written.has_value()) << written.error().message();
    EXPECT_EQ(written->counts.documents, 2u);
    const auto names = names_of(written->path);
    EXPECT_NE(std::find(names.begin(), names.end(), "documents/00000000-0000-4000-8000-00000000b006"), names.end());
    std::vector<std::string> named;
    for (const auto& row : written->left_out) named.push_back(row.table + " " + row.id + " " + row.column);
    for (const char* id : {"00000000-0000-4000-8000-00000000b007", "n1", "n2", "n3", "n4", "n5"}) {
        EXPECT_EQ(std::find(names.begin(), names.end(), std::string("documents/") + id), names.end()) << id;
        EXPECT_NE(std::find(named.begin(), named.end(), std::string("source_document ") + id + " file"), named.end()) << id;
    }
}

TEST(EverythingExport, AnEmptyStoreHasTheFourFilesAndNoOptionalLines) {
    DataFolder folder;
    TempDir out;
    auto written = run_export(folder, out.path());
    ASSERT_TRUE(written.has_value()) << written.error().message();
    EXPECT_EQ(names_of(written->path),
              (std::vector<std::string>{"README.md", "memories.json", "chats.json", "commitments.json"}))
        << "the untouched built-in assistant writes no assistants.json";
    auto files = entries_of(written->path);
    EXPECT_TRUE(files["README.md"].ends_with("Attachment files are not included.\n\nPrivate chats left out: 0\n"));
    EXPECT_NE(files["memories.json"].find("\"corrections\": [],\n  \"documents\": [],\n  \"format\""), std::string::npos);

    folder.exec("UPDATE assistant SET memory_enabled = 0 WHERE id = 'tolvar'");
    auto changed = run_export(folder, out.path());
    ASSERT_TRUE(changed.has_value());
    EXPECT_EQ(names_of(changed->path).back(), "assistants.json");
}

TEST(EverythingExport, CancelOrAForgetLeavesNothingInTheFolder) {
    DataFolder folder;
    folder.seed();
    TempDir out;
    // Asked before each of the nine entries and once after the self-check.
    for (int at : {1, 5, 10}) {
        SCOPED_TRACE(at);
        int asked = 0;
        auto cancelled = run_export(folder, out.path(), nullptr, [&] { return ++asked == at; });
        ASSERT_FALSE(cancelled.has_value());
        EXPECT_TRUE(cancelled.error().is<errors::Cancelled>()) << cancelled.error().message();
        EXPECT_TRUE(names_in(out.path()).empty());
    }
    auto forget = barrier::begin_forget({"00000000-0000-4000-8000-00000000b001"}, std::chrono::milliseconds(0));
    ASSERT_TRUE(forget.has_value());
    auto refused = run_export(folder, out / "dest");
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().is<errors::ForgetInProgress>()) << refused.error().message();
    EXPECT_TRUE(names_in(out / "dest").empty());
}

// A stored document is read within the limit of its kind: at the limit it
// travels; one byte past it, or a sparse file of 100 GB at its name, ends the
// export at once saying the document is too large, with nothing left in the
// folder and the store as it was.
TEST(EverythingExport, AStoredDocumentPastItsKindsLimitEndsTheExportInWords) {
    DataFolder folder;
    folder.seed();
    const fs::path copy = folder.paths.source_documents / "00000000-0000-4000-8000-00000000b006";
    const std::uint64_t limit = memory::stored_copy_limit("upload");
    TempDir out;
    fs::resize_file(copy, limit);
    auto at_limit = run_export(folder, out.path());
    ASSERT_TRUE(at_limit.has_value()) << at_limit.error().message();
    EXPECT_EQ(entries_of(at_limit->path)["documents/00000000-0000-4000-8000-00000000b006"].size(), limit);
    fs::remove(at_limit->path);
    for (const std::uint64_t size : {limit + 1, std::uint64_t{100} << 30}) {
        SCOPED_TRACE(size);
        fs::resize_file(copy, size);
        const auto rows = folder.rows("SELECT count(*) FROM source_document");
        auto refused = run_export(folder, out.path());
        ASSERT_FALSE(refused.has_value());
        const auto* too_large = refused.error().as<errors::DocumentTooLarge>();
        ASSERT_TRUE(too_large) << refused.error().message();
        EXPECT_EQ(too_large->max_bytes, limit);
        EXPECT_EQ(too_large->actual_bytes, size);
        EXPECT_TRUE(names_in(out.path()).empty());
        EXPECT_EQ(folder.rows("SELECT count(*) FROM source_document"), rows);
        EXPECT_EQ(fs::file_size(copy), size);
    }
}

// The export checks what it wrote where its parts lie, never reading the
// archive back whole: twelve documents of 10 MiB export within 64 MiB more
// than the test held, which the 120 MiB archive read back alone would pass.
TEST(EverythingExport, TheWrittenArchiveIsCheckedInPartsWithinMemoryFarBelowItsSize) {
    DataFolder folder;
    folder.seed();
    const std::uint64_t size = memory::stored_copy_limit("upload");
    ASSERT_EQ(size, 10u << 20);
#if defined(__SANITIZE_ADDRESS__)
    // Under the address sanitizer a freed block waits in its quarantine
    // (256 MiB unless set otherwise) before its memory serves again, so the
    // quarantine counts toward the budget, and the archive passes both.
    constexpr std::uint64_t quarantine = 256u << 20;
#else
    constexpr std::uint64_t quarantine = 0;
#endif
    const std::uint64_t budget = (64u << 20) + quarantine;
    // Twelve documents without the quarantine: the archive ends well past the budget.
    const std::uint64_t documents = (budget + (56u << 20)) / size;
    std::string bytes(size, '\0');
    std::uint32_t state = 11;
    for (auto& c : bytes) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
    for (std::uint64_t i = 0; i < documents; ++i) {
        const std::string id = fmt::format("00000000-0000-4000-8000-0000000c{:04}", i);
        folder.exec(fmt::format("INSERT INTO source_document (id, content_hash, origin, corpus_class, sensitivity, state, "
                                "ingested_at) VALUES ('{}', 'c{}', 'upload', 'personal', 'normal', 'ingested', "
                                "'2026-01-01T00:00:09.000Z')",
                                id, i));
        write_file(folder.paths.source_documents / id, bytes);
    }
    bytes = {};
    TempDir out;
    EXPECT_TRUE(finishes_within(120, budget, [&] {
        auto written = run_export(folder, out.path());
        return written.has_value() && written->size_bytes > budget + (48u << 20);
    }));
}

// A link planted at the part's name is not written through: the archive is
// made beside it and the link's target keeps its bytes.
TEST(EverythingExport, ALinkAtThePartsNameIsNotFollowed) {
    DataFolder folder;
    folder.seed();
    TempDir out;
    const auto date = folder.rows("SELECT strftime('%Y-%m-%d', 'now')")[0].substr(2, 10);
    write_file(out / "target", "kept");
    fs::create_symlink(out / "target", out / ("tolvar-everything-" + date + ".zip.part"));
    auto written = run_export(folder, out.path());
    ASSERT_TRUE(written.has_value()) << written.error().message();
    EXPECT_EQ(read_file(out / "target"), "kept");
    // Seven files and the one document with a copy here.
    EXPECT_EQ(names_of(written->path).size(), 8u);
    EXPECT_EQ(fs::status(written->path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// A stored copy is the data folder's own file, read through no link: one at
// the copy's name, or at the copies' folder moved elsewhere and linked back,
// ends the export in words naming the document and the link, with no archive made and
// the link and what it leads to as they were.
TEST(EverythingExport, AStoredCopyIsNotReadThroughALink) {
    struct Plant {
        const char* name;
        std::function<void(const DataFolder&, const fs::path& elsewhere)> plant;
    };
    const Plant plants[] = {
        {"a link at the copy's name to a file elsewhere",
         [](const DataFolder& folder, const fs::path& elsewhere) {
             write_file(elsewhere / "other", "text that is no copy of ours");
             fs::remove(folder.paths.source_documents / "00000000-0000-4000-8000-00000000b006");
             fs::create_symlink(elsewhere / "other", folder.paths.source_documents / "00000000-0000-4000-8000-00000000b006");
         }},
        {"the copies' folder moved elsewhere and linked back",
         [](const DataFolder& folder, const fs::path& elsewhere) {
             fs::rename(folder.paths.source_documents, elsewhere / "moved");
             fs::create_directory_symlink(elsewhere / "moved", folder.paths.source_documents);
         }},
        {"a link at the copies' folder to /dev/zero",
         [](const DataFolder& folder, const fs::path&) {
             fs::remove_all(folder.paths.source_documents);
             fs::create_symlink("/dev/zero", folder.paths.source_documents);
         }},
    };
    for (const auto& plant : plants) {
        SCOPED_TRACE(plant.name);
        DataFolder folder;
        folder.seed();
        TempDir elsewhere, out;
        plant.plant(folder, elsewhere.path());
        const auto held = names_in(elsewhere.path());
        auto refused = run_export(folder, out.path());
        ASSERT_FALSE(refused.has_value()) << "read through the link";
        EXPECT_NE(refused.error().message().find("documents/00000000-0000-4000-8000-00000000b006"), std::string::npos) << refused.error().message();
        // In words of ours, as a FIFO or a folder there is ("found a FIFO,
        // not a file"), never the system's ("Too many levels of symbolic
        // links", "Not a directory").
        EXPECT_NE(refused.error().message().find("a link, not a file"), std::string::npos) << refused.error().message();
        EXPECT_TRUE(names_in(out.path()).empty());
        EXPECT_EQ(names_in(elsewhere.path()), held);
        EXPECT_TRUE(fs::is_symlink(folder.paths.source_documents) || fs::is_symlink(folder.paths.source_documents / "00000000-0000-4000-8000-00000000b006"));
    }
}

// The folder the person chose is the one written into, whatever its name
// comes to mean meanwhile: swapped for a link to elsewhere after the first
// entry or after the last, the whole archive still lands in the folder that
// was opened, under its final name, and the link's target gets nothing, not
// even a part.
TEST(EverythingExport, ADestinationSwappedForALinkMidWayIsNotWrittenThrough) {
    DataFolder folder;
    folder.seed();
    for (const bool after_last : {false, true}) {
        SCOPED_TRACE(after_last ? "after the last entry" : "after the first entry");
        TempDir out;
        const fs::path chosen = out / "chosen", moved = out / "moved", elsewhere = out / "elsewhere";
        fs::create_directories(chosen);
        fs::create_directories(elsewhere);
        bool swapped = false;
        auto written = export_everything(
            folder.paths, chosen,
            [&](std::uint32_t done, std::uint32_t total) {
                if (swapped || (after_last ? done != total : done != 1)) return;
                fs::rename(chosen, moved);
                fs::create_directory_symlink(elsewhere, chosen);
                swapped = true;
            },
            [] { return false; });
        ASSERT_TRUE(swapped);
        ASSERT_TRUE(written.has_value()) << written.error().message();
        EXPECT_TRUE(names_in(elsewhere).empty());
        ASSERT_EQ(names_in(moved), std::vector<std::string>{written->file_name});
        EXPECT_EQ(names_of(moved / written->file_name).size(), 8u);
        EXPECT_EQ(written->size_bytes, fs::file_size(moved / written->file_name));
    }
}

TEST(EverythingExport, AFullOrReadOnlyDiskGivesItsSentenceAndLeavesNoPart) {
    DataFolder folder;
    folder.seed();
    SmallDisk disk("1m");
    ASSERT_TRUE(disk.mounted()) << disk.error();
    disk.fill();
    auto full = run_export(folder, disk.path());
    disk.free();
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error().message(),
              "storage failure: There is not enough free space in that folder. Pick another folder and try again.");
    EXPECT_TRUE(names_in(disk.path()).empty()) << "no .part is left";

    ASSERT_EQ(shell("mount -o remount,ro '" + disk.path().string() + "'").first, 0);
    auto read_only = run_export(folder, disk.path());
    ASSERT_EQ(shell("mount -o remount,rw '" + disk.path().string() + "'").first, 0);
    ASSERT_FALSE(read_only.has_value());
    EXPECT_EQ(read_only.error().message(),
              "storage failure: Tolvar cannot write to that folder. Pick another folder and try again.");
}

}  // namespace
}  // namespace tolvar::testing
