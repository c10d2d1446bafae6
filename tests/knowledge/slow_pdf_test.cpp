// A knowledge folder holding a PDF whose page takes longer to draw than a
// page is given: it is skipped as too slow with the hash of its bytes, and
// later walks and events pass those bytes over unread until they change.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>

#include "knowledge/fixture.h"
#include "knowledge/folders.h"
#include "memory/records.h"
#include "ocr/ocr.h"
#include "pdf_text/page_reader.h"
#include "support/pdf_maker.h"
#include "support/prerequisite.h"
#include "support/temp_dir.h"

namespace tolvar::knowledge {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::KnowledgeStore;

std::chrono::milliseconds since(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
}

// The system's language data is what the folder indexer draws pages with.
bool has_language_data() { return ocr::find_language_data({}).has_value(); }

// An ordinary scanned page (600 words at 300 dpi) is read, not skipped as
// too slow, on a busy computer too: its words are the folder's passages.
TEST(KnowledgeSlowPdf, AnOrdinaryScannedPageIsReadNotSkipped) {
    TOLVAR_NEEDS(has_language_data(), "Tesseract's English data (tesseract-ocr-eng)");
    KnowledgeStore s;
    testing::TempDir work;
    std::vector<std::string> lines(50, "the harbour market opens early each summer morning by the old stone bridge");
    lines[25] = "a lighthouse keeper writes letters to the harbour master every winter evening";
    const auto scan = testing::scanned_page_pdf(lines, work.path());
    ASSERT_TRUE(scan.has_value());
    s.put("scan.pdf", *scan);
    auto added = add_folder(*s.db, s.files.path().string(), true, nullptr);
    ASSERT_TRUE(added) << added.error().message();
    EXPECT_EQ(added->skipped.total, 0u);
    EXPECT_EQ(added->folder.file_count, 1u);
    EXPECT_EQ(s.count("SELECT count(*) FROM knowledge_passage WHERE text LIKE '%lighthouse keeper writes%'"), 1);
}

TEST(KnowledgeSlowPdf, IsSkippedOnceAsTooSlowAndNeverReadAgainWhileItsBytesStay) {
    TOLVAR_NEEDS(has_language_data(), "Tesseract's English data (tesseract-ocr-eng)");
    KnowledgeStore s;
    const std::string slow = testing::draw_heavy_pdf(100'000);
    s.put("a-slow.pdf", slow);
    s.put("b-report.pdf", testing::tiny_pdf("quarterly report text"));
    s.put("c-note.md", "tulips in spring");
    s.put("z-last.txt", "the last note");

    const auto t0 = Clock::now();
    auto added = add_folder(*s.db, s.files.path().string(), true, nullptr);
    const auto first = since(t0);
    ASSERT_TRUE(added) << added.error().message();
    // One page drawn past its time, and never its document's whole minute.
    EXPECT_LT(first, 3 * pdf_text::recognised_page_time + std::chrono::seconds(5));
    EXPECT_EQ(added->skipped.total, 1u);
    EXPECT_EQ(added->skipped.too_slow, 1u);
    EXPECT_EQ(added->folder.file_count, 3u);
    EXPECT_EQ(json::dump(to_json(added->folder)["skippedBy"]), R"({"notAFile":0,"tooLarge":0,"unreadable":0,"tooSlow":1,"readLater":0})");
    // The files after it in path order are read as ever.
    EXPECT_EQ(s.text("SELECT group_concat(rel_path, ' ') FROM (SELECT rel_path FROM knowledge_file ORDER BY rowid)"),
              "a-slow.pdf b-report.pdf c-note.md z-last.txt");
    const std::string sha = memory::sha256_hex(slow);
    EXPECT_EQ(s.text("SELECT reason || ' ' || sha256 FROM knowledge_skip WHERE rel_path = 'a-slow.pdf'"), "too_slow " + sha);

    // Every later door to the same bytes passes them over: the folder added
    // again, a walk after lost events, and an event for a touched file.
    const std::string id = added->folder.id;
    struct Door {
        const char* name;
        std::function<bool()> run;
    };
    const std::vector<Door> doors = {
        {"added again", [&] { return add_folder(*s.db, s.files.path().string(), true, nullptr).has_value(); }},
        {"walked again", [&] { return rewalk_folder(*s.db, id, nullptr).has_value(); }},
        {"touched", [&] {
             fs::last_write_time(s.files / "a-slow.pdf", fs::file_time_type::clock::now() + std::chrono::hours(1));
             return apply_file_event(*s.db, id, s.files / "a-slow.pdf", false, nullptr).has_value();
         }},
    };
    for (const auto& door : doors) {
        const auto t1 = Clock::now();
        ASSERT_TRUE(door.run()) << door.name;
        EXPECT_LT(since(t1), std::chrono::seconds(3)) << door.name;
        EXPECT_EQ(s.text("SELECT reason || ' ' || sha256 FROM knowledge_skip WHERE rel_path = 'a-slow.pdf'"),
                  "too_slow " + sha)
            << door.name;
        auto folder = s.db->with_conn([&](db::Connection& c) { return get_folder(c, id); });
        ASSERT_TRUE(folder);
        EXPECT_EQ(folder->skipped.too_slow, 1u) << door.name;
        EXPECT_EQ(folder->file_count, 3u) << door.name;
    }

    // Other bytes at the name are read: a text layer, and it is no longer skipped.
    s.put("a-slow.pdf", testing::tiny_pdf("fixed at last"));
    ASSERT_TRUE(apply_file_event(*s.db, id, s.files / "a-slow.pdf", false, nullptr));
    EXPECT_EQ(s.count("SELECT count(*) FROM knowledge_skip"), 0);
    EXPECT_EQ(s.count("SELECT count(*) FROM knowledge_file WHERE sha256 <> 'unreadable'"), 4);
}

// A refusal that says nothing of the bytes is not kept against them: with
// no reading model a scan is read again once one is there, while a PDF
// that is damaged is refused by its bytes; a refused file that is gone
// takes its skip with it.
TEST(KnowledgeSlowPdf, OnlyARefusalOfTheBytesIsKeptAgainstThem) {
    KnowledgeStore s;
    s.put("scan.pdf", testing::picture_pdf(std::string(64 * 64, '\xff'), 64, 64));
    s.put("damaged.pdf", "%PDF-1.4 not really");
    const char* before = std::getenv("TESSDATA_PREFIX");
    const std::optional<std::string> kept = before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("TESSDATA_PREFIX", (s.store_dir / "no-language-data").c_str(), 1);
    auto added = add_folder(*s.db, s.files.path().string(), true, nullptr);
    if (kept) ::setenv("TESSDATA_PREFIX", kept->c_str(), 1);
    else ::unsetenv("TESSDATA_PREFIX");
    ASSERT_TRUE(added) << added.error().message();
    // The scan waits for its reading model, counted as waiting to be read
    // again; the damaged file is one that could not be read.
    EXPECT_EQ(added->skipped.unreadable, 1u);
    EXPECT_EQ(added->skipped.read_later, 1u);
    EXPECT_EQ(s.text("SELECT reason || ' ' || coalesce(sha256, 'NULL') FROM knowledge_skip WHERE rel_path = 'scan.pdf'"),
              "read_later NULL");
    EXPECT_EQ(s.text("SELECT sha256 FROM knowledge_skip WHERE rel_path = 'damaged.pdf'"),
              memory::sha256_hex("%PDF-1.4 not really"));

    fs::remove(s.files / "damaged.pdf");
    ASSERT_TRUE(rewalk_folder(*s.db, added->folder.id, nullptr));
    EXPECT_EQ(s.count("SELECT count(*) FROM knowledge_skip WHERE rel_path = 'damaged.pdf'"), 0);
    EXPECT_EQ(s.count("SELECT count(*) FROM knowledge_skip WHERE rel_path = 'scan.pdf'"), 1);
}

// The same refused bytes under other names are not read into the same
// failure again: copies beside it, in a subfolder, in another folder and a
// copy an event brings each cost no reading, and every row counts them.
TEST(KnowledgeSlowPdf, CopiesOfRefusedBytesAreNotReadAgain) {
    TOLVAR_NEEDS(has_language_data(), "Tesseract's English data (tesseract-ocr-eng)");
    KnowledgeStore s;
    const std::string slow = testing::draw_heavy_pdf(100'000);
    const std::string damaged = "%PDF-1.4 not really";
    s.put("a-slow.pdf", slow);
    s.put("b-copy.pdf", slow);
    s.put("sub/c-copy.pdf", slow);
    s.put("sub/deeper/i-copy.pdf", slow);
    s.put("d-damaged.pdf", damaged);
    s.put("e-damaged-copy.pdf", damaged);
    s.put("note.md", "tulips in spring");

    const auto t0 = Clock::now();
    auto added = add_folder(*s.db, s.files.path().string(), true, nullptr);
    const auto first = since(t0);
    ASSERT_TRUE(added) << added.error().message();
    // One reading of the slow bytes, not one per name.
    EXPECT_LT(first, 3 * pdf_text::recognised_page_time + std::chrono::seconds(5));
    EXPECT_EQ(added->skipped.too_slow, 4u);
    EXPECT_EQ(added->skipped.unreadable, 2u);
    const std::string sha = memory::sha256_hex(slow);
    EXPECT_EQ(s.count("SELECT count(*) FROM knowledge_skip WHERE reason = 'too_slow' AND sha256 = '" + sha + "'"), 4);

    testing::TempDir other;
    testing::write_file(other / "f-copy.pdf", slow);
    testing::write_file(other / "g-copy.pdf", damaged);
    struct Door {
        const char* name;
        std::function<std::optional<KnowledgeFolder>()> run;
        std::uint32_t too_slow, unreadable;
    };
    const std::vector<Door> doors = {
        {"another folder",
         [&]() -> std::optional<KnowledgeFolder> {
             auto a = add_folder(*s.db, other.path().string(), true, nullptr);
             if (!a) return std::nullopt;
             return a->folder;
         },
         1, 1},
        {"a copy an event brings",
         [&]() -> std::optional<KnowledgeFolder> {
             s.put("sub/h-renamed.pdf", slow);
             if (!apply_file_event(*s.db, added->folder.id, s.files / "sub/h-renamed.pdf", false, nullptr)) return std::nullopt;
             auto f = s.db->with_conn([&](db::Connection& c) { return get_folder(c, added->folder.id); });
             if (!f) return std::nullopt;
             return *f;
         },
         5, 2},
        {"walked again",
         [&]() -> std::optional<KnowledgeFolder> {
             if (!rewalk_folder(*s.db, added->folder.id, nullptr)) return std::nullopt;
             auto f = s.db->with_conn([&](db::Connection& c) { return get_folder(c, added->folder.id); });
             if (!f) return std::nullopt;
             return *f;
         },
         5, 2},
    };
    for (const auto& door : doors) {
        const auto t1 = Clock::now();
        const auto folder = door.run();
        ASSERT_TRUE(folder) << door.name;
        EXPECT_LT(since(t1), std::chrono::seconds(3)) << door.name;
        EXPECT_EQ(folder->skipped.too_slow, door.too_slow) << door.name;
        EXPECT_EQ(folder->skipped.unreadable, door.unreadable) << door.name;
    }
    // The note is still found, and a copy that changes is read as itself.
    s.put("b-copy.pdf", testing::tiny_pdf("fixed copy text"));
    ASSERT_TRUE(apply_file_event(*s.db, added->folder.id, s.files / "b-copy.pdf", false, nullptr));
    EXPECT_EQ(s.count("SELECT count(*) FROM knowledge_skip WHERE rel_path = 'b-copy.pdf'"), 0);
    EXPECT_EQ(s.count("SELECT count(*) FROM knowledge_file WHERE sha256 <> 'unreadable' AND rel_path IN ('b-copy.pdf', 'note.md')"), 2);
}

}  // namespace
}  // namespace tolvar::knowledge
