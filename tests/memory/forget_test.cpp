// Forget on a real store file: the purge, the answers that quoted the item,
// the clean-up with its residue check, and the resume of a cut-off Forget.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <fstream>

#include "barrier.h"
#include "engine/slots.h"
#include "memory/answer_redaction.h"
#include "memory/corrections.h"
#include "memory/document_search.h"
#include "memory/documents.h"
#include "memory/fixture.h"
#include "memory/forget.h"
#include "memory/forget_cleanup.h"
#include "memory/forget_preview.h"
#include "memory/forget_worker.h"
#include "memory/remember.h"
#include "memory/resume.h"
#include "support/migrated_store.h"
#include "support/page_decrypt.h"
#include "support/small_disk.h"

namespace tolvar::testing {
namespace {

using namespace memory;
namespace fs = std::filesystem;

// Sets a process-wide environment variable for the life of the object. The destructor unsets the
// name and does not bring back an earlier value, and only the pointer is kept, so pass string
// literals and don't nest two objects on one name.
struct Env {
    Env(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
    ~Env() { unsetenv(name_); }
    const char* name_;
};

// Whether the bytes of the store file, its log or its shared index hold text.
bool file_holds(const fs::path& db, const std::string& text) {
    // Deleted text can outlive its row in the write-ahead log as well as in the main file, so all
    // three names are searched. One that doesn't exist is skipped, because SQLite may not have
    // created the side files.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        fs::path p = db;
        p += suffix;
        // This is a plain byte search, so it tells something only about an unencrypted store. On
        // an encrypted one it would answer false even while the row is still there.
        if (fs::exists(p) && read_file(p).find(text) != std::string::npos) return true;
    }
    return false;
}

// A store in its own folder plus the data paths derived from that folder. The order of the members
// matters: paths is initialised from store.path, so store has to be declared first.
struct Forgetting {
    Forgetting() = default;
    explicit Forgetting(MemoryStore::Encrypted e) : store(e) {}
    MemoryStore store;
    inference::DataPaths paths = inference::DataPaths::under(store.path.parent_path());

    // A document with a copy file, passages and one extracted memory; answers the memory id.
    std::string document(const std::string& doc, const std::string& origin, const std::string& words) {
        // The ids all derive from doc: "pdf" gives run r-pdf, candidate c-pdf, memory m-pdf and
        // version v-pdf. The version's origin_ref names the candidate and the candidate names the
        // document, which is the chain a Forget follows in either direction. The memory row goes
        // in without a current version, which the last UPDATE sets once the version exists. The
        // arguments are pasted into the SQL, so they must hold no single quote.
        store.exec("INSERT INTO source_document VALUES ('" + doc + "', 'hash-" + doc + "', '" + origin +
                   "', 'personal', 'normal', 'ingested', 'x');"
                   "INSERT INTO extraction_run (id, source_document_id, extractor_version, model_id, run_at, status) "
                   "VALUES ('r-" + doc + "', '" + doc + "', 'v', 'm', 'x', 'completed');"
                   "INSERT INTO candidate (id, extraction_run_id, source_document_id, source_span, proposed_content, "
                   "accepted_content, state) VALUES ('c-" + doc + "', 'r-" + doc + "', '" + doc + "', '0-5', '" +
                   words + "', '" + words + "', 'accepted');"
                   "INSERT INTO memory (id, kind, status, created_at) VALUES ('m-" + doc + "', 'assertion', 'active', "
                   "'x');"
                   "INSERT INTO memory_version (id, memory_id, content, origin_kind, origin_ref, effective_from, "
                   "created_at) VALUES ('v-" + doc + "', 'm-" + doc + "', '" + words +
                   "', 'extraction', 'c-" + doc + "', 'x', 'x');"
                   "UPDATE memory SET current_version_id = 'v-" + doc + "' WHERE id = 'm-" + doc + "'");
        // The passage goes through the real indexing call, so the passage rows and their search
        // index agree with each other as they would after an ingest.
        store.run([&](db::Connection& c) { return document_search::index_document_passages(c, doc, words + " in a passage"); });
        fs::create_directories(paths.source_documents);
        // The copy is named by the bare document id, which is the name under which the tests later
        // expect it to be gone.
        write_file(paths.source_documents / doc, words + " stored copy");
        return "m-" + doc;
    }
    // A thread with a question and a reply that cites the memory and quotes the document.
    void reply(const std::string& thread, const std::string& memory, const std::string& words,
               const std::string& doc = "") {
        // Without a document the answer gets an empty source list. The words go into SQL and into
        // JSON, so they must hold neither kind of quote. They end up in the thread summary, the
        // answer, its reasoning, the memory snippet and, with a document, the quote: each is a
        // separate place the redaction has to reach.
        const std::string sources =
            doc.empty() ? "[]" : R"([{"documentId":")" + doc + R"(","quote":")" + words + R"(","passageId":"p"}])";
        store.exec("INSERT INTO thread (id, title, created_at, updated_at, summary) VALUES ('" + thread +
                   "', 'T', 'x', 'x', 'summary " + words + "');"
                   "INSERT INTO message (id, thread_id, role, content, created_at) VALUES ('q-" + thread + "', '" +
                   thread + "', 'user', 'a question', 'x');"
                   "INSERT INTO message (id, thread_id, parent_id, role, content, reasoning, created_at, "
                   "memory_refs_json, document_sources_json) VALUES ('a-" + thread + "', '" + thread + "', 'q-" +
                   thread + "', 'assistant', 'It says " + words + "', 'thought " + words + "', 'x', '[{\"memoryId\":\"" +
                   memory + "\",\"snippet\":\"" + words + "\",\"matched\":true}]', '" + sources + "')");
    }
    // Writes a stand-alone slot file for the thread under an arbitrary model folder, with the name
    // SlotStore itself gives. A purge of rows alone would leave this file behind.
    fs::path slot(const std::string& thread) {
        const auto folder = engine::SlotStore::under(paths.root).root() / "some-model";
        fs::create_directories(folder);
        const auto file = folder / engine::SlotStore::file_name(thread);
        write_file(file, "slot");
        return file;
    }
    // Runs the whole Forget with default options: purge and clean-up in one call. Success means
    // the purge was committed; how the clean-up ended is read from record().
    Result<std::string> forget(EntityKind kind, const std::string& id) {
        return memory::forget(*store.db, paths, kind, id);
    }
    // Reads the outcome of a Forget by the kind and id it was asked for. What went along with the
    // target is not looked up here: after forgetting commitment k2 of a series, the row is found
    // under k2.
    std::string record(EntityKind kind, const std::string& id) {
        return store.text("SELECT verification_result FROM deletion_record WHERE entity_type = '" +
                          std::string(text_of(kind)) + "' AND entity_id = '" + id + "'");
    }
    // Rows of unfinished operations are keyed by forget_key, which joins kind and id, and not by
    // the bare id as in record().
    std::string step(EntityKind kind, const std::string& id) {
        return store.text("SELECT last_completed_step FROM interrupted_operation WHERE entity_id = '" +
                          forget_key(kind, id) + "'");
    }
};

TEST(MemoryForget, AMemoryFromAChatLeavesNoWordInRowsIndexesCopiesOrTheFile) {
    Forgetting f;
    const std::string marker = "zqxmarkerjv";
    // The origin names q-t, the user message that reply("t") inserts below. That marks the
    // document as made from a chat, so it is removed together with its memory.
    const auto m = f.document("chatdoc", "chat message q-t", marker);
    // A memory with no tie to the marker. It must still be active at the end, which shows that the
    // purge stays within its target.
    const auto other = f.store.remember("Lives near the sea");
    f.reply("t", m, marker);
    // One row for each side table that points at the memory, its version or its passages.
    // embedding_refusal is filled twice because it can refer to a version or to a passage, and
    // both forms have to go.
    f.store.exec("INSERT INTO memory_usage VALUES ('" + m + "', 'a-t', 'asked about " + marker + "', 1);"
                 "INSERT INTO memory_vector VALUES ('v-chatdoc', '" + m + "', 'e', x'01', 'x');"
                 "INSERT INTO embedding_refusal (version_id, model_id, sha256) VALUES ('v-chatdoc', 'e', 'x');"
                 "INSERT INTO embedding_refusal (passage_n, model_id, sha256) SELECT n, 'e', 'x' FROM document_passage;"
                 "INSERT INTO derived_artefact VALUES ('da', 'summary', 'v-chatdoc', 'x');"
                 "INSERT INTO commitment (id, what, to_whom, due_date, status, origin, recorded_at) VALUES "
                 "('k', 'Call', 'Ann', '2027-01-01', 'open', 'o', 'x');"
                 "INSERT INTO relies_on VALUES ('ro', 'k', 'v-chatdoc', 'active', 'x', NULL)");
    const auto slot = f.slot("t");
    // Without this check the final search could pass merely because the marker never reached the
    // disk.
    ASSERT_TRUE(file_holds(f.store.path, marker));

    // The preview has to run before the Forget, while the links it reports still exist. The
    // comparison is on the dumped text, so order and names of the keys count too. The one citing
    // answer is a-t and the one vector is the memory_vector row seeded above.
    auto preview = f.store.call([&](db::Connection& c) { return forget_preview(c, EntityKind::memory, m); });
    ASSERT_TRUE(preview) << preview.error().message();
    EXPECT_EQ(to_json(*preview).dump(),
              R"({"will_remove":[{"kind":"memory","id":"m-chatdoc"},{"kind":"version","id":"v-chatdoc"},)"
              R"({"kind":"candidate","id":"c-chatdoc"},{"kind":"document","id":"chatdoc"}],)"
              R"("commitments_that_lose_link":["k"],"closes_correction_reviews":[],"document_stays":null,)"
              R"("export_dates":[],"chat_answers_citing":1,"search_vectors":1})");

    auto id = f.forget(EntityKind::memory, m);
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(f.record(EntityKind::memory, m), "purged");
    EXPECT_EQ(f.store.text("SELECT scope FROM deletion_record"), "purge");
    EXPECT_EQ(f.store.count("SELECT count(*) FROM interrupted_operation"), 0);
    // The memory row stays as a marker with status deleted, while the content of its version
    // becomes null. The coalesce turns that null into a word, as a null in a concatenation would
    // make the whole text null.
    EXPECT_EQ(f.store.text("SELECT status || ' ' || coalesce((SELECT content FROM memory_version WHERE memory_id = "
                           "memory.id), 'null') FROM memory WHERE id = '" + m + "'"),
              "deleted null");
    // The reference keeps memoryId and matched, gains forgotten and loses its snippet, so the
    // answer can still show that something was cited. The rewritten JSON has its keys in
    // alphabetical order, unlike the text that reply() inserted.
    EXPECT_EQ(f.store.text("SELECT content || '|' || coalesce(reasoning, 'null') || '|' || memory_refs_json FROM "
                           "message WHERE id = 'a-t'"),
              std::string(forgotten_answer_text) +
                  R"(|null|[{"forgotten":true,"matched":true,"memoryId":"m-chatdoc","snippet":""}])");
    // The summary was made from the conversation and may repeat the words, so it is dropped whole
    // and not edited.
    EXPECT_EQ(f.store.text("SELECT coalesce(summary, 'none') FROM thread WHERE id = 't'"), "none");
    EXPECT_EQ(f.store.text("SELECT status FROM relies_on"), "target-deleted");
    // The chat-made document goes with the memory: passages, words, copy.
    EXPECT_EQ(f.store.text("SELECT state || '|' || origin || '|' || content_hash FROM source_document"),
              "deleted|chat message q-t|");
    EXPECT_EQ(f.store.count("SELECT count(*) FROM document_passage"), 0);
    // Counts cannot be negative, so a sum of zero proves that each of them is zero.
    EXPECT_EQ(f.store.count("SELECT count(*) FROM memory_usage") + f.store.count("SELECT count(*) FROM memory_vector") +
                  f.store.count("SELECT count(*) FROM embedding_refusal") +
                  f.store.count("SELECT count(*) FROM derived_artefact") +
                  f.store.count("SELECT count(*) FROM candidate WHERE proposed_content IS NOT NULL"),
              0);
    EXPECT_FALSE(fs::exists(f.paths.source_documents / "chatdoc"));
    EXPECT_FALSE(fs::exists(slot));
    EXPECT_EQ(f.store.text("SELECT status FROM memory WHERE id = '" + other + "'"), "active");
    // Comes after the row checks on purpose: rows can be gone while their bytes still sit in free
    // pages or in the log.
    EXPECT_FALSE(file_holds(f.store.path, marker));

    // A second Forget of the same memory finds nothing to forget.
    auto again = f.forget(EntityKind::memory, m);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), "unknown_memory");
}

// Forgetting starts at the document here and cascades to the memory drawn from it. Two audit
// events are expected, one for the document and one for the memory. Unlike the chat-made document
// above, this one also loses its origin, since a file name can itself be personal.
TEST(MemoryForget, ADocumentTakesItsMemoriesCitationsNameAndCopy) {
    Forgetting f;
    const std::string marker = "pdfmarkerqwz";
    const auto m = f.document("pdf", "Annual report.pdf", marker);
    f.reply("t", m, marker, "pdf");
    ASSERT_TRUE(file_holds(f.store.path, marker));
    auto id = f.forget(EntityKind::source_document, "pdf");
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(f.record(EntityKind::source_document, "pdf"), "purged");
    EXPECT_EQ(f.store.text("SELECT state || '|' || origin || '|' || content_hash FROM source_document"), "deleted||");
    EXPECT_EQ(f.store.text("SELECT status FROM memory WHERE id = '" + m + "'"), "deleted");
    EXPECT_EQ(f.store.count("SELECT count(*) FROM audit_event WHERE action = 'forget'"), 2);
    // The citation keeps documentId and passageId but its quote is emptied, the same treatment the
    // memory snippet gets.
    EXPECT_EQ(f.store.text("SELECT document_sources_json FROM message WHERE id = 'a-t'"),
              R"([{"documentId":"pdf","forgotten":true,"passageId":"p","quote":""}])");
    EXPECT_FALSE(fs::exists(f.paths.source_documents / "pdf"));
    EXPECT_FALSE(file_holds(f.store.path, marker));
    EXPECT_FALSE(file_holds(f.store.path, "Annual report"));
}

// A raw search of an encrypted file finds nothing even before the Forget, so the pages and log
// frames are decrypted first and the plain text is searched.
TEST(MemoryForget, AnEncryptedStoreHoldsTheWordsInNoDecryptedPageOrFrame) {
    Forgetting f{MemoryStore::Encrypted{}};
    const std::string marker = "cipherzqmarker", name = "Kept zqname.pdf";
    const auto typed = f.store.remember("Collects " + marker + " stamps");
    f.reply("t", typed, marker);
    f.document("pdf", name, "the " + marker + " report");
    // Must equal the key MemoryStore::Encrypted opens the store with. With another one the marker
    // would not be found below and the test would stop before it forgets anything.
    const std::string key(64, 'c');
    auto before = decrypt_store_files(f.store.path, key);
    ASSERT_EQ(before.error, "");
    ASSERT_NE(before.plain.find(marker), std::string::npos);
    // The log has to hold frames beforehand, or the search would say nothing about it. Afterwards
    // only pages are required, since the clean-up may leave the log empty.
    ASSERT_GT(before.frames, 0u);
    ASSERT_TRUE(f.forget(EntityKind::memory, typed));
    ASSERT_TRUE(f.forget(EntityKind::source_document, "pdf"));
    EXPECT_EQ(f.store.count("SELECT count(*) FROM deletion_record WHERE verification_result = 'purged'"), 2);
    EXPECT_EQ(f.store.text("PRAGMA integrity_check"), "ok");
    auto after = decrypt_store_files(f.store.path, key);
    EXPECT_EQ(after.error, "");
    EXPECT_GT(after.pages, 0u);
    EXPECT_EQ(after.plain.find(marker), std::string::npos);
    // This fragment occurs only in the document's origin, so it checks the file name apart from
    // the contents.
    EXPECT_EQ(after.plain.find("zqname"), std::string::npos);
    EXPECT_FALSE(fs::exists(f.paths.source_documents / "pdf"));
}

// A correction adds a version and keeps the earlier ones, so a Forget has to clear the whole chain
// and not just the current wording. Each round builds a fresh store, once plain and once
// encrypted.
TEST(MemoryForget, EveryVersionOfACorrectedMemoryLeavesTheFileAndItsLog) {
    for (const bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        auto f = encrypted ? std::make_unique<Forgetting>(MemoryStore::Encrypted{}) : std::make_unique<Forgetting>();
        const std::vector<std::string> words{"zqfirstwording", "zqsecondwording", "zqlastwording"};
        const auto m = f->store.remember("Lives in " + words[0]);
        // Starts at 1 because remember() already wrote words[0]; two corrections then make three
        // versions. Each correction has its own request id, req-1 and req-2.
        for (std::size_t i = 1; i < words.size(); ++i)
            f->store.run([&](db::Connection& c) {
                // The reason is a view of a temporary string, which lives only until this return
                // expression has been evaluated. It repeats the wording, so the words are stored
                // outside the version content as well.
                return correct(c, m, "Lives in " + words[i], MemoryKind::assertion, "2026-01-01T00:00:00.000Z",
                               std::optional<std::string_view>("moved " + words[i]), "req-" + std::to_string(i));
            });
        ASSERT_EQ(f->store.count("SELECT count(*) FROM memory_version WHERE memory_id = '" + m + "'"), 3);
        // The raw bytes of the file and its log, decrypted as one with the key would.
        auto holds = [&](const std::string& w) {
            return encrypted ? decrypt_store_files(f->store.path, std::string(64, 'c')).plain.find(w) != std::string::npos
                             : file_holds(f->store.path, w);
        };
        for (const auto& w : words) ASSERT_TRUE(holds(w)) << w;
        // Built without secure deletion, SQLite leaves freed bytes where they
        // were: only the vacuumed file, copied back from the log, is clean.
        f->store.exec("PRAGMA secure_delete = OFF");
        ASSERT_TRUE(f->forget(EntityKind::memory, m));
        EXPECT_EQ(f->record(EntityKind::memory, m), "purged");
        EXPECT_EQ(f->store.count("SELECT count(*) FROM memory_version WHERE memory_id = '" + m + "' AND content IS NOT NULL"),
                  0);
        for (const auto& w : words) EXPECT_FALSE(holds(w)) << w;
    }
}

// Joined to the documents folder, the id "../outside" would lead to the file written in the root.
// The Forget still succeeds, but the copy cannot be accounted for, so the record says "residue
// found" and the file outside stays.
TEST(MemoryForget, ADocumentIdThatCannotNameAFileIsNeverJoinedToAPath) {
    Forgetting f;
    f.store.exec("INSERT INTO source_document VALUES ('../outside', 'h', 'x.txt', 'personal', 'n', 'ingested', 'x')");
    // The folder must exist for a path through ".." to resolve. Otherwise the outside file would
    // survive for the wrong reason.
    fs::create_directories(f.paths.source_documents);
    write_file(f.paths.root / "outside", "kept");
    ASSERT_TRUE(f.forget(EntityKind::source_document, "../outside"));
    EXPECT_EQ(f.record(EntityKind::source_document, "../outside"), "residue found");
    EXPECT_TRUE(fs::exists(f.paths.root / "outside"));
}

// Each refusal has its own error kind, and none may leave an operation row, a deletion record or a
// changed memory behind.
TEST(MemoryForget, TargetsThatCannotBeForgottenLeaveNoRow) {
    Forgetting f;
    const auto m = f.document("d", "notes.txt", "kept words");
    // A pending candidate that was not released from another one. The accepted c-d is refused as
    // well, whereas the series test below forgets a pending candidate that has a released_from
    // link.
    f.store.exec("INSERT INTO candidate (id, extraction_run_id, source_document_id, source_span, proposed_content, "
                 "state) VALUES ('pending', 'r-d', 'd', '0-1', 'p', 'pending')");
    // Claims the content hash that document() gave "d", as a running extraction would. The guard
    // is held in a local until the test ends, so the document case meets it.
    auto claim = ExtractionGuard::claim(f.paths.db, "hash-d");
    ASSERT_TRUE(claim);
    struct Case {
        EntityKind kind;
        std::string id, error;
    } cases[] = {
        {EntityKind::memory, "nothing", "unknown_memory"},
        {EntityKind::commitment, "nothing", "unknown_commitment"},
        {EntityKind::candidate, "pending", "candidate_not_forgettable"},
        {EntityKind::candidate, "c-d", "candidate_not_forgettable"},
        {EntityKind::source_document, "d", "extraction_in_progress"},
    };
    for (const auto& k : cases) {
        auto out = f.forget(k.kind, k.id);
        ASSERT_FALSE(out) << k.id;
        EXPECT_EQ(out.error().kind(), k.error) << k.id;
    }
    EXPECT_EQ(f.store.count("SELECT count(*) FROM interrupted_operation"), 0);
    EXPECT_EQ(f.store.count("SELECT count(*) FROM deletion_record"), 0);
    EXPECT_EQ(f.store.text("SELECT status FROM memory WHERE id = '" + m + "'"), "active");

    // A kind may come as a map with one key as well as a bare string. An unknown name is answered
    // with the accepted kinds, and any other JSON type with the expected shape.
    EXPECT_EQ(read_entity_kind(*json::parse(R"({"commitment":null})")).value(), EntityKind::commitment);
    auto unknown = read_entity_kind(*json::parse(R"("thread")"));
    ASSERT_FALSE(unknown);
    EXPECT_NE(unknown.error().what.find("source_document"), std::string::npos) << unknown.error().what;
    EXPECT_NE(read_entity_kind(*json::parse("1")).error().what.find("string or map"), std::string::npos);
}

// Naming one commitment of a series takes the whole series: k2 is asked for, and k1 and the
// already done k3 go too, with one audit row each. The alias for Bob goes as well; no live
// commitment in this store names him any more.
TEST(MemoryForget, ASeriesAndACandidateArePurgedWithTheirOwnAuditRows) {
    Forgetting f;
    f.document("d", "notes.txt", "words");
    f.store.exec("INSERT INTO commitment (id, what, to_whom, due_date, status, origin, recorded_at, repeat, series_id) "
                 "VALUES ('k1', 'Pay', 'Bob', '2027-01-01', 'open', 'o', 'x', 'weekly', 's'),"
                 "('k2', 'Pay', 'Bob', '2027-01-08', 'open', 'o', 'x', 'weekly', 's'),"
                 "('k3', 'Pay', 'Bob', '2027-01-15', 'done', 'o', 'x', 'weekly', 's');"
                 "INSERT INTO person_alias VALUES ('Bobby', 'Bob', 'x', 'bobby');"
                 "INSERT INTO commitment_history VALUES ('h', 'k2', 'what', 'Pay', 'Pay Bob', 'user', 'x');"
                 "INSERT INTO candidate (id, extraction_run_id, source_document_id, source_span, proposed_content, "
                 "state) VALUES ('held', 'r-d', 'd', '0-1', 'held text', 'quarantined'),"
                 "('rel', 'r-d', 'd', '0-1', 'released text', 'pending');"
                 "UPDATE candidate SET released_from_candidate_id = 'held' WHERE id = 'rel'");
    ASSERT_TRUE(f.forget(EntityKind::commitment, "k2"));
    EXPECT_EQ(f.store.count("SELECT count(*) FROM commitment WHERE status = 'deleted' AND what IS NULL"), 3);
    EXPECT_EQ(f.store.count("SELECT count(*) FROM commitment_history WHERE new_value IS NOT NULL"), 0);
    EXPECT_EQ(f.store.count("SELECT count(*) FROM audit_event WHERE action = 'forget' AND entity_type = 'commitment'"), 3);
    EXPECT_EQ(f.store.count("SELECT count(*) FROM person_alias"), 0);
    EXPECT_EQ(f.record(EntityKind::commitment, "k2"), "purged");

    // rel was released from held, so both carry the text and both lose it. Their states differ
    // afterwards: rel becomes rejected, while held remains quarantined.
    ASSERT_TRUE(f.forget(EntityKind::candidate, "rel"));
    EXPECT_EQ(f.store.text("SELECT group_concat(id || ':' || state || ':' || coalesce(proposed_content, 'null'), ' ') "
                           "FROM (SELECT * FROM candidate WHERE id IN ('held', 'rel') ORDER BY id)"),
              "held:quarantined:null rel:rejected:null");
    auto twice = f.forget(EntityKind::candidate, "rel");
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().kind(), "unknown_candidate");
}

// Two ways to stop before the data changes. A purge that fails midway is rolled back and leaves no
// row at all; a reader that doesn't finish in time leaves only the "previewed" operation row,
// which the next Forget takes over.
TEST(MemoryForget, AFailingPurgeOrAHeldReaderLeavesTheDataAsItWas) {
    Forgetting f;
    const auto m = f.store.remember("Plays the oboe");
    // Aborts any UPDATE of the memory table, so the purge fails after it has begun and the
    // rollback is put to the test.
    f.store.exec("CREATE TRIGGER planted BEFORE UPDATE ON memory BEGIN SELECT RAISE(ABORT, 'planted'); END");
    auto failed = f.forget(EntityKind::memory, m);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), "storage_failure");
    EXPECT_EQ(f.store.count("SELECT count(*) FROM interrupted_operation") +
                  f.store.count("SELECT count(*) FROM deletion_record") +
                  f.store.count("SELECT count(*) FROM audit_event WHERE action = 'forget'") +
                  f.store.count("SELECT count(*) FROM memory_version WHERE content IS NULL"),
              0);
    f.store.exec("DROP TRIGGER planted");

    // Cuts the wait for readers to 50 ms so that the refusal comes quickly. It stays in force for
    // the rest of the test.
    Env wait("TOLVAR_FORGET_BARRIER_WAIT_MS", "50");
    {
        // Registers a reader of this memory. The surrounding block ends its hold before the second
        // attempt, which could not get past the barrier otherwise.
        auto reader = barrier::enter({m});
        ASSERT_TRUE(reader);
        auto held = f.forget(EntityKind::memory, m);
        ASSERT_FALSE(held);
        EXPECT_EQ(held.error().kind(), "reads_in_progress");
        EXPECT_EQ(f.step(EntityKind::memory, m), "previewed");
        EXPECT_EQ(f.store.text("SELECT content FROM memory_version WHERE memory_id = '" + m + "'"), "Plays the oboe");
    }
    ASSERT_TRUE(f.forget(EntityKind::memory, m));  // takes the "previewed" row over
    EXPECT_EQ(f.record(EntityKind::memory, m), "purged");
    EXPECT_EQ(f.store.count("SELECT count(*) FROM interrupted_operation"), 0);
}

TEST(MemoryForget, AStoppedCleanupStaysPendingUntilTheNextStartFinishesIt) {
    Forgetting f;
    const auto m = f.store.remember("Has a sister in Oslo");
    {
        // Makes the clean-up fail after the purge is committed, so forget() still reports success.
        // The block limits the setting to this call; the resume below has to run without it.
        Env fail("TOLVAR_FAIL_AT", "memory::forget::cleanup");
        ASSERT_TRUE(f.forget(EntityKind::memory, m));
    }
    EXPECT_EQ(f.record(EntityKind::memory, m), "cleanup pending");
    EXPECT_EQ(f.step(EntityKind::memory, m), "cleaning_up");
    // Rows the resume cannot read stay open.
    f.store.exec("INSERT INTO interrupted_operation VALUES ('a', 'forget', 'nocolon', 'removed', 'x', 'x'),"
                 "('b', 'forget', 'thread:t', 'removed', 'x', 'x'), ('c', 'forget', 'memory:none', 'removed', 'x', 'x')");
    auto resumed = f.store.call([&](db::Connection& c) { return resume_forget(c, f.paths); });
    ASSERT_TRUE(resumed) << resumed.error().message();
    // Only the real Forget is resumed. The rows planted above have no colon, a kind that cannot be
    // forgotten and a memory that doesn't exist; they are passed over without failing the whole
    // resume.
    ASSERT_EQ(resumed->size(), 1u);
    EXPECT_EQ(f.store.text("SELECT verification_result FROM deletion_record WHERE id = '" + (*resumed)[0] + "'"),
              "purged");
    EXPECT_EQ(f.store.text("SELECT group_concat(id) FROM (SELECT id FROM interrupted_operation ORDER BY id)"), "a,b,c");

    // A reply still showing the memory's words is residue.
    const auto n = f.store.remember("Rides a red bike");
    f.reply("t", n, "red bike");
    {
        Env fail("TOLVAR_FAIL_AT", "memory::forget::cleanup");
        ASSERT_TRUE(f.forget(EntityKind::memory, n));
    }
    // Puts a snippet back after the purge has redacted it. The resumed clean-up must notice this
    // and record residue, not "purged".
    f.store.exec("UPDATE message SET memory_refs_json = '[{\"memoryId\":\"" + n + "\",\"snippet\":\"red\"}]'");
    ASSERT_TRUE(f.store.call([&](db::Connection& c) { return resume_forget(c, f.paths); }));
    EXPECT_EQ(f.record(EntityKind::memory, n), "residue found");
}

// The filler alone makes the store 3,000,000 bytes, so twice its size is over 6,000,000, while the
// small disk has at most about 5.4 million left. The Forget itself succeeds; only the vacuum has
// to wait.
TEST(MemoryForget, TooLittleFreeSpaceForAVacuumKeepsTheCleanupPending) {
    SmallDisk disk("8m");
    ASSERT_TRUE(disk.mounted()) << disk.error();
    auto paths = inference::DataPaths::under(disk.path());
    db::ChatDb db(open_migrated_store(paths.db));
    std::string m;
    ASSERT_TRUE(db.with_conn([&](db::Connection& c) -> Result<> {
        TRY(c.exec("CREATE TABLE filler (b); INSERT INTO filler VALUES (zeroblob(3000000))"));
        m = TRY(memory::remember(c, "Likes figs", MemoryKind::preference, "r1"));
        // Moves the filler from the log into the main file and empties the log. Otherwise the same
        // pages would take up space twice and the Forget itself might run short.
        TRY(checkpoint_truncate(c));
        return {};
    }));
    ASSERT_TRUE(memory::forget(db, paths, EntityKind::memory, m));
    auto result = db.with_conn([&](db::Connection& c) -> Result<std::optional<std::string>> {
        return TRY(c.query_value<std::string>("SELECT verification_result FROM deletion_record"));
    });
    ASSERT_TRUE(result);
    EXPECT_EQ(result->value_or(""), "cleanup pending");
}

// The space a vacuum needs is that of the store the connection has open,
// not of what its name leads to since: a link to a large sparse file put at
// the name stops no clean-up, and too little room for the store itself does.
TEST(MemoryForget, TheSpaceForAVacuumIsTheOpenStoresNotWhatItsNameLeadsTo) {
    // Room for twice the open store, less `short_by`, measured as it is asked.
    struct TwiceTheStore final : startup::disk_space::SpaceProbe {
        // Has to point at the open connection before the probe is asked, as available_bytes uses
        // it without a null check. The resume call below sets it in each round.
        db::Connection* conn = nullptr;
        std::uint64_t short_by = 0;
        // Ignores the path and measures the open store at the moment of the call, because its size
        // changes between the rounds. With 100 pages of 4096 bytes it answers 819200, or 819199
        // when short_by is 1. If the size cannot be read it answers 0, which keeps the clean-up
        // pending.
        std::optional<std::uint64_t> available_bytes(const fs::path&) override {
            auto bytes = conn->query_value<std::int64_t>(
                "SELECT c.page_count * s.page_size FROM pragma_page_count() AS c, pragma_page_size() AS s");
            if (!bytes || !*bytes || **bytes <= 0) return 0;
            return 2 * static_cast<std::uint64_t>(**bytes) - short_by;
        }
    } space;
    Forgetting f;
    const fs::path moved = f.store.path.string() + ".moved";
    const fs::path sparse = f.store.path.parent_path() / "sparse";
    std::ofstream(sparse).close();
    // Gives the file a length of 100 GiB without writing that much. Were the need measured through
    // the store's name, it would be far beyond what the probe offers and the second round could
    // not end "purged".
    fs::resize_file(sparse, std::uint64_t{100} << 30);
    // Puts the store back at its name when the test ends, also when an ASSERT returns early. It is
    // declared after f and so destroyed before it, which lets the store find its own file during
    // teardown. The error_code overloads keep the destructor from throwing.
    struct PutBack {
        ~PutBack() {
            std::error_code ec;
            fs::remove(at, ec);
            fs::rename(from, at, ec);
        }
        fs::path from, at;
    } put_back{moved, f.store.path};
    // The connection keeps the file it has open after a rename; only the name now leads to the
    // sparse file.
    fs::rename(f.store.path, moved);
    fs::create_symlink(sparse, f.store.path);

    // One byte too little comes first and exactly enough second, which pins the limit at twice the
    // store's size. The first Forget is still open in the second round, so that resume meets both;
    // only the newer one is checked.
    for (const std::uint64_t short_by : {1u, 0u}) {
        const auto m = f.store.remember(short_by ? "Rides a red bike" : "Has a sister in Oslo");
        {
            Env fail("TOLVAR_FAIL_AT", "memory::forget::cleanup");
            ASSERT_TRUE(f.forget(EntityKind::memory, m));
        }
        space.short_by = short_by;
        CleanupOptions options;
        options.space = &space;
        auto resumed = f.store.call([&](db::Connection& c) {
            space.conn = &c;
            return resume_forgets(c, f.paths, options);
        });
        ASSERT_TRUE(resumed) << resumed.error().message();
        EXPECT_EQ(f.record(EntityKind::memory, m), short_by ? "cleanup pending" : "purged") << short_by;
    }
}

TEST(MemoryForget, VacuumWaitsWhileAReplyStreamsAndGivesUpPastItsLimit) {
    Forgetting f;
    const auto m = f.store.remember("Sings in a choir"), n = f.store.remember("Owns a red kayak");
    std::atomic<bool> streaming = true;
    std::atomic<int> asked = 0;
    CleanupOptions options;
    // Counts each question and then answers with the flag. The count tells the test that the
    // clean-up has reached its wait.
    options.replies_streaming = [&] { return ++asked, streaming.load(); };
    options.streaming_wait = std::chrono::milliseconds(50);
    ASSERT_TRUE(memory::forget(*f.store.db, f.paths, EntityKind::memory, m, options));
    EXPECT_GT(asked.load(), 0);
    EXPECT_EQ(f.record(EntityKind::memory, m), "cleanup pending") << "no VACUUM while the reply streams";

    // The stream ends while the clean-up waits: the store stays usable meanwhile, then VACUUM runs.
    options.streaming_wait = std::chrono::seconds(20);
    // Reset so that the loop below reacts to the second Forget and not to questions left over from
    // the first. The deadline keeps the test from hanging if the question never comes.
    asked = 0;
    std::thread cleanup([&] { (void)memory::forget(*f.store.db, f.paths, EntityKind::memory, n, options); });
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         asked.load() == 0 && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Both rows are counted, since a forgotten memory keeps its row. This is an EXPECT because an
    // ASSERT would return with the thread still joinable, and destroying it then ends the process.
    EXPECT_EQ(f.store.count("SELECT count(*) FROM memory"), 2) << "the lock is free while VACUUM waits";
    // Cleared before the join; the other way round the join would sit out the full 20 seconds and
    // the clean-up would give up.
    streaming = false;
    cleanup.join();
    EXPECT_EQ(f.record(EntityKind::memory, n), "purged");
}

// The quit's stop reaches a clean-up waiting for a reply's end: it ends at
// once, joined, its Forget "cleanup pending" until the next start resumes it.
TEST(MemoryForget, AStoppedBackgroundCleanUpLeavesItsForgetForTheNextStart) {
    Forgetting f;
    const auto m = f.store.remember("Collects old maps");
    // Only the purge is run here. Its result is handed to the background clean-up, which splits
    // into two calls what forget() does in one.
    auto committed = forget_purge(*f.store.db, f.paths, EntityKind::memory, m);
    ASSERT_TRUE(committed) << committed.error().message();
    std::atomic<int> asked = 0;
    CleanupOptions options;
    // The stream never ends, so the clean-up can finish only by being stopped or by running out of
    // its wait.
    options.replies_streaming = [&] { return ++asked, true; };
    clean_up_in_background(f.store.db, f.paths, EntityKind::memory, m, *committed, options);
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         asked.load() == 0 && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GT(asked.load(), 0);
    EXPECT_EQ(running_cleanups(), 1u);
    // True means that the clean-ups ended within the five seconds. The lambda refers to the local
    // counter, so the background work must be over before this test returns.
    EXPECT_TRUE(stop_cleanups(std::chrono::seconds(5)));
    EXPECT_EQ(running_cleanups(), 0u);
    EXPECT_EQ(f.record(EntityKind::memory, m), "cleanup pending");

    // Resumed with default options, so the endless stream of the earlier options no longer holds
    // the vacuum back.
    auto resumed = f.store.call([&](db::Connection& c) { return resume_forgets(c, f.paths); });
    ASSERT_TRUE(resumed) << resumed.error().message();
    EXPECT_EQ(resumed->size(), 1u);
    EXPECT_EQ(f.record(EntityKind::memory, m), "purged");
}

// An index out of step with its rows keeps an entry the merge cannot cancel:
// the check after VACUUM rebuilds it, and the pages it frees are vacuumed too.
TEST(MemoryForget, AnIndexOutOfStepWithItsRowsIsRebuiltAndTheFileVacuumedAgain) {
    Forgetting f;
    const std::string marker = "quokkastray";
    const auto m = f.store.remember("Feeds a " + marker);
    // This index entry has no memory row behind it. Deleting the memory's own entries therefore
    // doesn't reach it, yet it holds the marker and would keep the word both searchable and in the
    // file.
    f.store.exec("INSERT INTO memory_search (rowid, content) VALUES (987654, 'stray " + marker + "')");
    ASSERT_TRUE(f.forget(EntityKind::memory, m));
    EXPECT_EQ(f.record(EntityKind::memory, m), "purged");
    EXPECT_EQ(f.store.count("SELECT count(*) FROM memory_search WHERE memory_search MATCH '" + marker + "'"), 0);
    EXPECT_FALSE(file_holds(f.store.path, marker));
}

// Three answers: one cites a live memory, one a missing memory already flagged as forgotten but
// with its snippet still there, and one has references that are not valid JSON.
TEST(MemoryRedaction, AFinishedReplyIsRewrittenOnlyWhenItCitesSomethingForgotten) {
    Forgetting f;
    const auto live = f.store.remember("Lives near the sea");
    f.reply("live", live, "sea");
    f.reply("marked", "no-such-memory", "gone");
    // The snippet "gone" must be emptied although the flag is already set. The bare string in the
    // same array is no reference object and has to come through unchanged.
    f.store.exec("UPDATE message SET memory_refs_json = '[{\"memoryId\":\"no-such-memory\",\"forgotten\":true,"
                 "\"snippet\":\"gone\"},\"plain\"]' WHERE id = 'a-marked'");
    f.reply("broken", live, "x");
    f.store.exec("UPDATE message SET memory_refs_json = '[{' WHERE id = 'a-broken'");
    struct Case {
        std::string message;
        bool rewritten;
        std::string refs;
    } cases[] = {
        {"a-live", false, R"([{"memoryId":")" + live + R"(","snippet":"sea","matched":true}])"},
        {"a-marked", true, R"([{"forgotten":true,"memoryId":"no-such-memory","snippet":""},"plain"])"},
        {"a-broken", false, "[{"},
    };
    for (const auto& k : cases) {
        // The result says whether the row was rewritten. Unreadable references count as "not
        // rewritten" and not as an error, and their text is left exactly as it was.
        auto out = f.store.call([&](db::Connection& c) { return redact_answer(c, k.message); });
        ASSERT_TRUE(out) << out.error().message();
        EXPECT_EQ(*out, k.rewritten) << k.message;
        EXPECT_EQ(f.store.text("SELECT memory_refs_json FROM message WHERE id = '" + k.message + "'"), k.refs);
    }
}

}  // namespace
}  // namespace tolvar::testing
