// Picked files: the size limits by format (measured before reading), the
// model-file header check, safe names, private scratch folders and the
// refused content URIs, all against real files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "content_uri/picked.h"
#include "support/migrated_store.h"
#include "support/temp_dir.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;
using memory::IngestFormat;
using memory::IngestRequest;

// A sparse file of the given size: reading it costs nothing but its bytes.
fs::path sized_file(const fs::path& path, std::uintmax_t size) {
    { std::ofstream(path, std::ios::binary) << ""; }
    // The file must exist before it can be resized, hence the stream above, which is closed by
    // then. The added range reads as zero bytes.
    fs::resize_file(path, size);
    return path;
}

// Gives the text of a read failure. For another kind of error it returns that kind instead, so a
// failed comparison tells what really came back.
std::string detail(const CoreError& e) {
    const auto* failed = e.as<errors::DocumentReadFailed>();
    return failed ? failed->detail : "not a read failure: " + std::string(e.kind());
}

TEST(PickDocument, RefusalsComeBeforeAnythingIsRead) {
    TempDir dir;
    // One request serves all the refusals, so the check at the end that its bytes are still empty
    // covers each of them.
    IngestRequest r;
    EXPECT_EQ(detail(content_uri::pick_document(r, " \t\n").error()), "no file was chosen");
    EXPECT_EQ(detail(content_uri::pick_document(r, "content://media/1").error()),
              "content URIs are only supported on Android");
    EXPECT_EQ(detail(content_uri::pick_document(r, (dir / "missing.txt").string()).error()),
              "no file");
    // Two links that name each other: following them never reaches a file, and the system reports
    // a loop instead of a missing file.
    fs::create_symlink("loop-b.txt", dir / "loop-a.txt");
    fs::create_symlink("loop-a.txt", dir / "loop-b.txt");
    write_file(dir / "plain.txt", "x");
    EXPECT_EQ(detail(content_uri::pick_document(r, (dir / "loop-a.txt").string()).error()),
              "a link that leads round in a loop, to no file");
    EXPECT_EQ(detail(content_uri::pick_document(r, (dir / "plain.txt" / "notes.txt").string()).error()),
              "no file: a part of its path is a file, not a folder");
    // The name's ending decides here, and the message quotes the file's name without its folder.
    write_file(dir / "notes.zip", "PK");
    EXPECT_EQ(detail(content_uri::pick_document(r, (dir / "notes.zip").string()).error()),
              "Tolvar does not read \"notes.zip\". Supported formats: .txt, .md, .pdf, .docx, and audio recordings.");

    // Too large for any format: refused by its size alone. The file cannot be
    // opened, so a refusal after reading would have been a read failure.
    auto big = sized_file(dir / "talk.mp3", 30 * 1024 * 1024);
    ::chmod(big.c_str(), 0);
    auto refused = content_uri::pick_document(r, big.string());
    ASSERT_FALSE(refused);
    const auto* large = refused.error().as<errors::DocumentTooLarge>();
    ASSERT_NE(large, nullptr) << refused.error().kind();
    // The largest limit is 25 MiB, 25 * 1024 * 1024 = 26214400 bytes, and the file has 30 MiB,
    // 31457280. The error carries both figures.
    EXPECT_EQ(large->max_bytes, 26'214'400u);
    EXPECT_EQ(large->actual_bytes, 30u * 1024 * 1024);
    EXPECT_TRUE(r.file_bytes.empty());
}

TEST(PickDocument, EachFormatHasItsOwnLimit) {
    TempDir dir;
    constexpr std::uintmax_t fifteen = 15 * 1024 * 1024;
    struct Case {
        const char* name;
        std::uintmax_t size;
        // The limit expected in the refusal, or nothing when the file must be accepted.
        std::optional<std::uint64_t> refused_at;
        IngestFormat format;
    };
    // At 15 MiB a .docx passes while a .pdf is refused at 10 MiB, 10485760 bytes. The two text
    // files show that a limit is inclusive: exactly 10485760 passes and one byte more does not.
    // The recording sits exactly on its 25 MiB.
    for (const Case& c : {Case{"report.docx", fifteen, std::nullopt, IngestFormat::docx},
                          Case{"report.pdf", fifteen, 10'485'760, IngestFormat::pdf_text_layer},
                          Case{"NOTES.TXT", 10'485'760, std::nullopt, IngestFormat::plain_text},
                          Case{"NOTES.TXT", 10'485'761, 10'485'760, IngestFormat::plain_text},
                          Case{"memo.m4a", 26'214'400, std::nullopt, IngestFormat::audio}}) {
        auto path = sized_file(dir / c.name, c.size);
        IngestRequest r;
        // Blanks and a line break around the path are trimmed before the file is looked up.
        auto picked = content_uri::pick_document(r, "  " + path.string() + "\n");
        if (c.refused_at) {
            ASSERT_FALSE(picked) << c.name;
            const auto* large = picked.error().as<errors::DocumentTooLarge>();
            ASSERT_NE(large, nullptr) << c.name;
            EXPECT_EQ(large->max_bytes, *c.refused_at) << c.name;
            EXPECT_EQ(large->actual_bytes, c.size) << c.name;
        } else {
            ASSERT_TRUE(picked) << c.name << ": " << picked.error().kind();
            // The file holds nothing but zero bytes and is still accepted: picking judges name and
            // size and loads the bytes, without parsing them as a document.
            EXPECT_EQ(r.file_bytes.size(), c.size) << c.name;
            EXPECT_EQ(r.format, c.format) << c.name;
        }
        // Two cases share the name NOTES.TXT, so each starts without the file of the one before.
        fs::remove(path);
    }
}

TEST(PickDocument, FillsTheRequestAndKeepsAnOriginOfItsOwn) {
    TempDir dir;
    write_file(dir / "Plan.md", "# plan\n");
    // An empty origin, or the bare word document: with nothing after it, is completed with the
    // file's name; any other origin given by the caller stays as it is.
    for (auto [given, expected] : std::initializer_list<std::pair<const char*, const char*>>{
             {"", "document:Plan.md"},
             {" document: ", "document:Plan.md"},
             {"clipboard", "clipboard"}}) {
        IngestRequest r;
        // Bytes left from before must be replaced, not added to: the check below expects the
        // file's content alone.
        r.file_bytes = {1, 2, 3};
        r.origin = given;
        ASSERT_TRUE(content_uri::pick_document(r, (dir / "Plan.md").string()));
        EXPECT_EQ(std::string(r.file_bytes.begin(), r.file_bytes.end()), "# plan\n");
        EXPECT_EQ(r.format, IngestFormat::markdown);
        EXPECT_EQ(r.origin, expected) << given;
    }
}

TEST(GuessFormat, ByTheNamesEndingWithAsciiCaseIgnored) {
    using F = std::optional<IngestFormat>;
    // Only the last ending counts, so backup.tar.gz is judged by .gz and has no format. A name
    // that is all ending, such as .md, still has one. Blanks around the name are ignored, and .doc
    // is not taken for .docx.
    for (auto [name, format] : std::initializer_list<std::pair<const char*, F>>{
             {"  Scan.PDF  ", IngestFormat::pdf_text_layer},
             {"read.MarkDown", IngestFormat::markdown},
             {".md", IngestFormat::markdown},
             {"SONG.FLAC", IngestFormat::audio},
             {"a.webm", IngestFormat::audio},
             {"backup.tar.gz", std::nullopt},
             {"letter.doc", std::nullopt},
             {"README", std::nullopt},
             {"", std::nullopt},
             {"   ", std::nullopt}})
        EXPECT_EQ(memory::guess_document_format_from_name(name), format) << name;
}

TEST(CheckGguf, TheHeaderDecides) {
    TempDir dir;
    write_file(dir / "empty.gguf", "");
    write_file(dir / "short.gguf", "GGU");
    write_file(dir / "other.gguf", "GGML and more");
    // The length is given because the text contains zero bytes; without it the string would end
    // after the fifth byte.
    write_file(dir / "model.gguf", std::string("GGUF\x03\x00\x00\x00", 8));
    // Folds both outcomes into one string, so each line below compares a file with a single
    // expected text.
    auto text = [&](const char* name) {
        auto r = content_uri::check_gguf_file(dir / name);
        return r ? std::string("ok") : r.error();
    };
    // An empty file counts as one that could not be read, while three bytes are read and found too
    // short to hold the header.
    EXPECT_EQ(text("empty.gguf"), "Tolvar could not read this file. It came out empty.");
    EXPECT_EQ(text("short.gguf"), "not a usable GGUF file: the header is missing");
    EXPECT_EQ(text("other.gguf"), "not a usable GGUF file: the header is missing");
    EXPECT_EQ(text("model.gguf"), "ok");
    EXPECT_EQ(text("missing.gguf"), "Tolvar could not read this file. There is no file.");
    // Links that go round, or a file where a folder belongs: in our words.
    fs::create_symlink("loop-b.gguf", dir / "loop-a.gguf");
    fs::create_symlink("loop-a.gguf", dir / "loop-b.gguf");
    EXPECT_EQ(text("loop-a.gguf"), "Tolvar could not read this file. There is a link that leads round in a loop, to no file.");
    EXPECT_EQ(text("model.gguf/inside.gguf"),
              "Tolvar could not read this file. There is no file: a part of its path is a file, not a folder.");
}

TEST(SafeName, KeepsTheLastPartWithinItsBytes) {
    // Only what follows the last slash or backslash is kept, so a path cannot lead out of the
    // folder the name is used in.
    EXPECT_EQ(content_uri::safe_name("../../etc/secret/notes.txt"), "notes.txt");
    EXPECT_EQ(content_uri::safe_name("C:\\Users\\me\\ report.pdf "), "report.pdf");
    // When nothing usable is left, after a trailing slash or with only dots, a fixed name takes
    // its place, so the result is never empty or a folder reference.
    EXPECT_EQ(content_uri::safe_name("folder/"), "picked-file");
    EXPECT_EQ(content_uri::safe_name(".."), "picked-file");
    EXPECT_EQ(content_uri::safe_name("a/."), "picked-file");
    EXPECT_EQ(content_uri::safe_name("notes\u202Efdp.txt"), "notesfdp.txt") << "no direction override";
    // Direction marks and isolates do not show by themselves but can reorder what is displayed, so
    // they are dropped wherever they stand.
    EXPECT_EQ(content_uri::safe_name("\u2066a\u200F.md\u2069"), "a.md");
    // The bell character and the line separator vanish without a substitute; the ordinary space
    // stays.
    EXPECT_EQ(content_uri::safe_name("bell\a line\u2028.md"), "bell line.md");
    // An emoji joined into one picture keeps its joiner; one between letters goes.
    EXPECT_EQ(content_uri::safe_name("Family \U0001F468\u200D\U0001F469\u200D\U0001F467 trip.pdf"),
              "Family \U0001F468\u200D\U0001F469\u200D\U0001F467 trip.pdf");
    EXPECT_EQ(content_uri::safe_name("An\u200Dna.pdf"), "Anna.pdf");
    // Exactly at the limit of 240 bytes nothing is cut.
    std::string exact(240, 'x');
    EXPECT_EQ(content_uri::safe_name(exact), exact);

    // 291 + 9 = 300 bytes must shrink to 240. The ending of 9 bytes is kept and the front is cut
    // to 231, so the format can still be told from the name.
    auto long_md = content_uri::safe_name(std::string(291, 'n') + ".markdown");
    EXPECT_EQ(long_md.size(), 240u);
    EXPECT_TRUE(long_md.ends_with(".markdown"));
    // An ending longer than 16 bytes is no extension: the name is just cut.
    auto long_end = content_uri::safe_name(std::string(250, 'n') + ".averyverylongending");
    // The ending has 20 bytes with its dot, so it gets no such care and the first 240 bytes are
    // all n.
    EXPECT_EQ(long_end, std::string(240, 'n'));
    // The cut never splits a character: "é" is two bytes, 239 of them fit whole.
    std::string accents;
    // 150 characters of two bytes make 300 bytes; the limit of 240 falls right after the 120th.
    for (int i = 0; i < 150; ++i) accents += "é";
    auto cut = content_uri::safe_name(accents);
    EXPECT_EQ(cut.size(), 240u);
    EXPECT_EQ(cut, accents.substr(0, 240));
    // The single x shifts the pairs by one: 1 + 119 * 2 = 239, and byte 240 would be the first
    // half of the next character, so it is left out.
    auto odd = content_uri::safe_name("x" + accents);
    EXPECT_EQ(odd.size(), 239u);
}

TEST(WorkingDir, APrivateNewFolderNeverOneThatExists) {
    TempDir dir;
    // An empty mask takes no permission bits away, so the 0700 found below comes from working_dir
    // itself. The mask belongs to the whole process and is put back right after the call.
    auto old_mask = ::umask(0);
    auto made = content_uri::working_dir(dir / "cache" / "tolvar", "tolvar-export");
    ::umask(old_mask);
    ASSERT_TRUE(made) << made.error();
    // Neither cache nor tolvar existed before, so the missing parents are created too.
    EXPECT_EQ(made->parent_path(), dir / "cache" / "tolvar");
    auto name = made->filename().string();
    // The process id keeps folders of programs running at the same time apart; more follows after
    // the last dash.
    EXPECT_TRUE(name.starts_with("tolvar-export-" + std::to_string(::getpid()) + "-")) << name;
    struct stat st{};
    ASSERT_EQ(::stat(made->c_str(), &st), 0);
    // The mask 07777 takes in the set-id and sticky bits as well, so none of them may be set
    // either.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(fs::is_empty(*made));

    // A base that is a file: the system's reason, in the reading sentence.
    write_file(dir / "plain", "x");
    auto refused = content_uri::working_dir(dir / "plain", "p");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Tolvar could not read this file. ")) << refused.error();
}

// Points the cache folder of the process into a temporary one for each test and puts the old
// setting back, so exports never touch the user's real cache.
class ContentUriExport : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("XDG_CACHE_HOME");
        // Copied at once, because the pointer from getenv may no longer be valid after setenv.
        // Keeping no value for an unset variable tells it apart from one set to an empty string.
        saved_ = old ? std::optional<std::string>(old) : std::nullopt;
        ::setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
    }
    // A variable that was not set before is removed again; leaving it empty would be a different
    // environment for later tests.
    void TearDown() override {
        if (saved_)
            ::setenv("XDG_CACHE_HOME", saved_->c_str(), 1);
        else
            ::unsetenv("XDG_CACHE_HOME");
    }
    TempDir dir_;
    std::optional<std::string> saved_;
};

TEST_F(ContentUriExport, WritesToScratchRemovesItAndRefuses) {
    auto db = std::make_shared<db::ChatDb>(open_migrated_store(dir_ / "tolvar.sqlite3"));
    network::LedgerStore ledger{db};
    // The call returns an error and not a result: writing to a content URI is refused here even
    // when the export itself goes well.
    auto answer = content_uri::export_to_content_uri(ledger, "content://downloads/1", "csv", {});
    const auto* failure = answer.as<errors::StorageFailure>();
    ASSERT_NE(failure, nullptr) << answer.kind();
    EXPECT_EQ(failure->detail, "Tolvar could not save this file. This place cannot be written to here.");
    // is_empty throws for a path that does not exist, so this also shows that the parent folder
    // was made and only the scratch folder in it removed.
    EXPECT_TRUE(fs::is_empty(dir_ / "cache" / "tolvar"));

    // The export's own refusal (an unknown kind) is the answer, and the
    // scratch folder it was given is gone as well.
    auto refused = content_uri::export_to_content_uri(ledger, "content://downloads/1", "html", {});
    // The kind differs from the storage failure above, which shows that the export's error is
    // passed on and not covered by the refusal of the place.
    EXPECT_EQ(refused.kind(), "invalid_setting") << refused.kind();
    EXPECT_TRUE(fs::is_empty(dir_ / "cache" / "tolvar"));
}

}  // namespace
}  // namespace tolvar::testing
