// The memory export folder on real stores and real folders: what a finished
// export holds, its names, its refusals, and what a kill at each step leaves
// for the next start to settle.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <sqlite3.h>

#include "at_rest/protected_files.h"
#include "barrier.h"
#include "memory/documents.h"
#include "memory/export/folder.h"
#include "memory/fixture.h"
#include "memory/records.h"
#include "memory/resume.h"
#include "schema/open.h"
#include "support/migrated_store.h"
#include "support/planted.h"
#include "support/temp_dir.h"
#include "support/within_seconds.h"

namespace tolvar::memory::exports {
namespace {

namespace fs = std::filesystem;
using testing::MemoryStore;

// Gives the permission bits alone, without the file type. If the call to stat fails, the zeroed
// struct gives 0, which matches none of the modes expected below.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

// One stored document, sealed when the store is, with its recorded hash.
void add_document(MemoryStore& store, const std::string& id, const std::string& bytes, bool stored = true) {
    const auto paths = inference::DataPaths::under(store.dir.path());
    // The folder is made even when no copy is stored, so a lost copy means a missing file in a
    // folder that exists.
    fs::create_directories(paths.source_documents);
    if (stored) {
        auto written = at_rest::write_protected(paths.source_documents / id,
                                                {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
        // ASSERT in a helper leaves the helper only, and needs it to return void. The calling test
        // goes on, but is marked as failed.
        ASSERT_TRUE(written) << written.error().message;
    }
    // The hash is taken over the plain bytes, not the sealed ones. With stored set to false this
    // row is the only trace of the document. The values are pasted into the SQL, so an id must not
    // contain a single quote. The kind, notes, is the one whose size limit a later test asks for.
    store.exec("INSERT INTO source_document VALUES ('" + id + "', '" + sha256_hex(bytes) +
               "', 'notes', 'personal', 'normal', 'ingested', '2026-01-01')");
}

// Each export made in this process goes through here, with the data paths taken from the store's
// own folder. Without a third argument the cancel check is empty.
Result<ExportOutcome> run_export(MemoryStore& store, const fs::path& dest, CancelCheck cancel = {}) {
    return export_cancellable(*store.db, inference::DataPaths::under(store.dir.path()), dest.string(), cancel);
}

TEST(ExportFolder, FinishedFolderIsCompleteStampedAuditedAndPrivate) {
    // An encrypted store makes the copies on disk differ from the plain bytes, so the later
    // comparisons show that the export opened them.
    MemoryStore store{MemoryStore::Encrypted{}};
    store.remember("I like green tea");
    add_document(store, "d1", "first document\n");
    add_document(store, "d2", std::string(70000, 'x'));
    const std::string sealed = testing::read_file(store.dir / "source-documents/d1");
    // This checks the starting point: if the stored copy were already plain, finding plain bytes
    // in the export would prove nothing.
    ASSERT_TRUE(at_rest::has_protected_magic(at_rest::Bytes(sealed.begin(), sealed.end()))) << "stored copies are sealed";
    const fs::path dest = store.dir / "chosen" / "exports";
    // SQLite gives the day in UTC, and the folder's name is expected to carry that same day.
    const std::string today = store.text("SELECT strftime('%Y-%m-%d', 'now')");

    auto out = run_export(store, dest);
    ASSERT_TRUE(out) << out.error().message();
    const fs::path folder = dest / ("tolvar-export-" + today);
    EXPECT_EQ(out->destination, folder.string());
    EXPECT_EQ(out->memories, 1u);
    EXPECT_EQ(out->versions, 1u);
    EXPECT_EQ(out->documents, 2u);

    const std::string readme = testing::read_file(folder / "README.md");
    // The README's exact size and line count are fixed here, and the size is used again in the sum
    // below. A change to its wording has to update both places.
    EXPECT_EQ(readme.size(), 2323u);
    EXPECT_EQ(std::count(readme.begin(), readme.end(), '\n'), 28);
    EXPECT_EQ(testing::read_file(folder / "documents/d1"), "first document\n");
    // Comparing hashes means that a mismatch prints two short digests and not 70000 letters.
    EXPECT_EQ(sha256_hex(testing::read_file(folder / "documents/d2")), sha256_hex(std::string(70000, 'x')));

    auto main = decode_export_file(testing::read_file(folder / "tolvar-export.json"));
    ASSERT_TRUE(main) << main.error().text();
    // The main file carries the finished folder's name, not a temporary one ending in .tmp.
    EXPECT_EQ(main->folder_name, "tolvar-export-" + today);
    EXPECT_EQ(main->export_id, out->export_id);
    EXPECT_FALSE(fs::exists(folder / "tolvar-export.json.stamp"));

    EXPECT_EQ(store.count("SELECT count(*) FROM audit_event WHERE action = 'export'"), 1);
    // The audit entry packs the new id and the four counts into one text, so their order and
    // separators are part of what is checked.
    EXPECT_EQ(store.text("SELECT entity_id FROM audit_event WHERE action = 'export'"),
              out->export_id + ";memories=1;versions=1;documents=2;commitments=0");
    // While an export runs it has a row in this table, as the kill tests below show. A finished
    // export must take it away, or the next start would try to settle it.
    EXPECT_EQ(store.count("SELECT count(*) FROM interrupted_operation"), 0);

    // The chosen folder did not exist before, so its mode is the export's doing as well as those
    // of the folders inside it.
    EXPECT_EQ(mode_of(dest), 0700u);
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(folder / "documents"), 0700u);
    EXPECT_EQ(mode_of(folder / "tolvar-export.json"), 0600u);
    EXPECT_EQ(mode_of(folder / "documents/d2"), 0600u);
    // The reported size is the sum over the files: the main file, 2323 bytes of README, 15 for
    // "first document" with its line break, and 70000 for the second copy.
    EXPECT_EQ(out->size_bytes, fs::file_size(folder / "tolvar-export.json") + 2323u + 15u + 70000u);

    const auto answer = json::dump(to_json(*out));
    // The answer keeps its own order, with documents before commitments, and is not sorted by key.
    EXPECT_EQ(answer.substr(0, 13), R"({"export_id":)");
    EXPECT_NE(answer.find(R"("documents":2,"commitments":0,"size_bytes":)"), std::string::npos);

    // Again the same day: the next free name.
    auto again = run_export(store, dest);
    ASSERT_TRUE(again) << again.error().message();
    // The first repeat gets -2; the plain name counts as the first, so there is no -1.
    EXPECT_EQ(again->destination, (dest / ("tolvar-export-" + today + "-2")).string());
    EXPECT_NE(again->export_id, out->export_id);
}

TEST(ExportFolder, LostCopyGoesOutEmptyAndAnAuditedRowDoesNotStandInForANewExport) {
    MemoryStore store;
    // Only the row is written, with the hash of bytes that were never put on disk.
    add_document(store, "gone", "never stored", false);
    const fs::path dest = store.dir / "out";
    fs::create_directories(dest / "tolvar-export-old");
    // The planted row says that an earlier export into this folder got as far as its audit entry.
    // Its path ends in a slash, which the path given to the new export does not have.
    store.exec("INSERT INTO interrupted_operation VALUES ('row1', 'export', 'old|dest=" + dest.string() +
               "/', 'audited', '2026-01-01', '2026-01-01')");
    auto out = run_export(store, dest);
    ASSERT_TRUE(out) << out.error().message();
    // A new id shows that a fresh export was made and the old one's was not handed back.
    EXPECT_NE(out->export_id, "old");
    // A lost copy becomes an empty file and the export still succeeds, though an empty file does
    // not match the recorded hash. This differs from a copy that is present but changed, which
    // ends the export in the next test.
    EXPECT_EQ(fs::file_size(fs::path(out->destination) / "documents/gone"), 0u);
    EXPECT_EQ(store.count("SELECT count(*) FROM interrupted_operation"), 0);
    // The one entry belongs to the new export; clearing the old row adds none.
    EXPECT_EQ(store.count("SELECT count(*) FROM audit_event WHERE action = 'export'"), 1);
}

TEST(ExportFolder, ACopyThatNoLongerMatchesItsRecordedHashEndsTheExport) {
    MemoryStore store{MemoryStore::Encrypted{}};
    add_document(store, "d1", "first document\n");
    add_document(store, "d2", "second document\n");
    // The second copy changed after it was recorded, by one byte and same size.
    const std::string changed = "second documenT\n";
    const auto paths = inference::DataPaths::under(store.dir.path());
    // The changed bytes are written the proper way, so the copy can still be opened. What refuses
    // it is the comparison with the recorded hash, and with the size unchanged a check of length
    // alone would miss it.
    ASSERT_TRUE(at_rest::write_protected(paths.source_documents / "d2",
                                         {reinterpret_cast<const std::uint8_t*>(changed.data()), changed.size()}));
    const fs::path dest = store.dir / "out";
    auto out = run_export(store, dest);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), "storage_failure");
    EXPECT_NE(out.error().message().find("verification: document d2 hash does not match its record"), std::string::npos)
        << out.error().message();
    // Both outcomes are accepted: the destination was never made, or it was made and is empty
    // again.
    EXPECT_TRUE(!fs::exists(dest) || fs::is_empty(dest));
    EXPECT_EQ(store.count("SELECT count(*) FROM audit_event WHERE action = 'export'"), 0);
}

// A copy read through a link would pass the hash check when what it leads to
// holds the recorded bytes: a link at the copy's name, or at the copies'
// folder moved elsewhere and linked back, ends the export instead, with
// nothing left at the destination and nothing removed through the link.
TEST(ExportFolder, ACopyIsNotReadThroughALinkEvenWhenItsBytesMatch) {
    const std::string bytes = "first document\n";
    struct Plant {
        const char* name;
        // Each plant gets the store's paths and a folder outside the store, and leaves the
        // original bytes reachable under the old path through a link.
        std::function<void(const inference::DataPaths&, const fs::path& elsewhere)> plant;
    };
    const Plant plants[] = {
        {"a link at the copy's name",
         [&](const inference::DataPaths& paths, const fs::path& elsewhere) {
             // The file is moved and not copied, so the bytes behind the link are the recorded
             // ones and the hash alone could not tell the difference. A rename works only within
             // one file system.
             fs::rename(paths.source_documents / "d1", elsewhere / "d1");
             fs::create_symlink(elsewhere / "d1", paths.source_documents / "d1");
         }},
        {"the copies' folder moved elsewhere and linked back",
         [](const inference::DataPaths& paths, const fs::path& elsewhere) {
             // Here the copy itself is an ordinary file and only its parent is a link, so looking
             // at the last part of the path would not be enough.
             fs::rename(paths.source_documents, elsewhere / "moved");
             fs::create_directory_symlink(elsewhere / "moved", paths.source_documents);
         }},
    };
    for (const auto& plant : plants) {
        SCOPED_TRACE(plant.name);
        // A fresh store for each plant, because the first plant leaves its document folder
        // altered.
        MemoryStore store;
        add_document(store, "d1", bytes);
        testing::TempDir elsewhere;
        const auto paths = inference::DataPaths::under(store.dir.path());
        plant.plant(paths, elsewhere.path());
        const fs::path dest = store.dir / "out";
        auto out = run_export(store, dest);
        EXPECT_FALSE(out) << "read through the link";
        EXPECT_TRUE(!fs::exists(dest) || fs::is_empty(dest));
        EXPECT_EQ(store.count("SELECT count(*) FROM audit_event WHERE action = 'export'"), 0);
        // The moved copy must still be there: cleaning up after the refusal must not reach through
        // the link.
        EXPECT_FALSE(fs::is_empty(elsewhere.path()));
    }
}

// A stored copy is read within its kind's limit: at the limit it goes out;
// one byte past it, or a sparse file of 100 GB at its name, ends the export
// at once saying the document is too large, with nothing left behind.
TEST(ExportFolder, ACopyPastItsKindsLimitEndsTheExportInWords) {
    // The store is not encrypted, so the file on disk has the length of the document itself and
    // can be resized directly to the sizes under test.
    MemoryStore store;
    const std::uint64_t limit = stored_copy_limit("notes");
    add_document(store, "d1", std::string(limit, 'a'));
    const fs::path copy = inference::DataPaths::under(store.dir.path()).source_documents / "d1";
    ASSERT_TRUE(run_export(store, store.dir / "first")) << "at the limit";
    // The second size is 100 times 2 to the power 30, or 107374182400 bytes. Growing a file this
    // way leaves a hole on file systems that support it, so the space is not used up.
    for (const std::uint64_t size : {limit + 1, std::uint64_t{100} << 30}) {
        SCOPED_TRACE(size);
        fs::resize_file(copy, size);
        const fs::path dest = store.dir / "out";
        auto out = run_export(store, dest);
        ASSERT_FALSE(out);
        // The grown copy no longer matches its hash either, yet the error is about size. The limit
        // is therefore applied before the hash is compared.
        const auto* too_large = out.error().as<errors::DocumentTooLarge>();
        ASSERT_TRUE(too_large) << out.error().message();
        EXPECT_EQ(too_large->max_bytes, limit);
        EXPECT_EQ(too_large->actual_bytes, size);
        EXPECT_TRUE(!fs::exists(dest) || fs::is_empty(dest));
    }
    // The one entry is from the export at the limit; the two refused ones add nothing.
    EXPECT_EQ(store.count("SELECT count(*) FROM audit_event WHERE action = 'export'"), 1);
}

TEST(ExportFolder, CancelAndInjectedFailuresLeaveNoTemporaryFolderAndNoRow) {
    MemoryStore store;
    store.remember("a fact");
    add_document(store, "d1", "bytes");
    const fs::path dest = store.dir / "out";
    // This check says yes at the first ask, before anything of the export is written.
    auto cancelled = run_export(store, dest, [] { return true; });
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind(), "cancelled");

    int asked = 0;  // the first ask is before the write, the second before the document copy
    cancelled = run_export(store, dest, [&] { return ++asked == 2; });
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind(), "cancelled");

    // The two names pick out different places at which a write is made to fail. The variable is
    // cleared straight after the call, so the later tests run without it.
    for (const char* point : {"memory::export::write", "memory::export::temp_write"}) {
        ::setenv("TOLVAR_FAIL_AT", point, 1);
        auto failed = run_export(store, dest);
        ::unsetenv("TOLVAR_FAIL_AT");
        ASSERT_FALSE(failed);
        EXPECT_NE(failed.error().message().find("the destination write failed (injected"), std::string::npos);
    }
    // The call throws if the folder is missing, so this also shows that the destination itself
    // stays behind, without contents.
    EXPECT_TRUE(fs::is_empty(dest));
    EXPECT_EQ(store.count("SELECT count(*) FROM interrupted_operation"), 0);
    EXPECT_EQ(store.count("SELECT count(*) FROM audit_event WHERE action = 'export'"), 0);
}

// The order in which a folder lists its entries is not specified, so the names are sorted before
// they are compared. A missing folder throws here.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The folder the person chose is the one written into, whatever its name
// comes to mean meanwhile: swapped for a link to elsewhere during the copies
// or between the read-back and the move into place, the whole export still
// lands in the folder that was opened, and the link's target gets nothing.
// A cancel after the swap takes the memories in clear out of the folder that
// holds them, not out of the link's target.
TEST(ExportFolder, ADestinationSwappedForALinkMidWayIsNotWrittenThrough) {
    struct Case {
        const char* name;
        int swap_at;    // the ask that swaps: 2 before the first copy, 4 after the read-back
        int cancel_at;  // 0: never
    };
    // With two documents the check is asked four times: before the write, before each of the two
    // copies, and after the read-back. In the third case the swap comes before the first copy and
    // the cancel before the second, so memories and one document are already on disk. A new ask,
    // or another document, would shift these numbers.
    const Case cases[] = {
        {"swapped during the copies", 2, 0},
        {"swapped before the move into place", 4, 0},
        {"swapped during the copies, then cancelled", 2, 3},
    };
    MemoryStore store;
    store.remember("a fact kept in clear");
    add_document(store, "d1", "first document\n");
    add_document(store, "d2", "second document\n");
    const std::string today = store.text("SELECT strftime('%Y-%m-%d', 'now')");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own parent folder while the store is shared, so the plain name for the
        // day is free each time and no -2 appears.
        testing::TempDir out;
        const fs::path chosen = out / "chosen", moved = out / "moved", elsewhere = out / "elsewhere";
        fs::create_directories(chosen);
        fs::create_directories(elsewhere);
        int asked = 0;
        auto result = run_export(store, chosen, [&] {
            ++asked;
            if (asked == c.swap_at) {
                // After these two steps the old path leads to the other folder, while the folder
                // opened at the start lives on under a new name. Code that went back to the path
                // by name would write into the wrong place.
                fs::rename(chosen, moved);
                fs::create_directory_symlink(elsewhere, chosen);
            }
            // The count is at least 1 by now, so a cancel_at of 0 can't match.
            return asked == c.cancel_at;
        });
        // Without this, an export that asked fewer times would never swap the folder, and the
        // checks below would pass without testing anything.
        ASSERT_GE(asked, c.swap_at);
        EXPECT_TRUE(names_in(elsewhere).empty());
        if (c.cancel_at != 0) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind(), "cancelled");
            // The cancelled export cleans the folder it had opened, under its new name, so no
            // memory in clear is left there.
            EXPECT_TRUE(names_in(moved).empty());
            continue;
        }
        ASSERT_TRUE(result) << result.error().message();
        const std::string name = "tolvar-export-" + today;
        // Exactly one entry, with its final name: the temporary folder was renamed in place and
        // nothing was left next to it.
        ASSERT_EQ(names_in(moved), std::vector<std::string>{name});
        const fs::path done = moved / name;
        // Upper case sorts before lower case in byte order, which puts README.md first.
        EXPECT_EQ(names_in(done), (std::vector<std::string>{"README.md", "documents", "tolvar-export.json"}));
        EXPECT_EQ(testing::read_file(done / "documents/d2"), "second document\n");
        auto decoded = decode_export_file(testing::read_file(done / "tolvar-export.json"));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->folder_name, name) << "stamped in the folder written";
        std::uint64_t size = 0;
        for (const auto& e : fs::recursive_directory_iterator(done))
            if (e.is_regular_file()) size += e.file_size();
        EXPECT_EQ(result->size_bytes, size);
    }
    // The count covers the three cases together, the cancelled one included.
    EXPECT_EQ(store.count("SELECT count(*) FROM interrupted_operation"), 0);
}

TEST(ExportFolder, AForgetOfAnExportedIdWaitsUntilTheExportReturns) {
    MemoryStore store;
    const std::string id = store.remember("exported while a forget waits");
    int asks = 0;
    // Starts as true and is cleared only when a forget is turned away, so a run that never tried
    // would fail the check below.
    bool forget_won_during = true;
    auto out = run_export(store, store.dir / "out", [&] {
        // Asked between the barrier and the write, and again after verification.
        if (barrier::begin_forget({id}, std::chrono::milliseconds(20))) return false;
        forget_won_during = false;
        // Counts the tries that were turned away, not the asks. A forget that got through would
        // return before this line and leave the count short of 2.
        ++asks;
        return false;
    });
    ASSERT_TRUE(out) << out.error().message();
    // With no documents there are just two asks, so a count of 2 means the id was held at both.
    EXPECT_EQ(asks, 2);
    EXPECT_FALSE(forget_won_during);
    // The same call with the same wait of 20 milliseconds now succeeds, so the earlier refusals
    // came from the running export and not from the id.
    EXPECT_TRUE(barrier::begin_forget({id}, std::chrono::milliseconds(20)).has_value()) << "released on return";
}

TEST(ExportFolder, WriteFailuresSpeakToThePersonByTheirErrno) {
    struct Case {
        int error;
        const char* sentence;
    };
    // A lack of permission and a read-only file system share the sentence with "cannot", and a
    // full disk has its own. Other errors fall to "could not", a used-up quota among them, so
    // EDQUOT is not reported as missing space.
    const Case cases[] = {
        {EACCES, "Tolvar cannot write to that folder. Pick another folder and try again."},
        {EPERM, "Tolvar cannot write to that folder. Pick another folder and try again."},
        {EROFS, "Tolvar cannot write to that folder. Pick another folder and try again."},
        {ENOSPC, "There is not enough free space in that folder. Pick another folder and try again."},
        {EDQUOT, "Tolvar could not write to that folder. Pick another folder and try again."},
        {EIO, "Tolvar could not write to that folder. Pick another folder and try again."},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        auto error = user_write_error("could not write the README", {c.error, std::system_category()});
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(error.message().find(c.sentence), std::string::npos) << error.message();
        // The step and the system's own text go to standard error as a single line, while the
        // returned message holds the sentence meant for the person.
        EXPECT_EQ(said, "export could not write the README: " + std::error_code(c.error, std::system_category()).message() + "\n");
    }

    // A real refusal: a destination under a file.
    MemoryStore store;
    // A folder can't be made below a plain file. On POSIX that fails with ENOTDIR, which belongs
    // to neither special group, so the general sentence is expected.
    testing::write_file(store.dir / "plain-file", "x");
    ::testing::internal::CaptureStderr();
    auto refused = run_export(store, store.dir / "plain-file" / "out");
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("Tolvar could not write to that folder."), std::string::npos);
    // A search from the end limited to position 0 finds the text only at the very start, so this
    // checks for a prefix.
    EXPECT_EQ(said.rfind("export could not create the destination folder: ", 0), 0u) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1);
}

TEST(ExportFolder, FreeNamesRunOutAfterTenThousand) {
    testing::TempDir dir;
    fs::create_directory(dir / "tolvar-export-2026-01-01");
    // The plain name and the suffixes 2 to 10000 make ten thousand names in all. The suffixed ones
    // are ordinary files, so a name counts as taken whatever kind of entry holds it.
    for (int n = 2; n <= 10000; ++n) testing::write_file(dir / ("tolvar-export-2026-01-01-" + std::to_string(n)), "");
    auto name = free_folder_name(dir.path(), "tolvar-export-", "2026-01-01");
    ASSERT_FALSE(name);
    EXPECT_NE(name.error().message().find("too many same-day exports to find a free name"), std::string::npos);
    // Opening one gap below the highest number shows that the search takes a free name wherever it
    // lies and does not count on from the last.
    fs::remove(dir / "tolvar-export-2026-01-01-9999");
    EXPECT_EQ(free_folder_name(dir.path(), "tolvar-export-", "2026-01-01").value(), dir / "tolvar-export-2026-01-01-9999");
}

// A child process runs the export on its own connection and is killed at point.
int export_killed_at(const fs::path& store_path, const fs::path& dest, const char* point) {
    pid_t child = fork();
    // The kill variable is set on the child's side of the fork, so the test process never sees it.
    // The child opens the store by path and does not use the parent's open connection.
    if (child == 0) {
        ::setenv("TOLVAR_KILL_AT", point, 1);
        auto conn = schema::open_with_key(store_path, std::nullopt);
        // _exit leaves without running exit handlers or flushing buffers copied from the parent.
        // The codes tell the outcomes apart: 0 for a finished export, 1 for a refused one and 2
        // for a store that did not open.
        if (!conn) _exit(2);
        db::ChatDb db(std::move(*conn));
        auto out = export_cancellable(db, inference::DataPaths::under(store_path.parent_path()), dest.string(), {});
        _exit(out ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // Gives -1 when the child was ended by a signal, which no exit code can be.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> folders_in(const fs::path& dest) {
    std::vector<std::string> names;
    std::error_code ec;
    // Handing in an error code makes a missing folder read as an empty list, where names_in would
    // throw.
    for (const auto& e : fs::directory_iterator(dest, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ExportResume, EachKillPointIsSettledAtTheNextStartAndOnlyOnce) {
    struct Case {
        const char* point;
        const char* kind;  // what the next start reports; "" for nothing
        std::int64_t audits;
        bool folder_kept;
    };
    // Before the rename there is only a temporary folder, so the next start throws it away. After
    // the rename the folder is complete but has no audit entry, so the start adds one and keeps
    // it. After the audit only the row is left, and it goes without a report.
    const Case cases[] = {
        {"memory::export::after_write", "discarded", 0, false},
        {"memory::export::before_rename", "discarded", 0, false},
        {"memory::export::after_rename", "reconciled", 1, true},
        {"memory::export::after_audit", "", 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.point);
        MemoryStore store;
        store.remember("kept through a crash");
        const fs::path dest = store.dir / "out";
        // A stranger's temporary folder is none of this export's business.
        fs::create_directories(dest / "tolvar-export-someone-else.tmp");
        // The kill point ends the process with code 70, unlike the child's own codes. Any other
        // value means that the point was not reached or the child failed earlier.
        ASSERT_EQ(export_killed_at(store.path, dest, c.point), 70);
        EXPECT_EQ(store.count("SELECT count(*) FROM interrupted_operation WHERE operation_type = 'export'"), 1);
        // The stored text is the id, a bar and the destination. For abc|dest=/x the bar is at
        // position 4, so three characters are taken.
        const std::string id = store.text("SELECT substr(entity_id, 1, instr(entity_id, '|') - 1) FROM interrupted_operation");

        const auto paths = inference::DataPaths::under(store.dir.path());
        auto settled = store.call([&](db::Connection& conn) { return memory::resume_export(conn, paths); });
        ASSERT_TRUE(settled) << settled.error().message();
        if (*c.kind) {
            ASSERT_EQ(settled->size(), 1u);
            // Doubled braces are how fmt writes a single brace. Comparing the whole text also
            // shows that a settled export reports nothing beyond its kind and id.
            EXPECT_EQ(json::dump((*settled)[0]), fmt::format(R"({{"kind":"{}","export_id":"{}"}})", c.kind, id));
        } else {
            EXPECT_TRUE(settled->empty());
        }
        EXPECT_EQ(store.count("SELECT count(*) FROM interrupted_operation"), 0);
        EXPECT_EQ(store.count("SELECT count(*) FROM audit_event WHERE action = 'export'"), c.audits);
        const auto names = folders_in(dest);
        EXPECT_EQ(names.size(), c.folder_kept ? 2u : 1u);
        // Dates begin with a digit, which sorts before a letter, so the stranger's folder comes
        // last even when a finished one stands next to it.
        EXPECT_EQ(names.back(), "tolvar-export-someone-else.tmp");

        // Settling again must find nothing: a second pass that added another audit entry would
        // count the same export twice.
        auto second = store.call([&](db::Connection& conn) { return memory::resume_export(conn, paths); });
        ASSERT_TRUE(second);
        EXPECT_TRUE(second->empty());
        EXPECT_EQ(store.count("SELECT count(*) FROM audit_event WHERE action = 'export'"), c.audits);
    }
}

// At start-up's resume the finished folder of an export cut short after its
// rename is looked for by its main file: a FIFO, a folder, a link to a device,
// a socket or a sparse file of 100 GB at that name is passed over at once and
// named in the start's report, and the export discarded. A main file at its
// bound is read (and, holding no export, passed over unnamed); one byte past
// it is named as too large.
TEST(ExportResume, AnythingButAFileWithinItsBoundAtAFinishedFoldersMainFileIsPassedOverAtOnce) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> plant;
        std::string found;  // "" when read
    };
    std::vector<Case> cases;
    // The shared list supplies both the way to plant each kind of entry and the kind it is
    // reported as, so a kind added there is tested here as well.
    for (const auto& kind : testing::planted_kinds())
        cases.push_back({kind.name, kind.plant, std::string(kind_name(kind.found))});
    // The inner function is kept and called later, so it holds its own copy of the size. The file
    // has to exist before it can be resized, which is why an empty one is written first.
    auto sized = [](std::uint64_t size) {
        return [size](const fs::path& p) {
            std::ofstream(p, std::ios::binary);
            fs::resize_file(p, size);
        };
    };
    cases.push_back({"a sparse file of 100 GB", sized(100ull << 30), "too_large"});
    cases.push_back({"a file one byte past the bound", sized(main_file_limit + 1), "too_large"});
    cases.push_back({"a file at the bound", sized(main_file_limit), ""});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryStore store;
        const fs::path dest = store.dir / "out";
        const fs::path folder = dest / "tolvar-export-2026-01-01";
        fs::create_directories(folder);
        c.plant(folder / main_file);
        // The row says that the export abc had been renamed into place. The folder's name holds a
        // date and not the id, so only the main file could tell whose folder it is.
        store.exec("INSERT INTO interrupted_operation VALUES ('r', 'export', 'abc|dest=" + dest.string() +
                   "', 'renamed', '2026-01-01', '2026-01-01')");
        const auto paths = inference::DataPaths::under(store.dir.path());
        // The child shares nothing back: the whole answer is judged in it.
        EXPECT_TRUE(testing::finishes_within(10, [&] {
            // Asking SQLite for zero random bytes clears its generator, so the child seeds it
            // afresh and does not go on from the state inherited from the parent.
            sqlite3_randomness(0, nullptr);
            auto settled = store.call([&](db::Connection& conn) { return memory::resume_export(conn, paths); });
            // Failures are returned and not reported with EXPECT, because a check that failed
            // inside the child would not reach the parent's results. The time limit matters for
            // the FIFO, since a plain open for reading waits until some process opens it for
            // writing.
            if (!settled || settled->size() != 1) return false;
            const json::Value& entry = (*settled)[0];
            if (entry["kind"].get<std::string>() != "discarded") return false;
            // A file at the bound is read in full and turns out to hold no export. The export is
            // still discarded, but the report has no passed_over part.
            if (c.found.empty()) return !entry.contains("passed_over");
            if (!entry.contains("passed_over")) return false;
            const json::Value& passed = entry["passed_over"][0];
            const std::string text = passed["text"].get<std::string>();
            // The wording differs by reason: one text speaks of the bound that was passed, the
            // other says that the entry is not a file. Both must name the folder, so that a person
            // can find it.
            const std::string words = c.found == "too_large" ? "past the " : "not a file";
            return passed["found"].get<std::string>() == c.found && text.find(folder.string()) != std::string::npos &&
                   text.find(words) != std::string::npos;
        }));
    }
}

TEST(ExportResume, AnEmptyIdRemovesNoTemporaryFolder) {
    MemoryStore store;
    const fs::path dest = store.dir / "out";
    // This folder belongs to another id, abc, which the row does not mention.
    fs::create_directories(dest / "tolvar-export-abc.tmp");
    // Nothing stands before the bar, so the id read from this row is empty. Clean-up that matched
    // on the fixed parts of the name alone would take the folder above with it.
    store.exec("INSERT INTO interrupted_operation VALUES ('r', 'export', '|dest=" + dest.string() +
               "', 'writing', '2026-01-01', '2026-01-01')");
    const auto paths = inference::DataPaths::under(store.dir.path());
    auto settled = store.call([&](db::Connection& conn) { return memory::resume_export(conn, paths); });
    ASSERT_TRUE(settled) << settled.error().message();
    // The row is still settled and reported once, so a damaged row does not come back at each
    // start.
    EXPECT_EQ(settled->size(), 1u);
    EXPECT_TRUE(fs::exists(dest / "tolvar-export-abc.tmp"));
    EXPECT_EQ(store.count("SELECT count(*) FROM interrupted_operation"), 0);
}

}  // namespace
}  // namespace tolvar::memory::exports
