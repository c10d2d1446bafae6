// Knowledge folders on a real encrypted store and real files: names and
// passages, the walk's counts and order, re-indexing, bad files, and the
// application of one file event.
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <functional>
#include <thread>

#include "knowledge/fixture.h"
#include "knowledge/folders.h"
#include "knowledge/model_choice.h"
#include "knowledge/static_model.h"
#include "pdf_text/page_reader.h"
#include "support/docx_maker.h"
#include "support/pdf_maker.h"
#include "support/planted.h"
#include "support/within_seconds.h"
#include "utf8.h"

namespace tolvar::knowledge {
namespace {

namespace fs = std::filesystem;
using testing::KnowledgeStore;

std::string chars(std::size_t n, char c) { return std::string(n, c); }

// A walk in a child held to seconds, which writes to the same store: the
// child draws its own row ids, else the parent's next rows would repeat the
// ids the child's copy of the generator already used.
::testing::AssertionResult walks_within(unsigned seconds, const std::function<bool()>& work) {
    return testing::finishes_within(seconds, [&] {
        sqlite3_randomness(0, nullptr);
        return work();
    });
}

}  // namespace

void PrintTo(const Skipped& s, std::ostream* out) {
    *out << "{total " << s.total << ", not a file " << s.not_a_file << ", too large " << s.too_large << ", unreadable "
         << s.unreadable << ", too slow " << s.too_slow << ", read later " << s.read_later << "}";
}

namespace {

TEST(KnowledgeFormats, NamesDecideTheFormat) {
    struct Case {
        std::string name;
        bool supported;
    };
    const Case cases[] = {{"Notes.TXT", true}, {".md", true},     {"a.Markdown", true}, {"report.PDF", true},
                          {"x.docx", true},    {"a.doc", false},  {"a.text", false},    {"README", false},
                          {"bad\xff.md", true}, {"bad\xff.doc", false}, {"dir/..", false}};
    for (const auto& c : cases) EXPECT_EQ(format_for_path(fs::path("/f") / c.name).has_value(), c.supported) << c.name;
    EXPECT_EQ(*format_for_path("a.Markdown"), memory::IngestFormat::markdown);
    EXPECT_EQ(format_limit(memory::IngestFormat::docx), 20'971'520u);
    EXPECT_EQ(format_limit(memory::IngestFormat::pdf_text_layer), 10'485'760u);
}

TEST(KnowledgeFormats, ParagraphsPackUpTo800Characters) {
    const auto p = chars(300, 'a');
    const auto three = split_paragraphs(p + "\n\n" + p + "\n\n" + p);
    ASSERT_EQ(three.size(), 2u);
    EXPECT_EQ(three[0].size(), 602u);
    EXPECT_EQ(three[1], p);
    const auto long_one = split_paragraphs(chars(1500, 'b'));
    ASSERT_EQ(long_one.size(), 1u);
    EXPECT_EQ(long_one[0].size(), 1500u);
    EXPECT_TRUE(split_paragraphs(" \n\n\t \u00a0").empty());
    // Characters, not bytes: 400 two-byte letters twice still make one passage.
    std::string e;
    for (int i = 0; i < 399; ++i) e += "\u00e9";
    EXPECT_EQ(split_paragraphs(e + "\n\n" + e).size(), 1u);
}

// A paragraph far longer than a passage (one long line, no spaces, letters
// of several bytes, a line of words) is cut into passages of at most the
// longest a passage keeps, at a space where there is one, losing no text.
TEST(KnowledgeFormats, AParagraphPastTheLongestPassageIsCut) {
    std::string words;
    while (words.size() < 5'000'000) words += "word ";
    std::string accents;
    for (int i = 0; i < 9'001; ++i) accents += "\u00e9";
    struct Case {
        const char* name;
        std::string text;
        std::size_t passages;
        bool at_spaces;
    };
    const Case cases[] = {
        {"a 5 MB line of words", words, 1'250, true},
        {"10,000 letters without a space", chars(10'000, 'z'), 3, false},
        {"9,001 two-byte letters", accents, 3, false},
        {"the longest kept whole", chars(kLongestPassageChars, 'q'), 1, false},
        {"a short note, then a long line", "short note\n\n" + chars(8'001, 'y'), 4, false},
    };
    for (const auto& c : cases) {
        const auto passages = split_paragraphs(c.text);
        EXPECT_EQ(passages.size(), c.passages) << c.name;
        auto unspaced = [](std::string_view t) {
            std::string out;
            for (char ch : t)
                if (ch != ' ' && ch != '\n') out += ch;
            return out;
        };
        std::string kept;
        for (const auto& p : passages) {
            EXPECT_LE(utf8::char_count(p), kLongestPassageChars) << c.name;
            EXPECT_TRUE(utf8::is_valid(p)) << c.name;
            if (c.at_spaces) {
                EXPECT_EQ(p.substr(p.size() - 4), "word") << c.name;
            }
            kept += p;
        }
        // Only the spaces at the cuts are trimmed away.
        EXPECT_TRUE(unspaced(kept) == unspaced(c.text)) << c.name;
    }
}

// A read refused for a reason outside the file's bytes is counted as
// waiting to be read again, whichever reason it was; a refusal of the bytes
// stays unreadable, and a read past its time too slow.
TEST(KnowledgeFolders, AReadEndedOutsideItsBytesIsCountedAsWaitingNotUnreadable) {
    const auto failed = [](std::string detail) { return CoreError(errors::DocumentReadFailed{std::move(detail)}); };
    const struct {
        const char* name;
        CoreError error;
        FileSkip counted;
    } cases[] = {
        {"too busy", failed(std::string("That PDF could not be read: ") + pdf_text::too_busy_detail), FileSkip::read_later},
        {"reader stopped", failed(pdf_text::reader_stopped_detail), FileSkip::read_later},
        {"reader missing", failed(pdf_text::reader_missing_detail), FileSkip::read_later},
        {"no reading model", CoreError(errors::OcrModelMissing{}), FileSkip::read_later},
        {"stopped", CoreError(errors::Cancelled{}), FileSkip::read_later},
        {"the document's clock", failed(pdf_text::out_of_time_text(false)), FileSkip::too_slow},
        {"a page past its time", failed("it took too long to read, so it was not read"), FileSkip::too_slow},
        {"damaged", failed("the file is damaged or not a PDF"), FileSkip::unreadable},
        {"locked", failed("it is protected by a password"), FileSkip::unreadable},
    };
    for (const auto& c : cases) EXPECT_EQ(skip_of_read(c.error), c.counted) << c.name;
}

TEST(KnowledgeFolders, AddingIndexesAndCountsWhatItSkips) {
    KnowledgeStore s;
    s.put("Notes.TXT", "apples and pears");
    s.put("a.Markdown", "# Plan\n\nthe garden plan");
    s.put("report.PDF", testing::tiny_pdf("quarterly report text"));
    // A 12 MiB Word file is under its 20 MiB limit; a 12 MiB PDF is over its 10.
    testing::ZipEntry pad{"word/media/pad.bin", std::string(12 * 1024 * 1024, 'z'), 0};
    const auto docx = testing::make_zip(
        {{"[Content_Types].xml", "<Types/>"},
         {"word/document.xml", testing::document_xml("<w:p><w:r><w:t>word file words</w:t></w:r></w:p>")},
         pad});
    s.put("x.docx", docx);
    s.put("big.pdf", "%PDF-1.4\n" + std::string(12 * 1024 * 1024, ' '));
    s.put("a.doc", "old word");
    s.put("README", "read me");
    s.put("empty.pdf", "%PDF-1.4 not really");
    fs::create_symlink("/etc/hostname", s.files / "link.txt");

    auto added = add_folder(*s.db, s.files.path().string(), true, nullptr);
    ASSERT_TRUE(added) << added.error().message();
    // Skipped: big.pdf (size), a.doc, README (names), empty.pdf (unreadable); the link is not counted.
    EXPECT_EQ(added->skipped, (Skipped{4, 0, 1, 1}));
    EXPECT_EQ(added->folder.skipped, added->skipped) << "the row holds what the walk counted";
    EXPECT_EQ(added->folder.file_count, 4u);
    EXPECT_EQ(added->folder.name, s.files.path().filename().string());
    EXPECT_TRUE(added->folder.watching);
    EXPECT_EQ(s.text("SELECT sha256 FROM knowledge_file WHERE rel_path = 'empty.pdf'"), "unreadable");
    EXPECT_EQ(s.count("SELECT count(*) FROM knowledge_file WHERE rel_path IN ('big.pdf', 'link.txt', 'a.doc')"), 0);
    EXPECT_EQ(s.text("SELECT p.text FROM knowledge_passage p JOIN knowledge_file f ON f.id = p.file_id WHERE "
                     "f.rel_path = 'x.docx'"),
              "word file words");
    // Passages hold the built-in model's vectors under "fast", or zeros without it.
    EXPECT_EQ(s.count("SELECT count(*) FROM knowledge_passage WHERE model_id <> 'fast' OR length(vector) <> 1024 OR "
                      "context_prefix IS NOT NULL"),
              0);
    EXPECT_EQ(s.count("SELECT count(*) FROM knowledge_passage WHERE vector = zeroblob(1024)"),
              fast_ready() ? 0 : s.count("SELECT count(*) FROM knowledge_passage"));

    // Adding it again keeps the row and its id, and revives a gone folder.
    ASSERT_TRUE(s.db->with_conn([&](db::Connection& c) { return mark_gone(c, added->folder.id); }));
    auto again = add_folder(*s.db, s.files.path().string() + "/", false, nullptr);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->folder.id, added->folder.id);
    EXPECT_FALSE(again->folder.gone);
    EXPECT_FALSE(again->folder.watching);
    EXPECT_EQ(s.count("SELECT count(*) FROM knowledge_folder"), 1);
}

// A name that is not UTF-8 is still a note: read by its ending, kept under a
// name that shows each stray byte, and two such names stay two rows, at the
// walk and at a file's own event alike.
TEST(KnowledgeFolders, NamesThatAreNotUtf8AreReadAndStayApart) {
    KnowledgeStore s;
    s.put("a\xff.md", "first apples");
    s.put("a\xfe.md", "second pears");
    s.put("a\xef\xbf\xbd.md", "third plums");  // a real replacement character
    s.put("sub\xc3/b.txt", "fourth figs");    // a folder's name cut inside a character
    s.put("c\xff.doc", "old word");
    s.put("c\xfe.doc", "old word too");
    auto added = add_folder(*s.db, s.files.path().string(), true, nullptr);
    ASSERT_TRUE(added) << added.error().message();
    EXPECT_EQ(added->folder.file_count, 4u);
    EXPECT_EQ(added->skipped.total, 2u) << "two names of a kind not read, counted as two";
    EXPECT_EQ(s.text("SELECT group_concat(rel_path, '|') FROM (SELECT rel_path FROM knowledge_file ORDER BY 1)"),
              "a\\xFE.md|a\\xFF.md|a\xef\xbf\xbd.md|sub\\xC3/b.txt");
    EXPECT_EQ(s.text("SELECT p.text FROM knowledge_passage p JOIN knowledge_file f ON f.id = p.file_id WHERE "
                     "f.rel_path = 'a\\xFF.md'"),
              "first apples");
    EXPECT_EQ(s.count("SELECT count(*) FROM knowledge_skip WHERE rel_path IN ('c\\xFF.doc', 'c\\xFE.doc')"), 2);

    // One of the two gone: its event takes its own row only.
    fs::remove(s.files / "a\xff.md");
    ASSERT_TRUE(apply_file_event(*s.db, added->folder.id, s.files / "a\xff.md", true, nullptr));
    EXPECT_EQ(s.count("SELECT count(*) FROM knowledge_file WHERE rel_path = 'a\\xFF.md'"), 0);
    EXPECT_EQ(s.count("SELECT count(*) FROM knowledge_file WHERE rel_path = 'a\\xFE.md'"), 1);
}

// A file's bytes are looked up among the refused ones on every read: by the
// index, never by reading the whole table.
TEST(KnowledgeFolders, RefusedBytesAreLookedUpByTheirIndex) {
    KnowledgeStore s;
    std::string details;
    ASSERT_TRUE(s.db->with_conn([&](db::Connection& c) -> Result<> {
        TRY(c.for_each("EXPLAIN QUERY PLAN SELECT reason FROM knowledge_skip WHERE sha256 = ?1 LIMIT 1",
                       [&](const db::Statement& row) { details += row.text(3) + "\n"; }, "x"));
        return {};
    }));
    EXPECT_NE(details.find("USING INDEX knowledge_skip_by_bytes"), std::string::npos) << details;
}

TEST(KnowledgeFolders, AFolderThatIsNoFolderWritesNothing) {
    KnowledgeStore s;
    const auto file = s.put("a.txt", "x");
    // A name a NUL byte cuts short names a folder nobody picked.
    const std::string cut = s.files.path().string() + std::string("\0/elsewhere", 11);
    for (const auto& path : {file.string(), (s.files / "missing").string(), std::string(), cut}) {
        auto added = add_folder(*s.db, path, true, nullptr);
        ASSERT_FALSE(added);
        EXPECT_EQ(added.error().message(), "storage failure: " + std::string(kCannotAddText));
    }
    // Links that lead round in a loop are said as that, not as a folder
    // elsewhere, at the name or on its way.
    fs::create_symlink(s.files / "loop-b", s.files / "loop-a");
    fs::create_symlink(s.files / "loop-a", s.files / "loop-b");
    for (const auto& path : {s.files / "loop-a", s.files / "loop-a" / "deeper"}) {
        auto looped = add_folder(*s.db, path.string(), true, nullptr);
        ASSERT_FALSE(looped) << path;
        EXPECT_EQ(looped.error().message(), "storage failure: " + std::string(kLinkLoopText)) << path;
    }
    EXPECT_EQ(s.count("SELECT count(*) FROM knowledge_folder"), 0);
}

TEST(KnowledgeFolders, AWalkIndexesTheFirst500FilesInPathOrder) {
    KnowledgeStore s;
    for (int i = 0; i < 600; ++i) s.put(fmt::format("d{}/f{:03}.md", i % 3, i), fmt::format("note {}", i));
    auto added = add_folder(*s.db, s.files.path().string(), false, nullptr);
    ASSERT_TRUE(added);
    EXPECT_EQ(added->skipped, (Skipped{100, 0, 0, 0})) << "past the bound: not read, for no reason of their own";
    EXPECT_EQ(added->folder.file_count, 500u);
    // Path order: all of d0, all of d1, then the first 100 of d2.
    EXPECT_EQ(s.count("SELECT count(*) FROM knowledge_file WHERE rel_path LIKE 'd2/%'"), 100);
    EXPECT_EQ(s.text("SELECT max(rel_path) FROM knowledge_file"), "d2/f299.md");
}

TEST(KnowledgeFolders, UnchangedFilesKeepTheirRowsAChangedByteMakesNewOnes) {
    KnowledgeStore s;
    const auto file = s.put("n.md", "alpha beta");
    auto added = add_folder(*s.db, s.files.path().string(), true, nullptr);
    ASSERT_TRUE(added);
    const auto id = s.text("SELECT id FROM knowledge_file");
    const auto passage = s.text("SELECT id FROM knowledge_passage");
    ASSERT_TRUE(s.db->with_conn([](db::Connection& c) -> Result<> {
        TRY(c.execute("UPDATE knowledge_file SET mtime_ms = 1"));
        return {};
    }));
    ASSERT_TRUE(index_folder(*s.db, added->folder.id, added->folder.path, nullptr));
    EXPECT_EQ(s.text("SELECT id FROM knowledge_file"), id);
    EXPECT_EQ(s.text("SELECT id FROM knowledge_passage"), passage);
    EXPECT_NE(s.text("SELECT mtime_ms FROM knowledge_file"), "1");

    testing::write_file(file, "alpha bets");
    ASSERT_TRUE(index_folder(*s.db, added->folder.id, added->folder.path, nullptr));
    EXPECT_NE(s.text("SELECT id FROM knowledge_file"), id);
    EXPECT_EQ(s.text("SELECT text FROM knowledge_passage"), "alpha bets");
    EXPECT_EQ(s.count("SELECT count(*) FROM knowledge_passage"), 1);
}

// A folder added again (not watched, so no event told of it) after one of
// its files left: deleted, or a FIFO, a folder or a link put at its name.
// The file's passages no longer answer; the files still there keep theirs.
TEST(KnowledgeFolders, AddingAFolderAgainDropsTheFilesNoLongerThere) {
    const std::vector<std::pair<std::string, std::function<void(const std::filesystem::path&)>>> ways = {
        {"deleted", [](const std::filesystem::path& p) { std::filesystem::remove(p); }},
        {"a FIFO put there",
         [](const std::filesystem::path& p) {
             std::filesystem::remove(p);
             testing::plant_fifo(p);
         }},
        {"a folder put there",
         [](const std::filesystem::path& p) {
             std::filesystem::remove(p);
             testing::plant_folder(p);
         }},
        {"a link put there",
         [](const std::filesystem::path& p) {
             std::filesystem::remove(p);
             testing::plant_device_link(p);
         }},
    };
    for (const auto& [way, leave] : ways) {
        KnowledgeStore s;
        const auto gone = s.put("gone.md", "marigolds in the north bed");
        s.put("kept.md", "turnips in the cellar");
        for (const bool watching : {false, false}) ASSERT_TRUE(add_folder(*s.db, s.files.path().string(), watching, nullptr));
        ASSERT_EQ(s.count("SELECT count(*) FROM knowledge_file"), 2) << way;
        leave(gone);
        auto again = add_folder(*s.db, s.files.path().string(), false, nullptr);
        ASSERT_TRUE(again) << way;
        EXPECT_EQ(again->folder.file_count, 1u) << way;
        EXPECT_EQ(s.count("SELECT count(*) FROM knowledge_passage WHERE text LIKE '%marigolds%'"), 0) << way;
        EXPECT_EQ(s.count("SELECT count(*) FROM knowledge_passage WHERE text LIKE '%turnips%'"), 1) << way;
    }
}

TEST(KnowledgeFolders, FifosSocketsAndDevicesAreSkippedWithoutBlocking) {
    KnowledgeStore s;
    s.put("real.md", "a real note");
    testing::plant_fifo(s.files / "notes.md");
    testing::plant_socket(s.files / "s.md");
    s.put("ten.txt", "0123456789");
    // A FIFO with nobody writing would stall a blocking open for ever: the
    // walk runs in a child held to seconds, which answers what it found.
    EXPECT_TRUE(testing::finishes_within(10, [&] {
        auto added = add_folder(*s.db, s.files.path().string(), false, nullptr);
        return added && added->skipped == Skipped{2, 2, 0, 0} && added->folder.file_count == 2u;
    })) << "the walk skips the FIFO and the socket as not files, and takes the two files";
    EXPECT_TRUE(testing::finishes_within(5, [&] {
        return !read_regular_file("/dev/zero", 100) && !read_regular_file(s.files / "ten.txt", 9) &&
               read_regular_file(s.files / "ten.txt", 10) && !read_regular_file(s.files / "notes.md", 100);
    })) << "a device, a file past the bound and a FIFO are refused; a file at the bound is read";
}

// A folder inside the chosen one, swapped for a link to a folder outside it
// while the walk is held halfway, is not read through: the files the walk
// listed under it are read from the chosen folder or not at all.
TEST(KnowledgeFolders, ASubfolderSwappedForALinkMidWalkIndexesNothingOutside) {
    KnowledgeStore s;
    for (int i = 0; i < 450; ++i) s.put(fmt::format("a{:03}.md", i), fmt::format("note {}", i));
    s.put("zz/secret.md", "the folder's own words");
    testing::TempDir outside, gate;
    testing::write_file(outside / "secret.md", "the outside passage nobody chose");
    ::setenv("TOLVAR_GATE_AT", "knowledge::index_folder::halfway", 1);
    ::setenv("TOLVAR_GATE_DIR", gate.path().c_str(), 1);
    std::thread swapper([&] {
        if (!testing::eventually([&] { return fs::exists(gate / fmt::format("entered-{}", ::getpid())); })) return;
        fs::rename(s.files / "zz", s.files / "zz-moved");
        fs::create_directory_symlink(outside.path(), s.files / "zz");
        testing::write_file(gate / "go", "");
    });
    auto added = add_folder(*s.db, s.files.path().string(), false, nullptr);
    swapper.join();
    ::unsetenv("TOLVAR_GATE_AT");
    ::unsetenv("TOLVAR_GATE_DIR");
    ASSERT_TRUE(added) << added.error().message();
    ASSERT_TRUE(fs::is_symlink(s.files / "zz")) << "the walk was never held halfway";
    EXPECT_EQ(s.count("SELECT count(*) FROM knowledge_passage WHERE text LIKE '%outside passage%'"), 0);
    EXPECT_EQ(s.count("SELECT count(*) FROM knowledge_file WHERE rel_path LIKE 'zz/%' AND sha256 <> 'unreadable'"), 0);
    // The list says what now stands at the name, a link, as it says a link
    // the walk met: not a file of this folder, never a file the system refused.
    EXPECT_EQ(s.count("SELECT count(*) FROM knowledge_skip WHERE rel_path = 'zz/secret.md' AND reason = 'not_a_file'"), 1);
    EXPECT_EQ(added->folder.file_count, 450u);
}

// What a walk left out is kept with the folder by name and why, so the list
// says what the add said, a whole walk again (the watcher's) says it anew,
// and a single changed name corrects its own count.
TEST(KnowledgeFolders, TheListSaysWhatTheWalkSkippedAndWhy) {
    KnowledgeStore s;
    s.put("real.md", "a real note");
    testing::plant_fifo(s.files / "pipe.md");
    testing::plant_fifo(s.files / "pipe");  // no name the walk reads: still not a file
    testing::plant_device_link(s.files / "zero.txt");            // links are neither followed nor counted
    s.put("deep/big.txt", "");
    fs::resize_file(s.files / "deep" / "big.txt", (10u << 20) + 1);
    s.put("broken.docx", "not a zip at all");
    s.put("README", "read me");
    const Skipped want{5, 2, 1, 1};
    EXPECT_TRUE(walks_within(10, [&] {
        auto added = add_folder(*s.db, s.files.path().string(), true, nullptr);
        return added && added->skipped == want;
    }));
    // Added again: unchanged files are kept, and the counts are the same.
    auto added = add_folder(*s.db, s.files.path().string(), true, nullptr);
    ASSERT_TRUE(added) << added.error().message();
    EXPECT_EQ(added->skipped, want);
    EXPECT_EQ(added->folder.file_count, 1u);
    const auto listed = [&] {
        auto all = s.db->with_conn([](db::Connection& c) { return list_folders(c); });
        EXPECT_TRUE(all && all->size() == 1u);
        return all && !all->empty() ? (*all)[0] : KnowledgeFolder{};
    };
    EXPECT_EQ(listed().skipped, want);
    EXPECT_EQ(json::dump(to_json(listed())["skippedBy"]), R"({"notAFile":2,"tooLarge":1,"unreadable":1,"tooSlow":0,"readLater":0})");
    EXPECT_EQ(to_json(listed())["skipped"], 5);

    // A FIFO where a read file was; a file where a FIFO was.
    fs::remove(s.files / "real.md");
    testing::plant_fifo(s.files / "real.md");
    fs::remove(s.files / "pipe.md");
    s.put("pipe.md", "now a note");
    EXPECT_TRUE(walks_within(10, [&] { return rewalk_folder(*s.db, added->folder.id, nullptr).has_value(); }));
    const auto rewalked = rewalk_folder(*s.db, added->folder.id, nullptr);
    ASSERT_TRUE(rewalked) << rewalked.error().message();
    EXPECT_EQ(listed().skipped, want);
    EXPECT_EQ(listed().file_count, 1u);
    EXPECT_EQ(s.text("SELECT rel_path FROM knowledge_file WHERE sha256 <> 'unreadable'"), "pipe.md");
    fs::remove(s.files / "pipe");
    ASSERT_TRUE(rewalk_folder(*s.db, added->folder.id, nullptr));
    EXPECT_EQ(listed().skipped, (Skipped{4, 1, 1, 1}));

    // One changed name at a time, as the watcher hands them over: each event
    // corrects that name's own count, and an event twice counts it once.
    const std::string id = added->folder.id;
    const auto event = [&](const std::string& rel, bool deleted = false) {
        return walks_within(10, [&] { return apply_file_event(*s.db, id, s.files / rel, deleted, nullptr).has_value(); });
    };
    testing::plant_fifo(s.files / "deep" / "late.txt");
    EXPECT_TRUE(event("deep/late.txt"));
    EXPECT_TRUE(event("deep/late.txt"));
    EXPECT_EQ(listed().skipped, (Skipped{5, 2, 1, 1})) << "a FIFO that arrived later";
    // A read file turned into a FIFO: skipped, and its old text is no longer searched.
    EXPECT_EQ(s.count("SELECT count(*) FROM knowledge_file WHERE rel_path = 'pipe.md'"), 1);
    fs::remove(s.files / "pipe.md");
    testing::plant_fifo(s.files / "pipe.md");
    EXPECT_TRUE(event("pipe.md"));
    EXPECT_EQ(s.count("SELECT count(*) FROM knowledge_file WHERE rel_path = 'pipe.md'"), 0);
    EXPECT_EQ(listed().skipped, (Skipped{6, 3, 1, 1}));
    EXPECT_EQ(listed().file_count, 0u);
    // Shrunk back to size, it is read and no longer skipped; gone, it is not counted.
    s.put("deep/big.txt", "small now");
    EXPECT_TRUE(event("deep/big.txt"));
    fs::remove(s.files / "deep" / "late.txt");
    EXPECT_TRUE(event("deep/late.txt", true));
    EXPECT_EQ(listed().skipped, (Skipped{4, 2, 0, 1}));
    EXPECT_EQ(listed().file_count, 1u);
    // A folder that replaced a FIFO is walked, and its own FIFO counted.
    fs::remove(s.files / "real.md");
    fs::create_directory(s.files / "real.md");
    testing::plant_fifo(s.files / "real.md" / "inner.txt");
    s.put("real.md/note.txt", "inside");
    EXPECT_TRUE(event("real.md"));
    EXPECT_EQ(listed().skipped, (Skipped{4, 2, 0, 1}));
    EXPECT_EQ(s.count("SELECT count(*) FROM knowledge_skip WHERE rel_path = 'real.md/inner.txt' AND reason = 'not_a_file'"), 1);
    EXPECT_EQ(listed().file_count, 2u);
}

TEST(KnowledgeFolders, SetWatchStoresWatchingOnlyWhenAllowed) {
    KnowledgeStore s;
    auto added = add_folder(*s.db, s.files.path().string(), false, nullptr);
    ASSERT_TRUE(added);
    auto run = [&](bool want, bool allowed) {
        return s.db->with_conn([&](db::Connection& c) { return set_watch(c, added->folder.id, want, allowed); });
    };
    EXPECT_FALSE(run(true, false)->watching);
    EXPECT_TRUE(run(true, true)->watching);
    auto unknown = s.db->with_conn([](db::Connection& c) { return set_watch(c, "nope", true, true); });
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "storage failure: that folder is not in the list");
}

TEST(KnowledgeFolders, ARenamedAwayFolderIsListedGone) {
    KnowledgeStore s;
    testing::TempDir other;
    const auto inner = other / "notes";
    fs::create_directories(inner);
    testing::write_file(inner / "a.md", "x");
    ASSERT_TRUE(add_folder(*s.db, inner.string(), true, nullptr));
    fs::rename(inner, other / "renamed");
    auto listed = s.db->with_conn([](db::Connection& c) { return list_folders(c); });
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_TRUE((*listed)[0].gone);
    EXPECT_FALSE((*listed)[0].watching);
    EXPECT_EQ((*listed)[0].skipped, Skipped{});
}

TEST(KnowledgeEvents, EventsApplyOnlyInsideAWatchedFolder) {
    KnowledgeStore s;
    testing::TempDir outside;
    testing::write_file(outside / "secret.md", "outside words");
    s.put("keep.md", "kept");
    auto added = add_folder(*s.db, s.files.path().string(), true, nullptr);
    ASSERT_TRUE(added);
    const auto id = added->folder.id;
    auto event = [&](const fs::path& path, bool deleted) {
        auto r = apply_file_event(*s.db, id, path, deleted, nullptr);
        EXPECT_TRUE(r) << (r ? "" : r.error().message());
    };
    // A new file, then its deletion.
    const auto fresh = s.put("sub/new.md", "fresh words");
    event(fresh, false);
    EXPECT_EQ(s.count("SELECT count(*) FROM knowledge_file WHERE rel_path = 'sub/new.md'"), 1);
    fs::remove(fresh);
    event(fresh, true);
    EXPECT_EQ(s.count("SELECT count(*) FROM knowledge_file WHERE rel_path = 'sub/new.md'"), 0);

    // Paths that lead out of the folder: a link, "..", another folder.
    fs::create_symlink(outside / "secret.md", s.files / "link.md");
    event(s.files / "link.md", false);
    event(s.files / ".." / outside.path().filename() / "secret.md", false);
    event(outside / "secret.md", false);
    EXPECT_EQ(s.count("SELECT count(*) FROM knowledge_passage WHERE text = 'outside words'"), 0);
    EXPECT_EQ(s.count("SELECT count(*) FROM knowledge_file"), 1);

    // A subfolder moved out takes its rows; moved back, it is walked again.
    s.put("sub/a.md", "first");
    s.put("sub/deep/b.md", "second");
    event(s.files / "sub", false);
    EXPECT_EQ(s.count("SELECT count(*) FROM knowledge_file WHERE rel_path LIKE 'sub/%'"), 2);
    fs::rename(s.files / "sub", outside / "sub");
    event(s.files / "sub", false);
    EXPECT_EQ(s.count("SELECT count(*) FROM knowledge_file WHERE rel_path LIKE 'sub/%'"), 0);
    fs::rename(outside / "sub", s.files / "sub");
    event(s.files / "sub", false);
    EXPECT_EQ(s.count("SELECT count(*) FROM knowledge_file WHERE rel_path LIKE 'sub/%'"), 2);
    // "sub2" is no part of "sub".
    s.put("sub2/c.md", "third");
    event(s.files / "sub2" / "c.md", false);
    fs::remove_all(s.files / "sub");
    event(s.files / "sub", true);
    EXPECT_EQ(s.text("SELECT group_concat(rel_path, ',') FROM (SELECT rel_path FROM knowledge_file ORDER BY 1)"),
              "keep.md,sub2/c.md");

    // Not watching: nothing changes.
    ASSERT_TRUE(s.db->with_conn([&](db::Connection& c) { return set_watch(c, id, false, true); }));
    fs::remove(s.files / "keep.md");
    event(s.files / "keep.md", true);
    EXPECT_EQ(s.count("SELECT count(*) FROM knowledge_file WHERE rel_path = 'keep.md'"), 1);
}

TEST(KnowledgeEvents, AWalkAfterLostEventsMatchesTheDisk) {
    KnowledgeStore s;
    s.put("keep.md", "kept");
    s.put("old/gone.md", "soon gone");
    auto added = add_folder(*s.db, s.files.path().string(), true, nullptr);
    ASSERT_TRUE(added);
    fs::remove_all(s.files / "old");
    s.put("keep.md", "kept, changed");
    s.put("new/fresh.md", "fresh");
    ASSERT_TRUE(rewalk_folder(*s.db, added->folder.id, nullptr));
    EXPECT_EQ(s.text("SELECT group_concat(rel_path, ',') FROM (SELECT rel_path FROM knowledge_file ORDER BY 1)"),
              "keep.md,new/fresh.md");
    EXPECT_EQ(s.text("SELECT p.text FROM knowledge_passage p JOIN knowledge_file f ON f.id = p.file_id WHERE "
                     "f.rel_path = 'keep.md'"),
              "kept, changed");
}

TEST(KnowledgeModel, TheChoiceIsCheckedStoredAndPassagesFallBack) {
    KnowledgeStore s;
    s.put("notes/plan.md", "first part\n\n" + chars(900, 'x'));
    ASSERT_TRUE(add_folder(*s.db, s.files.path().string(), false, nullptr));
    auto active = [&] { return *s.db->with_conn([](db::Connection& c) { return active_model_id(c); }); };
    EXPECT_EQ(active(), "fast");
    for (const auto* bad : {"Nomic-embed-text-v1.5", "nomic-embed-text", "Fast", ""}) {
        auto set = set_embedding_model(*s.db, bad, nullptr);
        ASSERT_FALSE(set);
        EXPECT_EQ(set.error().message(), "storage failure: that search model is not available");
    }
    EXPECT_EQ(s.count("SELECT count(*) FROM knowledge_embed_choice"), 0);
    // No engine: the choice is stored and every passage stays "fast".
    ASSERT_TRUE(set_embedding_model(*s.db, kLargerModelId, nullptr));
    EXPECT_EQ(active(), "nomic-embed-text-v1.5");
    EXPECT_EQ(s.count("SELECT count(*) FROM knowledge_passage WHERE model_id = 'fast'"), 2);

    auto pending = [&] { return *s.db->with_conn([](db::Connection& c) { return context_pending(c); }); };
    EXPECT_TRUE(pending());
    EXPECT_EQ(*s.db->with_conn([](db::Connection& c) { return run_contextual_job(c); }), 2u);
    EXPECT_EQ(s.text("SELECT context_prefix FROM knowledge_passage WHERE ordinal = 0"), "plan.md\n\nfirst part");
    EXPECT_EQ(*s.db->with_conn([](db::Connection& c) { return run_contextual_job(c); }), 0u);
    EXPECT_FALSE(pending());
}

}  // namespace
}  // namespace tolvar::knowledge
