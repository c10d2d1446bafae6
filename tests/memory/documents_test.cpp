// Source documents on an encrypted store: the sealed copy and its row, the
// registry row through a run's life, the claim on a document's bytes, and
// the clean-ups of copies, gone entries and held-back near copies.
#include <gtest/gtest.h>

#include "at_rest/protected_files.h"
#include "memory/chunking.h"
#include "memory/cleanup.h"
#include "memory/document_search.h"
#include "memory/documents.h"
#include "memory/fixture.h"
#include "memory/records.h"

namespace tolvar::testing {
namespace {

using namespace memory;
namespace fs = std::filesystem;

// Each test builds its own store, so rows, run ids such as 'r1' and files never carry over from
// one test to the next.
struct DocumentStore : MemoryStore {
    // The base is built before the members, so dir already exists when paths is derived from it;
    // the sealed copies and the database then share one temporary folder.
    DocumentStore() : MemoryStore(Encrypted{}), paths(inference::DataPaths::under(dir.path())) {}
    inference::DataPaths paths;

    IngestRequest request(const std::string& bytes, const std::string& origin) {
        IngestRequest r;
        r.file_bytes.assign(bytes.begin(), bytes.end());
        r.origin = origin;
        r.sensitivity = "personal";
        r.corpus_class = "personal";
        r.extractor_version = "t13-inference-1";
        r.model_id = "tiny";
        return r;
    }
    // Writes a document the way an import would and returns its id, which is both the row's key
    // and the copy's file name. The default origin is a plain file name; tests of chat clean-ups
    // pass an origin such as "chat message 7", because those clean-ups choose by origin.
    std::string add(const std::string& bytes, const std::string& origin = "notes.txt") {
        auto id = run([](db::Connection& c) { return new_row_id(c); }).value_or("");
        // The hash is taken from the same bytes the request carries, so the row's content_hash and
        // the copy on disk describe one content.
        run([&](db::Connection& c) { return write_stored_copy(c, paths, id, request(bytes, origin), sha256_hex(bytes)); });
        return id;
    }
    std::string step(const std::string& id) {
        // group_concat folds every row of the entity into one string, so comparing with a single
        // step also proves there is a single row: two rows would read "failed,started". With no
        // row it gives NULL, which text() shows as "NULL".
        return text("SELECT group_concat(last_completed_step) FROM interrupted_operation WHERE entity_id = '" + id + "'");
    }
};

// The one check every path to a document's copy goes through, the copy's
// writer and the removal of a forgotten one alike: nothing that could leave
// the folder, hide a file or change its meaning with the file system's
// encoding names one.
TEST(MemoryDocuments, OnlyAnIdOfLettersDigitsDashesAndUnderscoresNamesAFile) {
    for (std::string_view id : {"a", "0", "-", "_", "Ab-9_z", "3f2a0c1e-5b7d-4c8e-9f10-aa0b1c2d3e4f"})
        EXPECT_TRUE(is_file_name_id(id)) << id;
    // The explicit length 3 keeps the zero byte inside "a\0b"; built from the bare literal, the
    // string would end at "a", which is a valid id. The two bytes \xc3\xa9 are one accented letter
    // in UTF-8, refused because only ASCII letters count.
    for (const std::string& id : {std::string(), std::string("."), std::string(".."), std::string("../x"), std::string("a/b"),
                                 std::string("a\\b"), std::string("a.b"), std::string(" a"), std::string("\xc3\xa9"),
                                 std::string("a\0b", 3), std::string("a\n")})
        EXPECT_FALSE(is_file_name_id(id)) << id;
}

TEST(MemoryDocuments, TheCopyIsSealedAndTheRowRecordsTheRequest) {
    DocumentStore store;
    const std::string bytes = "Ann lives in Bergen.\n";
    auto id = store.add(bytes);
    ASSERT_TRUE(is_file_name_id(id)) << id;
    const fs::path copy = store.paths.source_documents / id;
    // Read as raw bytes, the file starts with the header of a sealed file and not with "Ann ", so
    // the plain text was not what reached the disk.
    EXPECT_EQ(read_file(copy).substr(0, 4), "TLAR");
    auto plain = at_rest::read_protected(copy, at_rest::largest_protected_content);
    ASSERT_TRUE(plain);
    EXPECT_EQ(std::string(plain->begin(), plain->end()), bytes);
    EXPECT_EQ(store.text("SELECT content_hash || '|' || origin || '|' || corpus_class || '|' || sensitivity || '|' || "
                         "state FROM source_document"),
              sha256_hex(bytes) + "|notes.txt|personal|personal|ingested");

    // An id that cannot name a file never reaches the disk.
    auto bad = store.call([&](db::Connection& c) {
        // The hash matches its bytes here, so the id alone is the reason for the refusal.
        return write_stored_copy(c, store.paths, "../x", store.request("y", "y.txt"), sha256_hex("y"));
    });
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().is<errors::StorageFailure>());
    // Joined to the folder of copies, "../x" would land one level up, so that is where a stray
    // file is looked for. The row count after it shows that the refusal left no row either.
    EXPECT_FALSE(fs::exists(store.dir / "x"));
    EXPECT_EQ(store.count("SELECT count(*) FROM source_document"), 1);
}

TEST(MemoryDocuments, TheRegistryRowFollowsTheRun) {
    DocumentStore store;
    auto id = store.add("text");
    auto req = store.request("text", "notes.txt");
    // A step is already on record before the run starts. Starting must replace it: were a second
    // row added, step() would read "failed,started".
    store.run([&](db::Connection& c) { return record_extraction_step(c, id, "failed"); });
    auto run = store.run([&](db::Connection& c) { return start_extraction_run(c, id, req); }).value_or("");
    EXPECT_EQ(store.step(id), "started");
    // SQLite joins the truth value as 1 or 0, so "started1" means the status is "started" and
    // ended_at is still NULL.
    EXPECT_EQ(store.text("SELECT status || (ended_at IS NULL) FROM extraction_run"), "started1");

    // A stop writes "stopped" over "started" and "failed", never over
    // "candidates_pending"; the run's status is its caller's business.
    store.run([&](db::Connection& c) { return stop_extraction_run(c, run); });
    EXPECT_EQ(store.step(id), "stopped");
    store.run([&](db::Connection& c) { return fail_extraction_run(c, run); });
    EXPECT_EQ(store.step(id), "failed");
    // Joining NULL with || makes the whole string NULL, so coalesce puts 'n' in place of each
    // missing count. "failed1nnn" reads as failed, ended, and none of the three counts written: a
    // failed run leaves them NULL, not zero.
    EXPECT_EQ(store.text("SELECT status || (ended_at IS NOT NULL) || coalesce(candidates_written, 'n') || "
                         "coalesce(quarantined_written, 'n') || coalesce(dropped_count, 'n') FROM extraction_run"),
              "failed1nnn");
    store.run([&](db::Connection& c) { return stop_extraction_run(c, run); });
    EXPECT_EQ(store.step(id), "stopped");
    store.run([&](db::Connection& c) { return mark_candidates_pending(c, id); });
    store.run([&](db::Connection& c) { return stop_extraction_run(c, run); });
    // A run id without a row changes nothing; the step checked next is still the one marked two
    // lines earlier.
    store.run([&](db::Connection& c) { return stop_extraction_run(c, "no-such-run"); });
    EXPECT_EQ(store.step(id), "candidates_pending");
    // The status is still the one fail_extraction_run wrote. The stops and the pending mark after
    // it touched the registry row only.
    EXPECT_EQ(store.text("SELECT status FROM extraction_run"), "failed");
}

TEST(MemoryDocuments, RunQuestionsAndOrigins) {
    DocumentStore store;
    auto id = store.add("a", "chat message 12");
    // A document without runs answers false to both questions; it is not an error.
    auto none = store.run([&](db::Connection& c) -> Result<std::pair<bool, bool>> {
        return std::pair{TRY(latest_run_is_instant(c, id)), TRY(document_has_instant_run(c, id))};
    });
    EXPECT_EQ(*none, std::pair(false, false));
    // Two runs in the same millisecond: the later inserted one is newest.
    store.exec("INSERT INTO extraction_run (id, source_document_id, extractor_version, model_id, run_at, status) "
               "VALUES ('r1', '" + id + "', 'chat-capture-1', 'm', '2026-01-01T00:00:00.000Z', 'completed'), "
               "('r2', '" + id + "', 'chat-instant-1', 'rules', '2026-01-01T00:00:00.000Z', 'completed'), "
               "('r3', '" + id + "', 'chat-capture-1', 'm', '2025-01-01T00:00:00.000Z', 'completed')");
    // r3 was inserted last but ran a year earlier, so going by insertion alone would pick it and
    // answer false. Time decides first, and insertion order only breaks the tie between r1 and r2,
    // which leaves the instant run r2 as the latest.
    auto both = store.run([&](db::Connection& c) -> Result<std::pair<bool, bool>> {
        return std::pair{TRY(latest_run_is_instant(c, id)), TRY(document_has_instant_run(c, id))};
    });
    EXPECT_EQ(*both, std::pair(true, true));

    // From here the document is deleted, yet its origin can still be looked up by id; an id
    // without a document gives no origin, shown as "-".
    store.exec("UPDATE source_document SET state = 'deleted'");
    auto answers = store.run([&](db::Connection& c) -> Result<std::string> {
        auto origin = TRY(interrupted_extraction_origin(c, id));
        auto missing = TRY(interrupted_extraction_origin(c, "nope"));
        // The three digits are the answers for messages 12, 123 and 1. Only 12 was deleted, so
        // "100" shows that origins are compared whole: a prefix match in either direction would
        // turn one of the zeros into a 1.
        return origin.value_or("-") + "|" + missing.value_or("-") + "|" +
               std::to_string(TRY(origin_is_deleted(c, "chat message 12"))) +
               std::to_string(TRY(origin_is_deleted(c, "chat message 123"))) +
               std::to_string(TRY(origin_is_deleted(c, "chat message 1")));
    });
    EXPECT_EQ(*answers, "chat message 12|-|100");
}

TEST(MemoryDocuments, OneClaimPerStoreAndBytes) {
    TempDir dir;
    // Neither this folder nor the database file is created, so a claim depends on the path and the
    // hash, not on a file being there.
    const auto store = dir / "a" / "tolvar.sqlite3";
    {
        auto first = ExtractionGuard::claim(store, "h1");
        ASSERT_TRUE(first);
        // The extra "." names the same database in another spelling. Comparing the paths as
        // written would let two runs work on the same bytes at once.
        auto again = ExtractionGuard::claim(dir / "a" / "." / "tolvar.sqlite3", "h1");
        ASSERT_FALSE(again);
        EXPECT_TRUE(again.error().is<errors::ExtractionInProgress>());
        // Another hash in the same store, or the same hash in another store, is a separate claim.
        // Both guards here are temporaries and let go at the end of their statement.
        EXPECT_TRUE(ExtractionGuard::claim(store, "h2"));
        EXPECT_TRUE(ExtractionGuard::claim(dir / "b" / "tolvar.sqlite3", "h1"));
        // Moving hands the claim over without a gap: it is still held while both the new guard and
        // the emptied one exist, and it ends with this block.
        auto moved = std::move(*first);
        EXPECT_FALSE(ExtractionGuard::claim(store, "h1"));
    }
    EXPECT_TRUE(ExtractionGuard::claim(store, "h1")) << "a dropped claim frees the bytes at once";
}

TEST(MemoryCleanup, GoneEntriesAndOrphansNeverLeaveTheirFolder) {
    DocumentStore store;
    // The canary lies one level above the copies, exactly where the id "../canary" would lead from
    // their folder.
    write_file(store.dir / "canary", "stay");
    fs::create_directories(store.paths.source_documents);
    // This file has no source_document row, which is what makes its registry entry an orphan later
    // on.
    write_file(store.paths.source_documents / "orphan", "left over");
    auto live = store.add("live");
    auto gone = store.add("gone");
    store.exec("UPDATE source_document SET state = 'deleted' WHERE id = '" + gone + "'");
    // All four entities get a registry row, so what remains at the end depends on the clean-ups
    // and not on which rows existed.
    for (auto entity : {std::string("orphan"), std::string("../canary"), live, gone})
        store.run([&](db::Connection& c) { return record_extraction_step(c, entity, "failed"); });

    struct Case {
        std::string id;
        bool cleared;
    };
    // Only a document that is known and deleted is cleared. A malformed or empty id, a live
    // document and an id never seen all answer false, without an error.
    for (const auto& [id, cleared] : {Case{"../canary", false}, Case{"a.b", false}, Case{"", false}, Case{live, false},
                                      Case{"never-seen", false}, Case{gone, true}}) {
        auto answer = store.run([&](db::Connection& c) { return clear_gone_document_entry(c, store.paths, id); });
        // The fallback is the opposite of the expected answer, so an error fails the check
        // whichever answer the case expects.
        EXPECT_EQ(answer.value_or(!cleared), cleared) << id;
    }
    EXPECT_FALSE(fs::exists(store.paths.source_documents / gone));
    EXPECT_TRUE(fs::exists(store.paths.source_documents / live));
    EXPECT_EQ(store.step(gone), "NULL");

    // A damaged id is skipped: neither its row nor the file it names goes.
    store.run([&](db::Connection& c) { return clear_orphaned_extractions(c, store.paths); });
    EXPECT_EQ(read_file(store.dir / "canary"), "stay");
    EXPECT_FALSE(fs::exists(store.paths.source_documents / "orphan"));
    // The orphan's entry went together with its file. The live document's entry stays because its
    // row still exists, and the damaged id's entry stays because it is skipped.
    EXPECT_EQ(store.text("SELECT group_concat(entity_id, ' ') FROM (SELECT entity_id FROM interrupted_operation "
                         "ORDER BY rowid)"),
              "../canary " + live);
}

TEST(MemoryCleanup, PurgedRecordCopiesGoOnce) {
    DocumentStore store;
    auto chat = store.add("chat words", "chat message 7");
    auto typed = store.add("typed words", "typed in Remember 3");
    auto file = store.add("file words", "report.txt");
    // All three documents are deleted, so the origin alone decides whose copy goes.
    store.exec("UPDATE source_document SET state = 'deleted'");
    auto first = store.run([&](db::Connection& c) { return remove_purged_record_copies(c, store.paths); });
    auto second = store.run([&](db::Connection& c) { return remove_purged_record_copies(c, store.paths); });
    EXPECT_EQ(first.value_or(0), 2u);
    // The fallback 9 keeps an error from passing as zero. The second call counts nothing because
    // the two copies are already gone, although their rows still say deleted.
    EXPECT_EQ(second.value_or(9), 0u);
    EXPECT_FALSE(fs::exists(store.paths.source_documents / chat));
    EXPECT_FALSE(fs::exists(store.paths.source_documents / typed));
    EXPECT_TRUE(fs::exists(store.paths.source_documents / file)) << "not a chat document";
    EXPECT_EQ(store.count("SELECT count(*) FROM source_document"), 3) << "rows stay as tombstones";
}

TEST(MemoryCleanup, HeldBackNearCopies) {
    DocumentStore store;
    auto file = store.add("file", "statement.txt");
    auto chat = store.add("chat", "chat message 9");
    store.exec("INSERT INTO extraction_run (id, source_document_id, extractor_version, model_id, run_at, status) VALUES "
               "('rf', '" + file + "', 't', 'm', 'x', 'completed'), ('rc', '" + chat + "', 't', 'm', 'x', 'completed')");
    struct Held {
        const char* id;
        // Holds the id of the extraction run, 'rf' or 'rc'; the insert below looks up the document
        // through it.
        const char* document;
        const char* text;
    };
    // Without its spaces, "12 34 56 78 90" becomes 1234567890, which the purged text contains, so
    // "digits" is emptied. "short" shares 12345 with that text but keeps its wording: five digits
    // are too few to count as a match. "inside" matches once its outer spaces and its capitals are
    // disregarded.
    for (auto [id, doc, text] : {Held{"digits", "rf", "Account 12 34 56 78 90 at the bank"},
                                 Held{"short", "rf", "Code 12345 for the door"},
                                 Held{"inside", "rf", "  Call the PLUMBER "},
                                 Held{"other", "rf", "Likes tea"},
                                 Held{"sensitive", "rc", "My sister lives abroad"},
                                 Held{"plain", "rc", "Likes coffee"}})
        store.exec(std::string("INSERT INTO candidate (id, extraction_run_id, source_document_id, source_span, "
                               "proposed_content, state, resolved_by) VALUES ('") + id + "', '" + doc +
                   "', (SELECT source_document_id FROM extraction_run WHERE id = '" + doc + "'), '0:1', '" + text +
                   "', 'quarantined', 'suspected_instructions')");
    store.run([&](db::Connection& c) {
        return purge_quarantined_near_copies(c, file, "I must call the plumber; my number is 1234567890 and 12345.");
    });
    // Neither chat candidate shares a word with "unrelated". "sensitive" is still emptied while
    // "plain" is kept, so shared text is not the only ground for emptying a held-back candidate.
    store.run([&](db::Connection& c) { return purge_quarantined_near_copies(c, chat, "unrelated"); });
    EXPECT_EQ(store.text("SELECT group_concat(id || '=' || (proposed_content IS NULL), ' ') FROM (SELECT * FROM "
                         "candidate ORDER BY rowid)"),
              "digits=1 short=0 inside=1 other=0 sensitive=1 plain=0");
    // Purging removes only the wording; all six candidates stay in the quarantined state.
    EXPECT_EQ(store.count("SELECT count(*) FROM candidate WHERE state = 'quarantined'"), 6);
}

TEST(MemoryCleanup, AChatDocumentIsRetiredOnceNothingButRejectionsRemain) {
    DocumentStore store;
    auto chat = store.add("chat", "chat message 9");
    store.exec("INSERT INTO extraction_run (id, source_document_id, extractor_version, model_id, run_at, status) "
               "VALUES ('r', '" + chat + "', 't', 'm', 'x', 'completed')");
    // One candidate for each case: already rejected, still waiting for a decision, and held back.
    // Only the waiting one may keep the document alive.
    store.exec("INSERT INTO candidate (id, extraction_run_id, source_document_id, source_span, proposed_content, "
               "state) VALUES ('gone', 'r', '" + chat + "', '0:1', NULL, 'rejected'), ('wait', 'r', '" + chat +
               "', '0:1', 'x', 'pending'), ('held', 'r', '" + chat + "', '0:1', 'y', 'quarantined')");
    // The step and the passages are written first so that the later checks have something to see
    // removed. The retire call then changes nothing, as "wait" is still pending.
    store.run([&](db::Connection& c) -> Result<> {
        TRY(record_extraction_step(c, chat, "candidates_pending"));
        TRY(document_search::index_document_passages(c, chat, "chat words"));
        return retire_rejected_chat_document(c, chat);
    });
    EXPECT_EQ(store.text("SELECT state FROM source_document"), "ingested") << "a pending candidate keeps it";
    store.exec("UPDATE candidate SET state = 'rejected', proposed_content = NULL WHERE id = 'wait'");
    store.run([&](db::Connection& c) { return retire_rejected_chat_document(c, chat); });
    EXPECT_EQ(store.text("SELECT state FROM source_document"), "deleted");
    // A held-back candidate does not stop the retirement, but it loses its wording with it, so no
    // text from the chat lives on there.
    EXPECT_EQ(store.text("SELECT proposed_content FROM candidate WHERE id = 'held'"), "NULL");
    EXPECT_EQ(store.count("SELECT count(*) FROM document_passage"), 0);
    // The full-text index is asked separately from the passage table, since words left in the
    // index would still be found after their rows had gone.
    EXPECT_EQ(store.count("SELECT count(*) FROM document_search WHERE document_search MATCH 'chat'"), 0);
    EXPECT_EQ(store.step(chat), "NULL");
}

TEST(MemoryPassages, RangesCutAtTheBestBreakAndCoverTheText) {
    struct Case {
        std::string text;
        std::size_t limit;
        // Each range is a start and an end in bytes, the end not included, so each range starts
        // where the one before it ended.
        std::vector<chunking::Range> ranges;
    };
    const std::string e_acute = "\xC3\xA9";
    // In "ab\n\ncd\nef" with limit 8 the cut comes after the blank line at 4, though the line
    // break ending at 7 would also fit. A line break in turn beats a later space, and a space
    // beats a hard cut. Two-byte characters stay whole: the pair with limit 3 is cut at 2, and a
    // single one with limit 1 exceeds the limit. The no-break space counts as a space, and its
    // literal is split so that "bc" is not read as part of the hex escape.
    for (const auto& [text, limit, ranges] :
         {Case{"", 5, {{0, 0}}}, Case{"abc", 5, {{0, 3}}}, Case{"ab\n\ncd\nef", 8, {{0, 4}, {4, 9}}},
          Case{"ab\ncd ef", 7, {{0, 3}, {3, 8}}}, Case{"ab cd ef", 7, {{0, 6}, {6, 8}}},
          Case{"abcdefgh", 3, {{0, 3}, {3, 6}, {6, 8}}}, Case{e_acute + e_acute, 3, {{0, 2}, {2, 4}}},
          Case{e_acute, 1, {{0, 2}}}, Case{"a\xC2\xA0" "bc", 4, {{0, 3}, {3, 5}}}})
        EXPECT_EQ(chunking::split_ranges(text, limit), ranges) << text << " / " << limit;
}

TEST(MemoryPassages, IndexingReplacesTheDocumentsPassages) {
    DocumentStore store;
    auto id = store.add("doc");
    // The middle range is only white space: it gets no row and no ordinal.
    std::string text = std::string(1100, 'a') + "\n\n" + std::string(1000, ' ') + "\n\nkayak paddles" + std::string(1000, 'z');
    auto n = store.run([&](db::Connection& c) { return document_search::index_document_passages(c, id, text); });
    EXPECT_EQ(n.value_or(0), 2u);
    // The first range is 1100 letters and a blank line, 0 to 1102. The white space and its blank
    // line take 1102 to 2104, and the last 13 + 1000 bytes end at 3117. Offsets still count the
    // skipped range, while the ordinals run on without a gap.
    EXPECT_EQ(store.text("SELECT group_concat(ordinal || ':' || char_start || '-' || char_end, ' ') FROM (SELECT * "
                         "FROM document_passage ORDER BY ordinal)"),
              "0:0-1102 1:2104-3117");
    n = store.run([&](db::Connection& c) { return document_search::index_document_passages(c, id, "kayak only"); });
    EXPECT_EQ(n.value_or(0), 1u);
    // Both texts contain "kayak", so a single match shows that the first text's passage was
    // replaced and not added to.
    EXPECT_EQ(store.count("SELECT count(*) FROM document_search WHERE document_search MATCH 'kayak'"), 1);
    // The index forgot the first text's words with their rows.
    EXPECT_EQ(store.count("SELECT count(*) FROM document_search WHERE document_search MATCH 'paddles'"), 0);
}

TEST(MemoryPassages, LimitEdgesOfTheSplitter) {
    struct Case {
        std::string name;
        std::string text;
        std::vector<chunking::Range> ranges;
    };
    const std::string url = "https://example.com/" + std::string(1300, 'q');
    const std::string three = "\xE2\x82\xAC";  // three bytes
    // The limit is inclusive: 1200 bytes stay in one range. One byte more forces a cut, at the
    // blank line ending at 1002. The long URL has no white space and is cut at exactly 1200. The
    // three-byte character starts at 1199 and would end at 1202, so the cut moves back before it.
    for (const auto& [name, text, ranges] :
         {Case{"1200 bytes", std::string(1200, 'a'), {{0, 1200}}},
          Case{"1201 with a blank line", std::string(1000, 'a') + "\n\n" + std::string(199, 'b'), {{0, 1002}, {1002, 1201}}},
          Case{"a long URL", url, {{0, 1200}, {1200, url.size()}}},
          Case{"a character across the limit", std::string(1199, 'a') + three, {{0, 1199}, {1199, 1202}}}})
        EXPECT_EQ(chunking::split_ranges(text, 1200), ranges) << name;
}

}  // namespace
}  // namespace tolvar::testing
