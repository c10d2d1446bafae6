// Restoring an everything export: an encrypted store into a fresh folder
// with its own key, compared table by table; a second restore that only
// skips; the refusals of bad files, each its sentence with nothing written;
// and the merge's care with ids that collide or were forgotten.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "at_rest/protected_files.h"
#include "backup/restore.h"
#include "backup/write.h"
#include "memory/provenance.h"
#include "store_fixture.h"
#include "zip_maker.h"
#include "regular_file.h"
#include "support/within_seconds.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;
using backup::restore::ImportCounts;
using backup::restore::restore_everything;

// Two different keys, so a document copied across still sealed as the source had it could not be
// opened in the fresh folder. The round trip therefore shows that the archive carries the content
// itself and that the restore seals it again under the receiving folder's key.
const std::string source_key(64, 'a');
const std::string fresh_key(64, 'b');

// Calls restore_everything with the folder's own connection and paths, and checks on every
// progress call that the number done does not pass the total. When `done` is given, the first
// number of each call is appended to it in order; the vector stays the caller's, and null means
// that no one wants the steps.
Result<ImportCounts> restore(DataFolder& folder, const fs::path& archive,
                             std::vector<std::uint32_t>* done = nullptr) {
    return restore_everything(folder.conn, folder.paths, archive, [&](std::uint32_t d, std::uint32_t t) {
        if (done) done->push_back(d);
        EXPECT_LE(d, t);
    });
}

// The text with each quoted name ("name" or 'name') given its UUID.
std::string with_uids(std::string text, std::initializer_list<std::string_view> names) {
    // Names are taken one after the other, each in both quote styles, because the same ids stand
    // in JSON as "mine" and in SQL as 'mine'. A name left out of the list stays as written: 'r1'
    // in the deletion records is one such.
    for (const auto name : names)
        for (const char quote : {'"', '\''}) {
            // The quotes are part of what is looked for, so "mine" does not match inside
            // "mine-old". The match is on any quoted text, keys included, so a listed name must
            // not also be the name of a JSON member in that text.
            const std::string from = quote + std::string(name) + quote, to = quote + uid(name) + quote;
            // The search goes on after the text just put in, not from its start, so a replacement
            // is never scanned again and the loop ends whatever uid returns.
            for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
                text.replace(at, from.size(), to);
        }
    // The tests depend on uid giving the same UUID for the same name every time: an id in an
    // archive, in a seeded row and in an expected row are converted in separate calls and must
    // still agree.
    return text;
}

// Gives back the path it wrote, so an archive can be made right inside a table of cases or a call
// to restore. Tests that save again under a name already used, such as at.zip, count on the
// earlier bytes being replaced.
fs::path save(const TempDir& dir, const std::string& name, const std::vector<std::uint8_t>& bytes) {
    write_file(dir / name, as_text(bytes));
    return dir / name;
}

// With this heading a README is enough to mark an archive as a backup, even with nothing else in
// it; the same archive with "# Other" is refused as not_archive. It is 28 bytes long with its line
// end, which the bound on the size of all entries has to allow for.
const std::string readme = "# Tolvar: everything export\n";

// A refusal's sentence, whole, or its beginning when `sentence` ends with "…".
// A restore's failure: the archive's own fault as its kind with the fault
// named, any other as a storage failure, each with its detail (or the
// detail's beginning when the sentence ends with "…").
void expect_sentence(const CoreError& error, std::string_view sentence, std::optional<BackupFault> fault = std::nullopt) {
    // Filled from whichever kind of error is expected, so the comparison at the end is the same
    // for both.
    std::string detail;
    if (fault) {
        // The pointer is null when the error is of another kind. ASSERT_NE then leaves this helper
        // before the pointer is used, but it leaves only the helper: the calling test goes on with
        // its next line.
        const auto* unreadable = error.as<errors::BackupUnreadable>();
        ASSERT_NE(unreadable, nullptr) << error.message();
        EXPECT_EQ(unreadable->fault, *fault) << json_name(unreadable->fault);
        detail = unreadable->detail;
    } else {
        // Without a fault the error has to be a StorageFailure, so a case that leaves the argument
        // out also claims that the archive is not to blame.
        const auto* failure = error.as<errors::StorageFailure>();
        ASSERT_NE(failure, nullptr) << error.message();
        detail = failure->detail;
    }
    // The mark "…" is one character but three bytes in UTF-8, hence the 3 taken off. "this backup
    // file could not be read: …" is thus compared as a beginning up to and including the space
    // after the colon, and whatever the zip reader says after it may vary.
    if (sentence.ends_with("…"))
        EXPECT_TRUE(detail.starts_with(sentence.substr(0, sentence.size() - 3))) << detail;
    else
        EXPECT_EQ(detail, sentence);
}

// The first restore is checked on four sides: its counts, its progress steps, the rows of each
// carried table and the document files. The second one runs on the same folder with the same
// archive, so every record meets itself there.
TEST(EverythingRestore, AnEncryptedStoreComesBackIntoAFreshFolderAndASecondRestoreOnlySkips) {
    TempDir out;
    fs::path archive;
    // Holds the source's rows by table, because the source folder is gone by the time the fresh
    // one is compared with them.
    std::map<std::string, std::vector<std::string>> source_rows;
    {
        // The source lives only inside this block. What outlasts it is the archive in `out` and
        // the rows copied into source_rows, so nothing restored later can have been read from the
        // source itself.
        DataFolder source(source_key);
        source.seed();
        // A question's attachment records come back as they were, though the
        // archive leaves their files out.
        source.exec(R"(UPDATE message SET attachments_json = '[{"id":"0a11","kind":"document","name":"notes.txt","bytes":5,)"
                    R"("mime":"text/plain","path":"0a11/notes.txt"},{"id":"0a12","kind":"image","name":"photo.png","bytes":9,)"
                    R"("mime":"image/png","path":"0a12/photo.png"}]' WHERE id = '00000000-0000-4000-8000-00000000b00e')");
        auto written = backup::write::export_everything(source.paths, out.path(), [](auto, auto) {}, [] { return false; });
        ASSERT_TRUE(written.has_value()) << written.error().message();
        archive = written->path;
        // The same SQL is run on the source here and on the fresh store later, so a table is
        // compared by exactly the columns and the order that its query states.
        for (const auto& [table, sql] : carried_tables()) source_rows[table] = source.rows(sql);
    }
    DataFolder fresh(fresh_key);
    std::vector<std::uint32_t> done;
    auto counts = restore(fresh, archive, &done);
    // The comparison that follows is of the whole struct: a count not named in it must be at its
    // default, so a new field in ImportCounts that the restore fills will show up here.
    ASSERT_TRUE(counts.has_value()) << counts.error().message();
    // The second document's copy was not on the source, so its words are named as not found.
    EXPECT_EQ(*counts, (ImportCounts{.memories = 2, .chats = 1, .messages = 3, .commitments = 1, .documents = 2,
                                     .assistants = 1, .people = 1, .schedules = 2, .skipped_existing = 1,
                                     .passed_over = {{"document 00000000-0000-4000-8000-00000000b007: its words could "
                                                      "not be read again from its file, so search does not find it"}}}))
        << json::dump(backup::restore::to_json(*counts)) << " (the untouched built-in assistant is skipped)";
    // Nine steps, each reported once and in order. A step left out, repeated or reported early
    // breaks the list, and the helper has already checked each number against the total.
    EXPECT_EQ(done, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    for (const auto& [table, sql] : carried_tables()) EXPECT_EQ(fresh.rows(sql), source_rows[table]) << table;
    // A row is given as the text of a JSON array of its columns, so one row holding the number 1
    // reads "[1]". Later tests compare rows in the same form, such as ["kept","Kept"].
    EXPECT_EQ(fresh.rows("SELECT count(*) FROM memory_profile").front(), "[1]") << "the profile is rebuilt";

    // The document is sealed under this folder's own key; the one whose copy
    // was not on the source comes back without one, as it was there.
    const auto sealed = read_file(fresh.paths.source_documents / "00000000-0000-4000-8000-00000000b006");
    // read_file gives the bytes as they lie on the disk. They must begin with the mark of a sealed
    // file and hold none of the document's words.
    EXPECT_TRUE(sealed.starts_with("TLAR"));
    EXPECT_EQ(sealed.find("byte for byte"), std::string::npos);
    // Reading the same file through at_rest must give the first text back whole, which shows that
    // it was sealed with a key this folder can use and not merely scrambled.
    auto plain = at_rest::read_protected(fresh.paths.source_documents / "00000000-0000-4000-8000-00000000b006", at_rest::largest_protected_content);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(as_text(*plain), "The first document, byte for byte.\n");
    // symlink_status looks at the name itself and does not follow a link, so even a link that
    // leads nowhere would count as something left under this id.
    EXPECT_FALSE(fs::exists(fs::symlink_status(fresh.paths.source_documents / "00000000-0000-4000-8000-00000000b007")));

    // Inode and modification time are kept from before the second restore. A file replaced by
    // renaming a new one over it would get another inode, and one written in place would get
    // another time, so the two checks cover both ways of rewriting.
    struct stat before {};
    ::stat((fresh.paths.source_documents / "00000000-0000-4000-8000-00000000b006").c_str(), &before);
    auto second = restore(fresh, archive);
    ASSERT_TRUE(second.has_value()) << second.error().message();
    // The 11 skipped are 2 memories, 1 chat, 1 commitment, 2 documents, 2 assistants (the built-in
    // one among them), 1 person and 2 schedules. The 3 messages go with their chat and are not
    // counted by themselves. Nothing is passed over this time, so the document without a copy is
    // not named again.
    EXPECT_EQ(*second, (ImportCounts{.skipped_existing = 2 + 1 + 1 + 2 + 2 + 1 + 2}))
        << json::dump(backup::restore::to_json(*second));
    struct stat after {};
    ::stat((fresh.paths.source_documents / "00000000-0000-4000-8000-00000000b006").c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino) << "an existing document is never rewritten";
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

// The data folder's documents folder made a link to elsewhere: the restore
// refuses it as it stands and puts no document there, and once the folder is
// its own again the same archive restores into it.
TEST(EverythingRestore, ALinkAtTheDocumentsFolderTakesNoDocument) {
    // `elsewhere` stands for a folder outside the data folder. It starts empty, so a single file
    // in it afterwards would show that the restore wrote through the link.
    TempDir out, elsewhere;
    fs::path archive;
    {
        DataFolder source(source_key);
        source.seed();
        auto written = backup::write::export_everything(source.paths, out.path(), [](auto, auto) {}, [] { return false; });
        ASSERT_TRUE(written.has_value()) << written.error().message();
        archive = written->path;
    }
    DataFolder fresh(fresh_key);
    // The name has to be free before a link can take it; remove_all also succeeds when there is no
    // folder there yet.
    fs::remove_all(fresh.paths.source_documents);
    fs::create_directory_symlink(elsewhere.path(), fresh.paths.source_documents);
    auto refused = restore(fresh, archive);
    ASSERT_FALSE(refused.has_value());
    // No fault is passed, so the refusal must be a storage failure: the trouble is with this data
    // folder, not with the archive. Only the beginning is compared, as the rest names the
    // particular cause.
    expect_sentence(refused.error(), "could not prepare the documents folder: …");
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    // The link must still be there as well: the restore may neither follow it nor replace it with
    // a folder of its own.
    EXPECT_TRUE(fs::is_symlink(fresh.paths.source_documents));

    // fs::remove takes away the link and leaves the folder it points to.
    fs::remove(fresh.paths.source_documents);
    auto counts = restore(fresh, archive);
    ASSERT_TRUE(counts.has_value()) << counts.error().message();
    // This counts document records, and both arrive, though only one of them has a file. Both
    // being new also shows that the refused restore left no record behind, since a record already
    // here would have been skipped.
    EXPECT_EQ(counts->documents, 2u);
    // The second document's copy was not on the source: only the first's comes back.
    EXPECT_EQ(std::distance(fs::directory_iterator(fresh.paths.source_documents), fs::directory_iterator()), 1);
}

// A table of bad archives is run against one data folder. For each, the test checks the kind of
// error, its sentence, and that the documents folder was not even created; the row counts are
// compared once at the end, so a row left by any case would show.
TEST(EverythingRestore, EachBadFileHasItsSentenceAndNothingIsWritten) {
    TempDir files;
    // The slash in "d/1" would turn the id into a path if it were used as a file name, so the
    // record is refused for its id although its other members are in order.
    const std::string memories_with_doc =
        R"({"format":"tolvar-memories","documents":[{"id":"d/1","content_hash":"h","origin":"o","corpus_class":"personal","sensitivity":"s","ingested_at":"2026-01-02T00:00:00.000Z"}]})";
    ZipMaker many;
    // Names 0 to 50000 make 50,001 entries, one more than the 50,000 a restore takes. None of them
    // is a README, so the count has to be judged before the archive is looked at for its marker.
    for (int i = 0; i < 50'001; ++i) many.add(std::to_string(i), "");
    // One MiB of zeros, which deflates to very little. The bomb case states its size as 100 bytes,
    // so what comes out runs far past what was promised.
    const std::string zeros(1 << 20, '\0');
    auto cut_archive = ZipMaker().add("README.md", readme).add("chats.json", "{}").bytes();
    // Zip keeps its list of entries at the end of the file, so the first half has lost it while
    // still beginning like an archive. That is expected as damaged, where the five letters of
    // "hello" are expected as not_archive.
    cut_archive.resize(cut_archive.size() / 2);
    // One row of the table. A path is enough to run the case, as the archives are saved while the
    // table is being built and are all on the disk before the first restore.
    struct Case {
        const char* what;
        fs::path path;
        std::string sentence;  // the detail, or its beginning when it ends with "…"
        std::optional<BackupFault> fault = std::nullopt;  // none: not the archive's fault
    };
    // A conversation record past its bound, whatever the archive's size.
    std::string many_tags = R"({"format":"tolvar-chats","threads":[{"thread":{"id":"t","created_at":"2026-01-02T00:00:00.000Z","updated_at":"2026-01-02T00:00:00.000Z","tags":[)";
    // The tags 0 to 199999 take 1,088,890 digits, and quotes and commas bring the list to
    // 1,688,889 bytes, past the 1,048,576 a conversation record may have. The entry is deflated
    // when saved, so it is the record's size and not the file's that is refused.
    for (int i = 0; i < 200'000; ++i) many_tags += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
    many_tags += "]}}]}";
    // The prompt alone is 1,048,576 bytes, and the 20 bytes of JSON around it put the record past
    // the bound. The record has no id or name either, yet the sentence expected is the one about
    // size, so size is judged first.
    const std::string long_prompt = R"({"format":"tolvar-assistants","assistants":[{"system_prompt":")" +
                                    std::string(1 << 20, 'p') + R"("}]})";
    fs::create_directory(files / "folder");
    // The rows go from the file itself to its entries, its marker, its formats and then its JSON.
    // Each archive has one thing wrong, so the sentence it gets can come from that alone. The
    // missing file is the one row without a fault: there is no archive to blame.
    const Case cases[] = {
        {"missing", files / "none.zip", "the backup file could not be found."},
        {"parent path", save(files, "p.zip", ZipMaker().add("README.md", readme).add("../x", "1").bytes()),
         "this backup file could not be read: unsafe archive path: ../x", BackupFault::damaged},
        {"drive", save(files, "c.zip", ZipMaker().add("C:x", "1").bytes()),
         "this backup file could not be read: unsafe archive path: C:x", BackupFault::damaged},
        {"bomb", save(files, "b.zip", ZipMaker().add("memories.json", zeros, {.method = 8, .stated = 100}).bytes()),
         "this backup file could not be read: memories.json: could not be decompressed safely", BackupFault::damaged},
        {"many", save(files, "m.zip", many.bytes()),
         "this backup file could not be read: the archive contains too many entries to restore", BackupFault::too_large},
        {"document name", save(files, "d.zip", ZipMaker().add("README.md", readme).add("documents/a:b", "1").bytes()),
         "the backup contains an unsafe document identifier: a:b", BackupFault::damaged},
        {"document record", save(files, "r.zip", ZipMaker().add("memories.json", memories_with_doc).bytes()),
         "the backup contains an unsafe document identifier: d/1", BackupFault::damaged},
        {"no marker", save(files, "n.zip", ZipMaker().add("README.md", "# Other\n").bytes()),
         "this file is not a Tolvar backup archive.", BackupFault::not_archive},
        {"chat format", save(files, "f.zip", ZipMaker().add("chats.json", R"({"format":"tolvar-chat-export"})").bytes()),
         "this file is not a Tolvar backup archive (unexpected chats format).", BackupFault::not_archive},
        {"no format", save(files, "g.zip", ZipMaker().add("memories.json", R"({"memories":[]})").bytes()),
         "could not read memories.json in the backup: it has no format.", BackupFault::damaged},
        {"no format in the chats", save(files, "h.zip", ZipMaker().add("chats.json", R"({"threads":[]})").bytes()),
         "could not read chats.json in the backup: it has no format.", BackupFault::damaged},
        {"tags past the record bound", save(files, "t.zip", ZipMaker().add("chats.json", many_tags, {.method = 8}).bytes()),
         "this backup holds a conversation record larger than 1024 KB; a restore takes at most 1024 KB.", BackupFault::too_large},
        {"assistant past the record bound", save(files, "a.zip", ZipMaker().add("assistants.json", long_prompt).bytes()),
         "this backup holds an assistant record larger than 1024 KB; a restore takes at most 1024 KB.", BackupFault::too_large},
        {"cut short", save(files, "s.zip", ZipMaker().add("chats.json", R"({"format":"tolvar-chats","threads":[{"thread":{"id":"t")").bytes()),
         "could not read chats.json in the backup: EOF while parsing…", BackupFault::damaged},
        {"not UTF-8 where no record stands", save(files, "u.zip", ZipMaker().add("chats.json", "{\"format\":\"tolvar-chats\xff\",\"threads\":[]}").bytes()),
         "could not read chats.json in the backup: invalid unicode code point…", BackupFault::damaged},
        {"twice", save(files, "i.zip", ZipMaker().add("commitments.json", R"({"format":"tolvar-commitments","commitments":[],"commitments":[]})").bytes()),
         "could not read commitments.json in the backup: duplicate field `commitments`…", BackupFault::damaged},
        {"not an archive", save(files, "x.zip", std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'}),
         "this backup file could not be read: …", BackupFault::not_archive},
        {"an archive cut short", save(files, "y.zip", cut_archive), "this backup file could not be read: …", BackupFault::damaged},
    };
    // One folder serves all the cases, and it is not seeded; what a case wrote would still be
    // there for the count after the loop.
    DataFolder folder;
    // UNION ALL keeps both counts as rows of their own even when they are equal; a plain UNION
    // would merge two equal numbers into one row.
    const auto before = folder.rows("SELECT count(*) FROM memory UNION ALL SELECT count(*) FROM thread");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = restore(folder, c.path);
        // A restore that succeeds ends the whole test here, because there is no error to read for
        // the sentence.
        ASSERT_FALSE(r.has_value());
        expect_sentence(r.error(), c.sentence, c.fault);
        // A refused file must not get as far as the folder being prepared, so the folder itself
        // has to be absent and not merely empty.
        EXPECT_FALSE(fs::exists(folder.paths.source_documents));
    }
    EXPECT_EQ(folder.rows("SELECT count(*) FROM memory UNION ALL SELECT count(*) FROM thread"), before);
}

// A record lacking a member its reader requires is left out alone and named
// in the restore's words, whichever list holds it: the file is not refused
// in the JSON reader's sentence, and the records around it restore.
TEST(EverythingRestore, ARecordLackingAMemberIsLeftOutAloneAndTheRestRestores) {
    TempDir files;
    // Full UUIDs are written out here because the message's id is part of the sentence expected
    // below, and a record whose id is not of the right kind would be left out for that instead.
    const std::string at = "2026-01-02T00:00:00.000Z", thread = "00000000-0000-4000-8000-0000000000c1",
                      lacking = "00000000-0000-4000-8000-0000000000c2", kept = "00000000-0000-4000-8000-0000000000c3";
    // The doubled braces are fmt's way of writing one. The first conversation holds a message with
    // neither role nor content and then a whole one; the second has a list of messages but no
    // thread.
    const std::string chats = fmt::format(
        R"({{"format":"tolvar-chats","threads":[{{"thread":{{"id":"{1}","created_at":"{0}","updated_at":"{0}"}},)"
        R"("messages":[{{"id":"{2}","created_at":"{0}"}},{{"id":"{3}","role":"user","content":"Kept","created_at":"{0}"}}]}},)"
        R"({{"messages":[]}}]}})",
        at, thread, lacking, kept);
    const auto archive = save(files, "lacking.zip", ZipMaker().add("README.md", readme).add("chats.json", chats).bytes());
    DataFolder folder;
    auto counts = restore(folder, archive);
    ASSERT_TRUE(counts.has_value()) << counts.error().message();
    // The first conversation counts although one of its messages was left out; only the second,
    // which has no thread to restore, is lost as a whole.
    EXPECT_EQ(counts->chats, 1u);
    // A record that has an id is named by it, and one without is named by its file and its place,
    // counted from 1. The message is named for its role, the first lack found, and not for its
    // missing content as well.
    EXPECT_EQ(counts->passed_over.named, (std::vector<std::string>{"message " + lacking + ": it has no role",
                                                                    "chats.json: conversation 2: it has no thread"}));
    EXPECT_EQ(folder.rows("SELECT id, content FROM message"), std::vector<std::string>{R"([")" + kept + R"(","Kept"])"});
}

// The archive file itself past the most a backup can be, found so at its
// open or grown past it between the open and the read: said as that, with
// the bound, never as a failure to read. At the bound it is read (and found
// no archive).
TEST(EverythingRestore, AnArchiveFilePastItsBoundAtItsOpenOrGrownSoWhileReadIsSaidAsTooLarge) {
    // 512 MiB, the same number that the sentence gives as 512 MB and that the error carries in
    // max_bytes.
    constexpr std::uint64_t bound = 512ull << 20;
    const std::string sentence = "this backup file is larger than a backup can be (512 MB), so nothing was restored.";
    TempDir files, gate;
    DataFolder folder;
    // Two sizes for each case: the file's length when the restore opens it and its length when the
    // restore reads it. Where they differ, the file is made to grow in between.
    struct Case {
        const char* what;
        std::uint64_t at_open, when_read;
        BackupFault fault;
    };
    const Case cases[] = {
        {"at the bound", bound, bound, BackupFault::not_archive},
        {"one past", bound + 1, bound + 1, BackupFault::file_too_large},
        {"grown to the bound", 1, bound, BackupFault::not_archive},
        {"grown one past", 1, bound + 1, BackupFault::file_too_large},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path archive = files / "big.zip";
        // Writing nothing sets the length back to zero after the case before. The resize then
        // gives the file its length without writing data, and the added part reads as zeros, so a
        // file of 512 MiB can be had quickly.
        write_file(archive, "");
        fs::resize_file(archive, c.at_open);
        const bool grows = c.at_open != c.when_read;
        // The name the gate is expected to leave in its folder once the restore has reached it. It
        // holds the process id, and the restore runs in this same process.
        const fs::path entered = gate / fmt::format("entered-{}", ::getpid());
        // Both files are removed before each case. An `entered` left from the case before would
        // let the file grow too early, and a `go` left behind would let the restore read before
        // the file had grown.
        fs::remove(entered);
        fs::remove(gate / "go");
        if (grows) {
            ::setenv("TOLVAR_GATE_AT", "backup::restore::archive_opened", 1);
            ::setenv("TOLVAR_GATE_DIR", gate.path().c_str(), 1);
        }
        // Grows the file once the restore holds it open, then lets it read.
        std::thread grower([&] {
            // A case whose size does not change sets no gate, so the thread has nothing to wait
            // for; it is still started and joined, which keeps one path through the loop.
            if (!grows) return;
            // After 30 seconds the thread goes on in any case. A gate that is never reached then
            // ends in a failed check and not in a test that hangs.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!fs::exists(entered) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // Growth comes first and the `go` file second. The other way round, the restore could
            // read the old length and the case would test nothing.
            fs::resize_file(archive, c.when_read);
            write_file(gate / "go", "");
        });
        auto r = restore(folder, archive);
        // The thread is joined before any ASSERT. A failed ASSERT returns from the test, and
        // destroying a thread that is still joinable ends the whole process. The environment is
        // also cleared only once the thread is done.
        grower.join();
        ::unsetenv("TOLVAR_GATE_AT");
        ::unsetenv("TOLVAR_GATE_DIR");
        ASSERT_FALSE(r.has_value());
        const auto* unreadable = r.error().as<errors::BackupUnreadable>();
        ASSERT_NE(unreadable, nullptr) << r.error().message();
        // At the bound the file is read and found to be zeros, so the fault is not_archive; that
        // answer is what shows the size was accepted.
        EXPECT_EQ(unreadable->fault, c.fault) << unreadable->detail;
        // The sentence and the bound belong to the refusal for size, so the cases that pass the
        // size check have nothing more to compare.
        if (c.fault != BackupFault::file_too_large) continue;
        EXPECT_EQ(unreadable->detail, sentence);
        EXPECT_EQ(unreadable->max_bytes, bound);
    }
}

// The archive is read where its parts lie, never held whole: an archive of
// 192 MiB, each of its entries checked, restores within 96 MiB more than the
// test held, which one copy of it alone would pass.
TEST(EverythingRestore, AnArchiveIsReadInPartsWithinMemoryFarBelowItsSize) {
    // The archive is built in a block of its own, so its text and bytes are released before the
    // restore is measured.
    TempDir files;
    const fs::path archive = files / "large.zip";
    {
        std::string block(1u << 20, '\0');
        std::uint32_t state = 7;
        // A small generator fills the block with varied bytes that are the same on every run.
        // Unsigned arithmetic wraps at 2^32 and the top 8 bits are taken: from 7 the next state is
        // 3429651764, whose top byte is 204.
        for (auto& c : block) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
        std::string document;
        // 64 blocks of 1 MiB make one document of 64 MiB, and three such documents make the 192
        // MiB.
        for (int i = 0; i < 64; ++i) document += block;
        ZipMaker zip;
        zip.add("README.md", readme);
        for (int i = 0; i < 3; ++i) zip.add(fmt::format("documents/large-{}", i), document);
        const auto bytes = zip.bytes();
        write_file(archive, std::string(bytes.begin(), bytes.end()));
    }
    // Checked so that the limit below means something: were the file stored smaller, a restore
    // that held it whole could pass. The README and the zip's own headers put it a little above
    // 192 MiB.
    ASSERT_GT(fs::file_size(archive), 192u << 20);
    // 60 is the limit in seconds and 96 MiB the limit on added memory. A single document of 64 MiB
    // would still fit; two of them, or the archive as a whole, would not. The folder is made
    // inside the call, so its cost counts too.
    EXPECT_TRUE(finishes_within(60, 96u << 20, [&] {
        DataFolder folder;
        return restore(folder, archive).has_value();
    }));
}

// Every bound of the archive and of a record in it: at the bound the backup
// is restored; one past it the backup holds too much, said as too large,
// never as damaged.
TEST(EverythingRestore, OnePastEachBoundIsTooLargeAndAtItTheBackupRestores) {
    // A record of exactly `size` bytes: spaces inside it change nothing it says.
    const auto padded = [](std::string record, std::size_t size) {
        // The spaces go in after the first character, the opening brace or bracket, where JSON
        // allows them. `["d"]` has 5 bytes, so 1,048,571 spaces bring it to 1 MiB exactly. The
        // size asked for must not be below the record's own, or the unsigned subtraction would
        // wrap.
        record.insert(1, std::string(size - record.size(), ' '));
        return record;
    };
    const std::string at = "2026-01-02T00:00:00.000Z";
    const std::string thread = fmt::format(R"({{"id":"t","created_at":"{0}","updated_at":"{0}"}})", at);
    const std::string message = fmt::format(R"({{"id":"m","role":"user","content":"hi","created_at":"{}"}})", at);
    // The conversation record and its message are passed in separately because they have separate
    // bounds: 1 MiB for the thread object and 16 MiB for one message. Padding one leaves the other
    // small, so one bound is tested at a time.
    const auto chats = [&](const std::string& thread_record, const std::string& message_record) {
        return fmt::format(R"({{"format":"tolvar-chats","threads":[{{"thread":{},"messages":[{}]}}]}})", thread_record,
                           message_record);
    };
    // The record has every member filled in and is padded as a whole, so the bound falls on the
    // full record and not on one long text in it.
    const auto assistants = [&](std::size_t size) {
        return fmt::format(R"({{"format":"tolvar-assistants","assistants":[{}]}})",
                           padded(fmt::format(R"({{"id":"a","name":"A","avatar":"A","system_prompt":"","params":{{}},"tools_allowed":[],"memory_enabled":true,"builtin":false,"created_at":"{0}","updated_at":"{0}"}})", at), size));
    };
    const auto schedules = [&](std::size_t size) {
        return fmt::format(R"({{"format":"tolvar-schedules","schedules":[{}]}})",
                           padded(fmt::format(R"({{"id":"s","name":"S","expression":"0 7 * * *","action":"morning_brief","enabled":false,"builtIn":false,"enabledAt":"{0}","createdAt":"{0}"}})", at), size));
    };
    // One row's stamps and the devices they name, in sync.json.
    const auto stamps = [](const std::string& row, const std::string& devices) {
        return fmt::format(R"({{"format":"tolvar-sync","stamps":{{"devices":{},"rows":{{"thread":{{"t":{}}}}},"removed":{{}}}}}})",
                           devices, row);
    };
    // One row's stamps, naming the device "d" that the list below declares. The two have bounds of
    // their own, 64 KB for a row and 1024 KB for the list, and are padded in turn.
    const std::string row_stamps = R"({"meta":[65536,0,"d"]})";
    const std::string devices = R"(["d"])";
    // The loop starts at 1 because the README is already one entry, so the archive holds n entries
    // and not n + 1.
    const auto entries = [](int n) {
        ZipMaker zip;
        zip.add("README.md", readme);
        for (int i = 1; i < n; ++i) zip.add(std::to_string(i), "");
        return zip;
    };
    // Entries a/, b/ and so on are folders without content that state a size in their headers. The
    // size bounds can so be met to the byte without an archive of 512 MiB, and the refusal has to
    // come from the stated size.
    const auto folders = [](std::vector<std::uint32_t> stated) {
        ZipMaker zip;
        zip.add("README.md", readme);
        char name = 'a';
        for (auto s : stated) zip.add(std::string(1, name++) + "/", "", {.stated = s});
        return zip;
    };
    // Method 8 is zip's deflate. Long runs of spaces shrink to little, so a record at the 16 MiB
    // bound still makes a small file.
    const auto one = [](const char* name, const std::string& text) {
        return ZipMaker().add("README.md", readme).add(name, text, {.method = 8});
    };
    constexpr std::uint32_t mib = 1u << 20;
    // The README's 28 bytes are part of the total. Four folders of 128 MiB, the last 28 bytes
    // short, plus the README come to exactly 536,870,912 bytes, or 512 MiB; one byte more in the
    // last folder is one past.
    const auto room = static_cast<std::uint32_t>(readme.size());
    // Two archives that differ by one entry or one byte. The pair pins the bound from both sides,
    // so a bound moved either way, or a comparison changed from "more than" to "at least", fails
    // one of them.
    struct Bound {
        const char* what;
        ZipMaker at, past;
        std::string sentence;  // one past, or its beginning when it ends with "…"
    };
    const Bound bounds[] = {
        {"entries", entries(50'000), entries(50'001),
         "this backup file could not be read: the archive contains too many entries to restore"},
        {"one entry's size", folders({128 * mib}), folders({128 * mib + 1}),
         "this backup file could not be read: a/: entry exceeds the maximum restore size"},
        // The README counts too.
        {"all entries' size", folders({128 * mib, 128 * mib, 128 * mib, 128 * mib - room}),
         folders({128 * mib, 128 * mib, 128 * mib, 128 * mib - room + 1}),
         "this backup file could not be read: the archive exceeds the maximum restore size"},
        {"a conversation record", one("chats.json", chats(padded(thread, mib), message)),
         one("chats.json", chats(padded(thread, mib + 1), message)),
         "this backup holds a conversation record larger than 1024 KB; a restore takes at most 1024 KB."},
        {"a message record", one("chats.json", chats(thread, padded(message, 16 * mib))),
         one("chats.json", chats(thread, padded(message, 16 * mib + 1))),
         "this backup holds a message record larger than 16384 KB; a restore takes at most 16384 KB."},
        {"an assistant record", one("assistants.json", assistants(mib)), one("assistants.json", assistants(mib + 1)),
         "this backup holds an assistant record larger than 1024 KB; a restore takes at most 1024 KB."},
        {"a schedule record", one("schedules.json", schedules(64 << 10)), one("schedules.json", schedules((64 << 10) + 1)),
         "this backup holds a schedule record larger than 64 KB; a restore takes at most 64 KB."},
        {"one record's sync stamps", one("sync.json", stamps(padded(row_stamps, 64 << 10), devices)),
         one("sync.json", stamps(padded(row_stamps, (64 << 10) + 1), devices)),
         "this backup holds the sync stamps of one record larger than 64 KB; a restore takes at most 64 KB."},
        {"the devices of the sync stamps", one("sync.json", stamps(row_stamps, padded(devices, mib))),
         one("sync.json", stamps(row_stamps, padded(devices, mib + 1))),
         "this backup holds a list of devices larger than 1024 KB; a restore takes at most 1024 KB."},
    };
    TempDir files;
    for (const auto& b : bounds) {
        SCOPED_TRACE(b.what);
        // A fresh folder for each bound, so that no record of an earlier pair is already there to
        // be skipped.
        DataFolder folder;
        auto within = restore(folder, save(files, "at.zip", b.at.bytes()));
        // At the bound the restore has to succeed, and no more than that is asked: ids such as "t"
        // and "m" are not UUIDs here, so the counts are not compared.
        ASSERT_TRUE(within.has_value()) << within.error().message();
        auto past = restore(folder, save(files, "past.zip", b.past.bytes()));
        ASSERT_FALSE(past.has_value());
        // Every bound here shares the fault too_large, whatever its sentence.
        expect_sentence(past.error(), b.sentence, BackupFault::too_large);
    }
}

// Something other than a file named as the archive (a FIFO no one writes
// to among them) is refused at once, the refusal carrying what was found.
TEST(EverythingRestore, SomethingNotAFileNamedAsTheArchiveIsRefusedAtOnceWithItsKind) {
    TempDir files;
    fs::create_directory(files / "folder");
    // Opening a FIFO to read waits until someone opens it to write, and no one does here. The kind
    // has to be found without such a wait.
    ASSERT_EQ(::mkfifo((files / "pipe.zip").c_str(), 0600), 0);
    DataFolder folder;
    // A device such as /dev/zero is the other danger: it can be read but has no end, so reading it
    // to the end would never finish.
    const std::vector<std::pair<fs::path, NotRegularKind>> cases = {
        {files / "pipe.zip", NotRegularKind::fifo},
        {files / "folder", NotRegularKind::folder},
        {"/dev/zero", NotRegularKind::device},
    };
    for (const auto& [path, kind] : cases) {
        // The ten seconds turn a hang into a failure. The lambda answers true only for a NotAFile
        // error with the right kind, so a success or another error fails as well.
        EXPECT_TRUE(finishes_within(10, [&] {
            auto r = restore(folder, path);
            const auto* found = r ? nullptr : r.error().as<errors::NotAFile>();
            return found && found->found == kind;
        })) << path << " should be refused as " << kind_name(kind);
    }
    EXPECT_FALSE(fs::exists(folder.paths.source_documents));
}

// An archive's name that leads to no file (links in a loop, a link to a
// missing name, a file where a folder of the path should be) is said as a
// backup not found, never in the system's words.
TEST(EverythingRestore, AnArchiveNameThatLeadsToNoFileIsSaidAsNotFound) {
    TempDir files;
    // A link that points at itself. The links can be made in any order, since a link's target need
    // not exist when it is created.
    fs::create_symlink(files / "loop.zip", files / "loop.zip");
    // These two point at each other, so following either goes round without end.
    fs::create_symlink(files / "a.zip", files / "b.zip");
    fs::create_symlink(files / "b.zip", files / "a.zip");
    fs::create_symlink(files / "gone.zip", files / "dangling.zip");
    write_file(files / "plain", "x");
    DataFolder folder;
    // The system has different errors for these: too many links for the loops, no such file for
    // the dangling link, not a directory for plain/x.zip. The restore is expected to answer all of
    // them with one sentence.
    for (const char* name : {"loop.zip", "a.zip", "dangling.zip", "plain/x.zip"}) {
        SCOPED_TRACE(name);
        auto r = restore(folder, files / name);
        ASSERT_FALSE(r);
        // The whole message is compared here, with the prefix of the error's kind; after the
        // prefix comes the same detail as for a plain missing file.
        EXPECT_EQ(r.error().message(), "storage failure: the backup file could not be found.");
    }
    EXPECT_FALSE(fs::exists(folder.paths.source_documents));
}

// A merge that fails takes back what it wrote, documents included, and says
// whose fault it was: a record this store's rules refuse is the archive's
// (the same file fails again), a full disk is not (another try may pass).
TEST(EverythingRestore, OnlyAMarkedReadmeRestoresNothingAndAFailedMergeTakesItsDocumentsBack) {
    TempDir files;
    DataFolder folder;
    auto empty = restore(folder, save(files, "e.zip", ZipMaker().add("README.md", readme).bytes()));
    ASSERT_TRUE(empty.has_value()) << empty.error().message();
    // Compared with a default ImportCounts, so every count must be zero and nothing may be passed
    // over.
    EXPECT_EQ(*empty, ImportCounts{});

    // One document record, whose file is put into the archive under the same UUID. It gives each
    // failing merge both a row and a file to take back.
    const std::string memories = with_uids(
        R"({"format":"tolvar-memories","documents":[{"id":"d1","content_hash":"h","origin":"o","corpus_class":"personal","sensitivity":"s","ingested_at":"2026-01-02T00:00:00.000Z"}]})", {"d1"});
    const std::string chats_held =
        R"({"format":"tolvar-chats","threads":[{"thread":{"id":"t","created_at":"2026-01-02T00:00:00.000Z","updated_at":"2026-01-02T00:00:00.000Z"}}]})";
    const std::string chats = with_uids(chats_held, {"t"});
    const auto archive =
        save(files, "a.zip", ZipMaker().add("memories.json", memories).add("chats.json", chats).add("documents/" + uid("d1"), "doc").bytes());
    // The trigger lets everything through except a new thread, so the merge fails on the
    // conversation while the document in the same archive is in order. The words given to RAISE
    // come back as part of the sentence.
    folder.exec("CREATE TRIGGER refuse_threads BEFORE INSERT ON thread BEGIN SELECT RAISE(ABORT, 'no threads'); END");
    auto failed = restore(folder, archive);
    ASSERT_FALSE(failed.has_value());
    expect_sentence(failed.error(), "this backup holds a record this store refuses: no threads…", BackupFault::refused);
    // File and row are checked separately because they are undone in different ways: a rollback
    // takes back the row but does not reach a file on the disk, which has to be removed by a step
    // of its own.
    EXPECT_FALSE(fs::exists(folder.paths.source_documents / uid("d1"))) << "the written document is removed";
    EXPECT_EQ(folder.rows("SELECT count(*) FROM source_document").front(), "[0]") << "rolled back";
    // Dropped so that the next failure can come from the full store alone.
    folder.exec("DROP TRIGGER refuse_threads");

    // The store may grow by no page: the long message needs several.
    const std::string long_chat = with_uids(fmt::format(
        R"({{"format":"tolvar-chats","threads":[{{"thread":{{"id":"t","created_at":"{0}","updated_at":"{0}"}},)"
        R"("messages":[{{"id":"m","role":"user","content":"{1}","created_at":"{0}"}}]}}]}})",
        "2026-01-02T00:00:00.000Z", std::string(50'000, 'w')), {"t", "m"});
    const auto full_archive = save(files, "full.zip",
                                   ZipMaker().add("memories.json", memories).add("chats.json", long_chat)
                                       .add("documents/" + uid("d1"), "doc").bytes());
    // The count comes back as a row in array form: from "[57]" the substr keeps "57". Setting the
    // limit to the present number of pages leaves the database no room to grow.
    const std::string pages = folder.rows("PRAGMA page_count").front();
    folder.exec("PRAGMA max_page_count = " + pages.substr(1, pages.size() - 2));
    auto full = restore(folder, full_archive);
    // Lifted before the first ASSERT that follows, as the last restore uses the same connection
    // and needs room for its rows.
    folder.exec("PRAGMA max_page_count = 1073741823");
    ASSERT_FALSE(full.has_value());
    // Here no fault is passed: a full disk is a storage failure, and the archive is not blamed.
    expect_sentence(full.error(), "the disk is full, so nothing was saved; free some space and try again");
    EXPECT_FALSE(fs::exists(folder.paths.source_documents / uid("d1"))) << "the written document is removed";

    // The first archive restores in the same folder after both failures. A row or a file that
    // either had left behind could get in its way or be skipped.
    auto restored = restore(folder, archive);
    ASSERT_TRUE(restored.has_value()) << restored.error().message();
    // The row arrives with its class from the archive and the state "ingested", which the
    // archive's record does not carry.
    EXPECT_EQ(folder.rows("SELECT corpus_class, state FROM source_document"),
              (std::vector<std::string>{R"(["personal","ingested"])"}));
}

// Two dangers are put into one archive: a version id that already belongs to another memory here,
// and records this store has forgotten. The seeded rows come first, and the archive is then
// written to clash with them.
TEST(EverythingRestore, CollidingIdsNeverPointAtAnotherMemoryAndForgottenItemsStayForgotten) {
    DataFolder folder;
    // 'mine' owns the versions 'shared' and 'mine-old'. 'gone' and 'gone-doc' are known only from
    // deletion records, with no row of their own, while 'emptied' is still a row but in the state
    // deleted: two different traces of a forgotten item. The memory's current version is set last,
    // once the version exists.
    folder.exec(with_uids(R"sql(
INSERT INTO memory (id, kind, status, created_at) VALUES ('mine', 'assertion', 'active', 'x');
INSERT INTO memory_version (id, memory_id, content, origin_kind, effective_from, created_at) VALUES
  ('shared', 'mine', 'Mine', 'user_entry', 'x', 'x'), ('mine-old', 'mine', 'Old', 'user_entry', 'x', 'x');
UPDATE memory SET current_version_id = 'shared' WHERE id = 'mine';
INSERT INTO audit_event (id, actor, action, entity_type, entity_id, occurred_at) VALUES ('e1', 'user', 'forget', 'memory', 'gone', 'x');
INSERT INTO deletion_record (id, audit_event_id, entity_type, entity_id, scope, verification_result, occurred_at) VALUES
  ('r1', 'e1', 'memory', 'gone', 'purge', 'clean', 'x'), ('r2', 'e1', 'source_document', 'gone-doc', 'purge', 'clean', 'x');
INSERT INTO source_document (id, content_hash, origin, corpus_class, sensitivity, state, ingested_at) VALUES
  ('emptied', 'h', 'o', 'personal', 's', 'deleted', 'x');
)sql", {"mine", "shared", "mine-old", "gone", "gone-doc", "emptied", "theirs", "newer", "someone"}));
    // The members that both versions share, from origin_kind to retired_at, so the text below
    // shows only what differs between them: id, owner, content and the version superseded.
    const std::string version =
        R"("origin_kind":"user_entry","origin_ref":null,"effective_from":"2026-01-02T00:00:00.000Z","created_at":"2026-01-02T00:00:00.000Z","retired_at":null)";
    // 'theirs' gives 'shared' as its current version, an id that is taken here by 'mine'. Its
    // second version, 'newer', names another memory as its owner and supersedes 'mine-old', which
    // is not its own either. Each of these links would tie two memories together if it were kept
    // as written.
    const std::string memories = with_uids(R"({"format":"tolvar-memories","memories":[)"
                                 R"({"id":"theirs","kind":"assertion","status":"active","current_version_id":"shared","created_at":"2026-01-02T00:00:00.000Z","use_in_answers":true,"versions":[)"
                                 R"({"id":"shared","memory_id":"theirs","content":"Theirs",)" + version +
                                 R"(,"supersedes_version_id":null},{"id":"newer","memory_id":"someone","content":"Newer",)" + version +
                                 R"(,"supersedes_version_id":"mine-old"}]},)"
                                 R"({"id":"gone","kind":"assertion","status":"active","current_version_id":null,"created_at":"2026-01-02T00:00:00.000Z","use_in_answers":true,"versions":[]}],)"
                                 R"("documents":[{"id":"gone-doc","content_hash":"h","origin":"o","corpus_class":"personal","sensitivity":"s","ingested_at":"2026-01-02T00:00:00.000Z"},)"
                                 R"({"id":"emptied","content_hash":"h","origin":"o","corpus_class":"personal","sensitivity":"s","ingested_at":"2026-01-02T00:00:00.000Z"}]})", {"mine", "shared", "mine-old", "gone", "gone-doc", "emptied", "theirs", "newer", "someone"});
    TempDir files;
    // The archive brings file copies for both forgotten documents, so a restore that skipped the
    // records but still copied the files would be caught.
    auto counts = restore(folder, save(files, "a.zip",
                                       ZipMaker().add("memories.json", memories).add("documents/" + uid("gone-doc"), "secret")
                                           .add("documents/" + uid("emptied"), "secret").bytes()));
    ASSERT_TRUE(counts.has_value()) << counts.error().message();
    // The one memory is 'theirs'; 'gone' is refused by its deletion record.
    EXPECT_EQ(counts->memories, 1u);
    EXPECT_EQ(counts->documents, 0u);
    EXPECT_EQ(counts->skipped_existing, 3u) << "the forgotten memory and the two forgotten documents";
    EXPECT_TRUE(names_in(folder.paths.source_documents).empty()) << "no forgotten copy comes back onto the disk";
    // 'emptied' stays deleted and is not brought back to life by the archive's record, and
    // 'gone-doc' gets no row at all.
    EXPECT_EQ(folder.rows("SELECT id, state FROM source_document"), (std::vector<std::string>{with_uids(R"(["emptied","deleted"])", {"mine", "shared", "mine-old", "gone", "gone-doc", "emptied", "theirs", "newer", "someone"})}));
    // 'mine' keeps its current version. 'theirs' cannot have 'shared', so it falls back to
    // 'newer', the version of its own that did arrive. The rows are sorted by UUID, so the
    // expected ones have to stand in the order of what uid returns.
    EXPECT_EQ(folder.rows("SELECT id, current_version_id FROM memory ORDER BY id"),
              (std::vector<std::string>{with_uids(R"(["mine","shared"])", {"mine", "shared", "mine-old", "gone", "gone-doc", "emptied", "theirs", "newer", "someone"}), with_uids(R"(["theirs","newer"])", {"mine", "shared", "mine-old", "gone", "gone-doc", "emptied", "theirs", "newer", "someone"})}))
        << "never pointed at a version of another memory; its own last version instead";
    // 'newer' is stored under the memory whose list it stood in, not under the owner it named, and
    // without its link to 'mine-old'. 'shared' still reads "Mine": the archive's text under the
    // same id did not overwrite it.
    EXPECT_EQ(folder.rows("SELECT id, memory_id, content, supersedes_version_id FROM memory_version ORDER BY id"),
              (std::vector<std::string>{with_uids(R"(["mine-old","mine","Old",null])", {"mine", "shared", "mine-old", "gone", "gone-doc", "emptied", "theirs", "newer", "someone"}),
                                        with_uids(R"(["newer","theirs","Newer",null])", {"mine", "shared", "mine-old", "gone", "gone-doc", "emptied", "theirs", "newer", "someone"}),
                                        with_uids(R"(["shared","mine","Mine",null])", {"mine", "shared", "mine-old", "gone", "gone-doc", "emptied", "theirs", "newer", "someone"})}));
}

// A memory whose place a memory forgotten since took is restored as taken
// by none, as sync leaves it: an archive made after the forget names none in
// its place, and its restore says nothing of it; one made before, restored
// where the newer memory was forgotten (here, or on a paired device), says
// that it was forgotten, not that it is not here.
TEST(EverythingRestore, AMemoryWhosePlaceAForgottenMemoryTookIsTakenByNone) {
    // One list for all the SQL and the expected rows, so an id is converted in the same way
    // wherever it stands.
    const std::initializer_list<std::string_view> names{"older", "newer", "v-older", "v-newer", "e1"};
    // What a store that has itself forgotten the newer memory looks like: an ended row, the audit
    // event and the deletion record that refers to it.
    const std::string forgotten_here = with_uids(R"sql(
INSERT INTO memory (id, kind, status, created_at) VALUES ('newer', 'assertion', 'deleted', '2026-01-03T00:00:00.000Z');
INSERT INTO audit_event (id, actor, action, entity_type, entity_id, occurred_at) VALUES ('e1', 'user', 'forget', 'memory', 'newer', 'x');
INSERT INTO deletion_record (id, audit_event_id, entity_type, entity_id, scope, verification_result, occurred_at) VALUES
  ('r1', 'e1', 'memory', 'newer', 'purge', 'clean', 'x');
)sql", names);
    TempDir out;
    fs::path before, after;
    {
        DataFolder source(source_key);
        // Two memories, with 'newer' in the place of 'older'. The links are set by UPDATE after
        // the inserts, when the rows they point to exist.
        source.exec(with_uids(R"sql(
INSERT INTO memory (id, kind, status, created_at) VALUES ('older', 'assertion', 'active', '2026-01-02T00:00:00.000Z'),
  ('newer', 'assertion', 'active', '2026-01-03T00:00:00.000Z');
INSERT INTO memory_version (id, memory_id, content, origin_kind, effective_from, created_at) VALUES
  ('v-older', 'older', 'Lives in Leeds', 'user_entry', '2026-01-02T00:00:00.000Z', '2026-01-02T00:00:00.000Z'),
  ('v-newer', 'newer', 'Lives in York', 'user_entry', '2026-01-03T00:00:00.000Z', '2026-01-03T00:00:00.000Z');
UPDATE memory SET current_version_id = 'v-older', superseded_by = 'newer' WHERE id = 'older';
UPDATE memory SET current_version_id = 'v-newer' WHERE id = 'newer';
)sql", names));
        // Each export gets a folder of its own, so the two archives cannot take each other's name.
        // EXPECT is used because ASSERT returns without a value, which a lambda that returns a
        // path does not allow; a failed export gives an empty path.
        const auto write = [&](const std::string& name) {
            fs::create_directories(out / name);
            auto written = backup::write::export_everything(source.paths, out / name, [](auto, auto) {}, [] { return false; });
            EXPECT_TRUE(written.has_value()) << (written ? "" : written.error().message());
            return written ? fs::path(written->path) : fs::path();
        };
        // Must be written before the update that follows. This archive holds the newer memory
        // alive and 'older' still pointing to it.
        before = write("before");
        // What a forget leaves of the newer memory.
        source.exec(with_uids("UPDATE memory_version SET content = NULL WHERE memory_id = 'newer';"
                              "UPDATE memory SET status = 'deleted' WHERE id = 'newer';",
                              names));
        // The source's row for 'older' still has superseded_by set to 'newer' at this point, since
        // the update touched only the newer memory. The link has therefore to be dropped between
        // this row and the restored one.
        after = write("after");
    }
    const std::string taken_by_none = with_uids(R"(["older",null])", names);
    {
        DataFolder fresh(fresh_key);
        auto counts = restore(fresh, after);
        ASSERT_TRUE(counts.has_value()) << counts.error().message();
        // Only 'older' counts. The ended row of 'newer' does arrive, as the last check of this
        // block shows, but it is not counted as a restored memory.
        EXPECT_EQ(counts->memories, 1u);
        EXPECT_EQ(counts->passed_over.named, std::vector<std::string>{}) << json::dump(backup::restore::to_json(*counts));
        EXPECT_EQ(fresh.rows("SELECT id, superseded_by FROM memory WHERE status != 'deleted'"),
                  std::vector<std::string>{taken_by_none});
        EXPECT_EQ(fresh.rows(with_uids("SELECT status FROM memory WHERE id = 'newer'", names)),
                  std::vector<std::string>{R"(["deleted"])"})
            << "the archive's ended row keeps the newer memory forgotten";
    }
    // The note names the memory that is restored, not the forgotten one, because it is the
    // restored one whose link was changed.
    const std::string said = "memory " + uid("older") +
                             ": the memory that took its place was forgotten; it is restored as taken by none";
    // The same archive is tried against two traces of a forget: a deletion record made in this
    // store, and a row in sync_tomb for one made on another device. Both must give the same result
    // and the same words.
    for (const auto& [where, sql] : {std::pair{"forgotten here", forgotten_here},
                                     std::pair{"deleted on a paired device",
                                               with_uids("INSERT INTO sync_tomb VALUES ('memory', 'newer', 1, 'd', 1)", names)}}) {
        SCOPED_TRACE(where);
        // A fresh folder for each trace, so that neither run can rest on what the other left.
        DataFolder fresh(fresh_key);
        fresh.exec(sql);
        auto counts = restore(fresh, before);
        ASSERT_TRUE(counts.has_value()) << counts.error().message();
        EXPECT_EQ(counts->memories, 1u) << "the newer memory stays forgotten";
        EXPECT_EQ(counts->passed_over.named, std::vector<std::string>{said});
        // The same event as a kind, an id and a key. The key "removed" is what sets this apart
        // from a memory that is merely missing.
        EXPECT_EQ(counts->passed_over.items,
                  (std::vector<backup::restore::PassedItem>{{"memory", uid("older"), "removed"}}));
        EXPECT_EQ(fresh.rows("SELECT id, superseded_by FROM memory WHERE status != 'deleted'"),
                  std::vector<std::string>{taken_by_none});
    }
}

// A text that is not Unicode refuses the one record it stands in, named by
// its place in its list, wherever in the record it stands; every other
// record arrives, and the same archive restored again refuses the same
// records and nothing more.
TEST(EverythingRestore, ATextThatIsNotUnicodeRefusesItsRecordAloneAndTheRestArrives) {
    // Each case places one bad text in four spots: a memory's wording, a thread's title, a
    // thread's tag and a message's content. Good records stand around them, and the archive is
    // restored twice.
    struct Case {
        const char* what;
        std::string bad;  // as it stands between the quotes of a JSON text
    };
    const Case cases[] = {
        {"a lone high surrogate", R"(a\ud800b)"},
        {"a high surrogate before a letter escape", R"(a\ud800\u0041)"},
        {"a lone low surrogate", R"(\udc00)"},
        {"a byte that is not UTF-8", "a\xff"},
        {"an overlong slash", "\xc0\xaf"},
        {"an encoded surrogate", "\xed\xa0\x80"},
    };
    // The quotes are part of the value, so it is put into the JSON without any around it.
    const std::string at = R"("2026-01-02T00:00:00.000Z")";
    // One memory with a single version whose id is the memory's with "-v" after it. Those ids are
    // in the lists given to with_uids too, or the link to the current version would not lead to a
    // UUID.
    const auto memory = [&](const std::string& id, const std::string& content) {
        return R"({"id":")" + id + R"(","kind":"assertion","status":"active","current_version_id":")" + id +
               R"(-v","created_at":)" + at + R"(,"use_in_answers":true,"versions":[{"id":")" + id +
               R"(-v","memory_id":")" + id + R"(","content":")" + content +
               R"(","origin_kind":"user_entry","origin_ref":null,"effective_from":)" + at + R"(,"created_at":)" + at +
               R"(,"retired_at":null,"supersedes_version_id":null}]})";
    };
    const auto thread = [&](const std::string& id, const std::string& title, const std::string& tag) {
        return R"({"id":")" + id + R"(","title":")" + title + R"(","created_at":)" + at + R"(,"updated_at":)" + at +
               R"(,"tags":[")" + tag + R"("]})";
    };
    const auto message = [&](const std::string& id, const std::string& content) {
        return R"({"id":")" + id + R"(","role":"user","content":")" + content + R"(","created_at":)" + at + "}";
    };
    TempDir files;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The good memory comes before the bad one, so the refused record is the second in its
        // list, which is the place the sentence must give.
        const std::string memories = with_uids(R"({"format":"tolvar-memories","memories":[)" + memory("good", "Kept") +
                                                   "," + memory("bad", c.bad) + "]}",
                                               {"good", "bad", "good-v", "bad-v", "titled", "tagged", "kept", "m-good", "m-bad"});
        // Messages first, as the app writes them: a refused message is named
        // before its conversation's record is read.
        const std::string chats = with_uids(R"({"format":"tolvar-chats","threads":[)"
                                  R"({"messages":[],"thread":)" + thread("titled", c.bad, "t") + "},"
                                  R"({"thread":)" + thread("tagged", "T", c.bad) + "},"
                                  R"({"messages":[)" + message("m-good", "Hello") + "," + message("m-bad", c.bad) +
                                  R"(],"thread":)" + thread("kept", "Kept", "t") + "}]}", {"good", "bad", "good-v", "bad-v", "titled", "tagged", "kept", "m-good", "m-bad"});
        const auto archive = save(files, fmt::format("x{}.zip", ++n),
                                  ZipMaker().add("README.md", readme).add("memories.json", memories)
                                      .add("chats.json", chats).bytes());
        DataFolder folder;
        // In the order of reading: memories.json before chats.json, and in it by conversation. The
        // third conversation is not refused, only its second message, so that line names both
        // places.
        const std::vector<std::string> refused = {"memories.json: memory 2", "chats.json: conversation 1",
                                                  "chats.json: conversation 2", "chats.json: conversation 3, message 2"};
        // The second round meets the good records already in the store, so its counts are 0. The
        // refused ones were never stored, so they have to be refused and named again, in the same
        // order.
        for (const bool again : {false, true}) {
            SCOPED_TRACE(again ? "restored again" : "restored");
            auto counts = restore(folder, archive);
            ASSERT_TRUE(counts.has_value()) << counts.error().message();
            EXPECT_EQ(counts->memories, again ? 0u : 1u);
            EXPECT_EQ(counts->chats, again ? 0u : 1u);
            EXPECT_EQ(counts->messages, again ? 0u : 1u);
            std::vector<std::string> named;
            for (const auto& what : counts->passed_over.named) {
                // The part in brackets after this phrase differs from case to case and is cut
                // away; what is left is the place, which is the same for all six.
                const auto cut = what.find(": a text in it is not valid Unicode (");
                EXPECT_NE(cut, std::string::npos) << what;
                named.push_back(what.substr(0, cut));
            }
            EXPECT_EQ(named, refused);
            // Nothing may be left over beyond the named ones: four records are few enough to be
            // named in full.
            EXPECT_EQ(counts->passed_over.more, 0u);
            // The same, as the keys a page words in its own language.
            using backup::restore::PassedItem;
            // The item gives a place in the record's own list as text. The message is "2" within
            // its conversation, and the item does not say which conversation, as the sentence
            // does.
            EXPECT_EQ(counts->passed_over.items,
                      (std::vector<PassedItem>{{"memory", "2", "not_unicode"}, {"thread", "1", "not_unicode"},
                                               {"thread", "2", "not_unicode"}, {"message", "2", "not_unicode"}}));
        }
        EXPECT_EQ(folder.rows("SELECT id FROM memory"), (std::vector<std::string>{with_uids(R"(["good"])", {"good", "bad", "good-v", "bad-v", "titled", "tagged", "kept", "m-good", "m-bad"})}));
        // with_uids matches letter case, so the id "kept" becomes a UUID while the title "Kept"
        // stays a title. That is why the texts in these records are capitalised and the ids are
        // not.
        EXPECT_EQ(folder.rows("SELECT id, title FROM thread"),
                  (std::vector<std::string>{with_uids(R"(["kept","Kept"])", {"good", "bad", "good-v", "bad-v", "titled", "tagged", "kept", "m-good", "m-bad"})}));
        EXPECT_EQ(folder.rows("SELECT id, content FROM message"),
                  (std::vector<std::string>{with_uids(R"(["m-good","Hello"])", {"good", "bad", "good-v", "bad-v", "titled", "tagged", "kept", "m-good", "m-bad"})}));
    }
}

// A memory's version the rules refuse is named and left out alone: a
// memory whose current wording passes comes back with it, as a sync keeps
// a correction whose earlier wording it refused; one whose current wording
// is refused does not come back on an older one. A correction of a wording
// left out is named too.
TEST(EverythingRestore, ARefusedEarlierWordingLeavesTheCurrentOneKept) {
    // Two memories of two wordings each, with the refused one first in the one and last in the
    // other. That shows that it is the current wording which decides whether a memory comes back.
    const std::string at = R"("2026-01-02T00:00:00.000Z")";
    const auto version = [&](const std::string& memory_id, const std::string& id, const std::string& content,
                             const char* kind, const std::string& supersedes) {
        return R"({"id":")" + id + R"(","memory_id":")" + memory_id + R"(","content":")" + content + R"(","origin_kind":")" + kind +
               R"(","origin_ref":null,"effective_from":)" + at + R"(,"created_at":)" + at +
               R"(,"retired_at":null,"supersedes_version_id":)" +
               (supersedes.empty() ? std::string("null") : "\"" + supersedes + "\"") + "}";
    };
    // The first version is an entry and the second a correction that supersedes it and is current.
    // A refused first version therefore leaves a link that leads nowhere unless the restore clears
    // it.
    const auto memory = [&](const std::string& id, const std::string& first, const std::string& second) {
        return R"({"id":")" + id + R"(","kind":"assertion","status":"active","current_version_id":")" + id +
               R"(-v2","created_at":)" + at + R"(,"use_in_answers":true,"versions":[)" +
               version(id, id + "-v1", first, "user_entry", "") + "," +
               version(id, id + "-v2", second, "user_correction", id + "-v1") + "]}";
    };
    // The refused wording is made of two direction controls and nothing else. It is valid Unicode,
    // so it is a rule on wordings that refuses it and not the check on encoding. The correction c1
    // names 'corrected-v1', the version that is left out.
    const std::string memories = with_uids(R"({"format":"tolvar-memories","memories":[)" +
                                 memory("corrected", R"(\u202e\u2066)", "Tea at four") + "," +
                                 memory("undone", "Tea at five", R"(\u202e\u2066)") + R"(],"corrections":[)" +
                                 R"({"id":"c1","memory_id":"corrected","prior_version_id":"corrected-v1",)"
                                 R"("actor":"user","reason":null,"occurred_at":)" + at + "}]}", {"corrected", "undone", "corrected-v1", "corrected-v2", "undone-v1", "undone-v2", "c1"});
    TempDir files;
    const auto archive = save(files, "x.zip", ZipMaker().add("README.md", readme).add("memories.json", memories).bytes());
    DataFolder folder;
    auto counts = restore(folder, archive);
    ASSERT_TRUE(counts.has_value()) << counts.error().message();
    EXPECT_EQ(counts->memories, 1u);
    std::vector<std::string> named;
    // Cut at the first colon: what stands before it names the record, and the reason after it is
    // not compared here.
    for (const auto& what : counts->passed_over.named) named.push_back(what.substr(0, what.find(':')));
    // 'undone' is named for its refused version, and its good first version is not mentioned
    // although it does not arrive either. The correction is named last, for the wording it
    // corrected.
    EXPECT_EQ(named, (std::vector<std::string>{"memory " + uid("corrected") + "'s version " + uid("corrected-v1"),
                                               "memory " + uid("undone") + "'s version " + uid("undone-v2"),
                                               "correction " + uid("c1")}));
    // One row in all. 'undone' is absent, with its older wording, and the version kept for
    // 'corrected' supersedes nothing, since the one it corrected is not here.
    EXPECT_EQ(folder.rows("SELECT m.id, m.current_version_id, v.content, v.supersedes_version_id FROM memory m "
                          "JOIN memory_version v ON v.memory_id = m.id"),
              (std::vector<std::string>{with_uids(R"(["corrected","corrected-v2","Tea at four",null])", {"corrected", "undone", "corrected-v1", "corrected-v2", "undone-v1", "undone-v2", "c1"})}));
    EXPECT_EQ(folder.rows("SELECT count(*) FROM correction_event"), (std::vector<std::string>{"[0]"}));
}

// However many of a memory's earlier wordings are refused, and wherever in
// its chain, the wordings kept form one chain from the first kept to the
// current one, so its history and its detail still open.
TEST(EverythingRestore, ARefusedWordingInsideAChainLeavesTheRestOneChain) {
    const std::string bad = R"(\u202e\u2066)";
    // `kept` is both what the history must read and the measure for the number passed over: a
    // wording is either in it or refused.
    struct Case {
        const char* name;
        std::vector<std::string> wordings;   // each correcting the one before, the last current
        std::vector<std::string> kept;       // the history read back, first to current
    };
    // The cases differ in how far a kept wording has to reach back for its predecessor: over one
    // refused version, over two, several times in one chain, or to nothing when the first is
    // refused.
    const Case cases[] = {
        {"the middle of three refused", {"Bees in May", bad, "Bees in June"}, {"Bees in May", "Bees in June"}},
        {"two in a row refused", {"Bees in May", bad, bad, "Bees in July"}, {"Bees in May", "Bees in July"}},
        {"every other one refused", {"a1", bad, "a3", bad, "a5", bad, "a7"}, {"a1", "a3", "a5", "a7"}},
        {"the first and a middle one refused", {bad, "b2", bad, "b4"}, {"b2", "b4"}},
    };
    const std::string at = R"("2026-01-02T00:00:00.000Z")";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string memory_id = "00000000-0000-4000-8000-0000000000f1";
        // Two digits fill the last group of the UUID up to its twelve, so the ids sort in the
        // order of the wordings. The ids are whole UUIDs already, and with_uids is not needed.
        const auto version_id = [&](std::size_t i) { return fmt::format("00000000-0000-4000-8000-0000000001{:02}", i); };
        std::string versions;
        // Every version names the one just before it, refused or not. In the third case a3 names
        // version 1, which is refused, so the link has to be moved to version 0, which holds a1,
        // for the chain to hold.
        for (std::size_t i = 0; i < c.wordings.size(); ++i)
            versions += fmt::format(
                R"({}{{"id":"{}","memory_id":"{}","content":"{}","origin_kind":"{}","origin_ref":null,)"
                R"("effective_from":{},"created_at":{},"retired_at":null,"supersedes_version_id":{}}})",
                i ? "," : "", version_id(i), memory_id, c.wordings[i], i ? "user_correction" : "user_entry", at, at,
                i ? "\"" + version_id(i - 1) + "\"" : std::string("null"));
        const std::string memories =
            fmt::format(R"({{"format":"tolvar-memories","memories":[{{"id":"{}","kind":"assertion","status":"active",)"
                        R"("current_version_id":"{}","created_at":{},"use_in_answers":true,"versions":[{}]}}]}})",
                        memory_id, version_id(c.wordings.size() - 1), at, versions);
        TempDir files;
        const auto archive = save(files, "x.zip", ZipMaker().add("README.md", readme).add("memories.json", memories).bytes());
        DataFolder folder;
        auto counts = restore(folder, archive);
        ASSERT_TRUE(counts.has_value()) << counts.error().message();
        EXPECT_EQ(counts->memories, 1u);
        // One note for each refused wording: with seven wordings and four kept, three are named.
        EXPECT_EQ(counts->passed_over.named.size(), c.wordings.size() - c.kept.size());
        auto history = memory::history(folder.conn, memory_id);
        ASSERT_TRUE(history.has_value()) << history.error().message();
        std::vector<std::string> read;
        for (const auto& v : *history) read.push_back(v.content + (v.is_current ? " (current)" : ""));
        // The mark is added to the last wording only, so the comparison also fails when an earlier
        // one is given as current or when none is.
        auto expected = c.kept;
        expected.back() += " (current)";
        EXPECT_EQ(read, expected);
        // The detail is opened as well, since it reads the current version by its own call and
        // must agree with the end of the history.
        auto detail = memory::open_detail(folder.conn, memory_id);
        ASSERT_TRUE(detail.has_value()) << detail.error().message();
        EXPECT_EQ(detail->version.content, c.kept.back());
    }
}

// The highest resident size the process has had so far, which Linux gives in KB. It does not fall
// when memory is freed, so the difference between two calls is the growth past the earlier peak
// and not the memory in use.
long peak_rss_kb() {
    rusage use{};
    getrusage(RUSAGE_SELF, &use);
    return use.ru_maxrss;
}

// A small archive of a million tiny records of each kind, or of lists inside
// records past their bound in one record or in all of them: refused before
// they are read, each with the sentence that names its bound, and the
// process grows by far less than the 1 GB the app's readers keep. Most
// records are `{}`, which the read proper leaves out one by one: a count
// that came only as they were read would restore what is left instead, as
// a list at its bound exactly does, naming the first record it left out.
TEST(EverythingRestore, AMillionTinyRecordsAreRefusedBeforeTheyAreRead) {
    // The text is reserved in one go: each record with one byte for its comma, and two for the
    // brackets. That avoids repeated copies while a million records are joined.
    auto list_of = [](std::string_view record, std::size_t n) {
        std::string text = "[";
        text.reserve(n * (record.size() + 1) + 2);
        for (std::size_t i = 0; i < n; ++i) {
            if (i) text += ',';
            text += record;
        }
        return text + "]";
    };
    auto many = [&](std::string_view envelope, std::string_view list, std::string_view record, std::size_t n) {
        return fmt::format(R"({{"format":"{}","{}":{}}})", envelope, list, list_of(record, n));
    };
    // It has all that names a message but no content, and is kept as short as that allows, so a
    // million of them still make a small archive.
    const std::string tiny_message = R"({"id":"m","role":"user","created_at":"a"})";
    const std::string thread = R"("thread":{"id":"t","created_at":"a","updated_at":"a"})";
    using Files = std::vector<std::pair<std::string, std::string>>;
    // One struct serves both outcomes. Past a bound `sentence` is the refusal; at a bound it is
    // the beginning of the first note, and left_out is the number of notes in all.
    struct Case {
        Files files;
        std::string sentence;  // the detail, or its beginning when it ends with "…"; at a bound, the first left out
        std::uint64_t left_out = 0;  // at a bound, the records left out
    };
    // 26 conversations of 20,000 messages make 520,000, past the total of 500,000, while 25 make
    // exactly 500,000 and are read. There 500,000 messages and 25 conversations are left out,
    // hence 500,025. The people are split over two files, 10,000 and 1, to show that the bound is
    // on their sum.
    std::vector<Case> cases = {
        {{{"chats.json", many("tolvar-chats", "threads", "{" + thread + R"(,"messages":[)" + tiny_message + "]}",
                              1'000'000)}},
         "this backup holds more than 50000 conversations; a restore takes at most 50000."},
        {{{"chats.json", R"({"format":"tolvar-chats","threads":[{)" + thread + R"(,"messages":)" +
                             list_of(tiny_message, 1'000'000) + "}]}"}},
         "this backup holds more than 20000 messages in one conversation; a restore takes at most 20000."},
        // Every conversation within its own bound, all of them past the total.
        {{{"chats.json", many("tolvar-chats", "threads", "{" + thread + R"(,"messages":)" + list_of("{}", 20'000) + "}",
                              26)}},
         "this backup holds more than 500000 messages; a restore takes at most 500000."},
        {{{"chats.json", many("tolvar-chats", "threads", "{" + thread + R"(,"messages":)" + list_of("{}", 20'000) + "}",
                              25)}},
         // each message, and each conversation for its id of no kind a thread has
         "chats.json: conversation 1, message 1: it has no id", 500'025},
        {{{"assistants.json", many("tolvar-assistants", "assistants", R"({"id":"a","name":"A"})", 1'000'000)}},
         "this backup holds more than 1000 assistants; a restore takes at most 1000."},
        {{{"schedules.json", many("tolvar-schedules", "schedules", R"({"id":"s"})", 1'000'000)}},
         "this backup holds more than 1000 schedules; a restore takes at most 1000."},
        {{{"memories.json",
           many("tolvar-memories", "person_aliases", R"({"alias":"a","canonical":"b","created_at":"a"})", 10'000)},
          {"people.json", many("tolvar-people", "person_aliases", "{}", 1)}},
         "this backup holds more than 10000 people; a restore takes at most 10000."},
    };
    // `one` and `all` are the words the sentence uses for the two bounds: the list within a single
    // record, and such lists taken together.
    struct Inner {
        std::string file, envelope, list, record, member, one, all;
    };
    const Inner inner[] = {
        {"memories.json", "tolvar-memories", "memories", "memory", "versions", "versions of one memory", "memory versions"},
        {"commitments.json", "tolvar-commitments", "commitments", "commitment", "history", "changes of one commitment",
         "commitment changes"},
        {"commitments.json", "tolvar-commitments", "commitments", "commitment", "links", "links of one commitment",
         "commitment links"},
    };
    for (const auto& i : inner) {
        // `each` is the number of empty items in one record's list and `n` the number of records,
        // so their product is what the total is judged by.
        const auto records = [&](std::size_t each, std::size_t n) {
            return Files{{i.file, many(i.envelope, i.list, fmt::format(R"({{"{}":{}}})", i.member, list_of("{}", each)), n)}};
        };
        // Each list is tried three ways: a million items in one record, past 20,000; 26 records of
        // 20,000, past 500,000 in all; and 25 such records, exactly at it.
        cases.push_back({records(1'000'000, 1),
                         fmt::format("this backup holds more than 20000 {}; a restore takes at most 20000.", i.one)});
        cases.push_back({records(20'000, 26),
                         fmt::format("this backup holds more than 500000 {}; a restore takes at most 500000.", i.all)});
        // Only 25 are left out here, not 500,025: the outer record lacks its own members and goes
        // as a whole, so its items are not named one by one as messages are.
        cases.push_back({records(20'000, 25), fmt::format("{}: {} 1: it has no ", i.file, i.record), 25});
    }
    TempDir files;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sentence);
        ZipMaker zip;
        zip.add("README.md", readme);
        for (const auto& [name, text] : c.files) zip.add(name, text, {.method = 8});
        const auto archive = save(files, fmt::format("m{}.zip", ++n), zip.bytes());
        // Confirms that the size of the file gives no warning: the archive is below 1 MiB however
        // many records it unfolds to.
        EXPECT_LT(fs::file_size(archive), 1u << 20) << "a small archive";
        DataFolder folder;
        // Taken after the text and the archive have been built, so their memory is already part of
        // the peak and is not laid to the restore.
        const long before = peak_rss_kb();
        const auto started = std::chrono::steady_clock::now();
        auto counts = restore(folder, archive);
        const auto took = std::chrono::steady_clock::now() - started;
        // Past a bound the archive holds too much; at it, each record is
        // read and left out for what it lacks.
        const bool past = c.sentence.starts_with("this backup holds more than");
        if (past) {
            ASSERT_FALSE(counts.has_value());
            expect_sentence(counts.error(), c.sentence, BackupFault::too_large);
        } else {
            ASSERT_TRUE(counts.has_value()) << counts.error().message();
            ASSERT_FALSE(counts->passed_over.named.empty());
            EXPECT_TRUE(counts->passed_over.named[0].starts_with(c.sentence)) << counts->passed_over.named[0];
            // Not every record left out is named, as half a million sentences would be a burden of
            // their own. The rest are counted in `more`, and the two together must account for
            // each one.
            EXPECT_EQ(counts->passed_over.named.size() + counts->passed_over.more, c.left_out);
        }
        // 256 << 10 is 262,144, in the KB that peak_rss_kb returns.
        EXPECT_LT(peak_rss_kb() - before, 256l << 10) << "grew by more than 256 MB";
        EXPECT_LT(took, std::chrono::seconds(20));
        // A conversation whose every message was left out restores with none.
        EXPECT_EQ(folder.rows("SELECT id FROM message UNION ALL SELECT id FROM schedule WHERE built_in = 0 UNION ALL "
                              "SELECT id FROM memory UNION ALL SELECT id FROM commitment UNION ALL "
                              "SELECT alias FROM person_alias"),
                  std::vector<std::string>{});
        if (past) {
            // A refusal must leave no conversation behind either. The query above does not cover
            // threads, so they are asked for here.
            EXPECT_EQ(folder.rows("SELECT id FROM thread"), std::vector<std::string>{});
        }
    }
}

// sync.json's stamps are counted before one is read: at their bound the
// backup restores, one past it is refused as too large, and neither is held
// whole. A stamp of a table this version does not sync counts as well.
TEST(EverythingRestore, SyncStampsPastTheirCountAreRefusedBeforeTheyAreRead) {
    // Four million is taken as well, and one more is refused; the loop runs the two side by side.
    constexpr std::size_t bound = 4'000'000;
    TempDir files;
    for (const std::size_t n : {bound, bound + 1}) {
        // The entries stand under "removed" for a table called "elsewhere", and the list of
        // devices is empty, so what can put this file past a bound is their number.
        SCOPED_TRACE(n);
        std::string text = R"({"format":"tolvar-sync","stamps":{"devices":[],"removed":{"elsewhere":{)";
        // Twelve bytes suffice for the longest entry: ,"4000000":0 has a comma, two quotes, seven
        // digits, a colon and a zero.
        text.reserve(text.size() + n * 12);
        for (std::size_t i = 0; i < n; ++i) text += fmt::format(R"({}"{}":0)", i ? "," : "", i);
        // Closes the four objects opened at the start: the table, `removed`, `stamps` and the file
        // itself.
        text += "}}}}";
        ZipMaker zip;
        zip.add("README.md", readme);
        zip.add("sync.json", text, {.method = 8});
        const auto archive = save(files, fmt::format("s{}.zip", n), zip.bytes());
        text = {};
        DataFolder folder;
        const long before = peak_rss_kb();
        auto counts = restore(folder, archive);
        // Checked for both sizes and before the outcome, so the accepted archive is held to the
        // same limit as the refused one.
        EXPECT_LT(peak_rss_kb() - before, 256l << 10) << "grew by more than 256 MB";
        if (n == bound) {
            EXPECT_TRUE(counts.has_value()) << counts.error().message();
        } else {
            ASSERT_FALSE(counts.has_value());
            expect_sentence(counts.error(),
                            "this backup holds more than 4000000 records with sync stamps; a restore takes at most 4000000.",
                            BackupFault::too_large);
        }
    }
}

}  // namespace
}  // namespace tolvar::testing
