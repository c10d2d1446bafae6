// Document ingestion on an encrypted store with scripted extractors: the
// rows one ingestion leaves, duplicates and claims, each format's reading
// and refusals, a failing extractor, a crash before and after the row, and
// re-extraction that checks the bytes before it reads them.
#include <gtest/gtest.h>

#include "at_rest/protected_files.h"
#include "memory/chunking.h"
#include "memory/fixture.h"
#include "memory/ingest.h"
#include "memory/records.h"
#include "support/docx_maker.h"
#include "support/pdf_maker.h"

namespace tolvar::testing {
namespace {

using namespace memory;
namespace fs = std::filesystem;
using inference::ExtractedCandidate;
using inference::ExtractionOutput;

// Says that the free space is unknown, which is not the same as zero. Ingestion must refuse on it
// with its own error.
struct NoSpaceAnswer : startup::disk_space::SpaceProbe {
    std::optional<std::uint64_t> available_bytes(const fs::path&) override { return std::nullopt; }
};

// A store and a data folder under one temporary directory, with helpers that take a request
// through both halves of an ingestion.
struct Ingestion : MemoryStore {
    // The base is built first, so dir and path are ready here. paths.db is pointed at the store's
    // own database, because claims are made per database path and the tests must name the same
    // one.
    Ingestion() : MemoryStore(Encrypted{}), paths(inference::DataPaths::under(dir.path())) { paths.db = path; }
    inference::DataPaths paths;
    startup::disk_space::RealSpaceProbe space;

    // A request that passes as it stands; a test changes just the field it is about.
    static IngestRequest request(std::string_view bytes, IngestFormat format = IngestFormat::plain_text,
                                 std::string origin = "notes.txt") {
        IngestRequest r;
        r.file_bytes.assign(bytes.begin(), bytes.end());
        r.format = format;
        r.origin = std::move(origin);
        r.sensitivity = "personal";
        r.corpus_class = "personal";
        r.extractor_version = "t13-inference-1";
        r.model_id = "scripted";
        return r;
    }
    // Runs the first half alone. The result may hold the claim on these bytes, so a caller that
    // keeps it keeps others out. Without an OcrReader a PDF that has no text layer is refused.
    Result<Prepared> prepare(const IngestRequest& r, OcrReader ocr = {}) {
        return call([&](db::Connection& c) { return prepare_ingestion(c, paths, r, space, no_transcriber(), ocr, {}); });
    }
    // Prepared, extracted by the script, written.
    Result<IngestOutcome> ingest(const IngestRequest& r, const Result<ExtractionOutput>& script) {
        // The prepared value is local, so its claim ends when this function returns. Tests that
        // need the claim to last call prepare themselves.
        auto prepared = prepare(r);
        if (!prepared) return std::unexpected(prepared.error());
        // A duplicate ends here and the script is never looked at.
        if (auto* d = std::get_if<Duplicate>(&*prepared)) return IngestOutcome(*d);
        auto& p = std::get<PreparedIngestion>(*prepared);
        // The script goes in as a Result, so an extractor's error takes the same way as its
        // candidates.
        auto done = call([&](db::Connection& c) { return ingest_document(c, p, std::nullopt, script, true); });
        if (!done) return std::unexpected(done.error());
        return IngestOutcome(*done);
    }
    // Seven counts in a fixed order: documents, runs, candidates, passages, audit events,
    // rejection records, interrupted operations. "0/0/0/0/0/1/0" is therefore one rejection record
    // and nothing else.
    std::string rows() {
        return text("SELECT (SELECT count(*) FROM source_document) || '/' || (SELECT count(*) FROM extraction_run) || "
                    "'/' || (SELECT count(*) FROM candidate) || '/' || (SELECT count(*) FROM document_passage) || '/' "
                    "|| (SELECT count(*) FROM audit_event) || '/' || (SELECT count(*) FROM rejection_record) || '/' || "
                    "(SELECT count(*) FROM interrupted_operation)");
    }
};

ExtractedCandidate proposal(std::string text, std::string span) { return {std::move(text), std::move(span)}; }

// The tests count bytes in this text: the second line starts at 21, the address fills 26 to 41,
// and the third line starts at 58.
const std::string letter = "Ann lives in Bergen.\nMail ann@example.com about the boat.\nShe owns a red kayak.\n";

TEST(MemoryIngest, OneDocumentIntoCandidates) {
    Ingestion store;
    // In the extraction text the address is "[REDACTED]": the last line
    // starts 5 bytes earlier than in the document.
    const std::size_t shift = std::string("ann@example.com").size() - std::string("[REDACTED]").size();
    // 58 - 5 = 53, the place of the sentence in the text the extractor reads. Spans from the
    // script are in that text and must be moved back before they are stored.
    const std::size_t kayak = letter.find("She owns") - shift;
    // The first two proposals are good. The rest are blank, say nothing, carry a card number,
    // touch the redacted address ("21:36" ends with it), have a span that is not numbers, or run
    // past the end.
    ExtractionOutput script{{proposal("Ann lives in Bergen", "0:19"),
                             proposal("She owns a red kayak", std::to_string(kayak) + ":" + std::to_string(kayak + 20)),
                             proposal("  ", "0:3"), proposal("Not sure.", "0:3"),
                             proposal("Card 4111 1111 1111 1111", "0:3"), proposal("Mail", "21:36"),
                             proposal("Ann", "zero:three"), proposal("Ann", "0:500")},
                            3};
    auto outcome = store.ingest(Ingestion::request(letter), script);
    ASSERT_TRUE(outcome) << outcome.error().message();
    const auto& done = std::get<Ingested>(*outcome);
    // 2 written and 6 dropped account for all eight proposals, and the 3 the extractor had already
    // discarded make 9. The quarantined row is therefore not one of the script's.
    EXPECT_EQ(to_json(*outcome).dump(),
              R"({"kind":"ingested","document_id":")" + done.document_id + R"(","extraction_run_id":")" +
                  done.extraction_run_id +
                  R"(","candidates_written":2,"quarantined_written":1,"dropped_count":9,"pages_from_pictures":null})");

    EXPECT_EQ(store.text("SELECT content_hash FROM source_document"), sha256_hex(letter));
    // Read as "completed", 2 written, 1 quarantined, 9 dropped, and 1 for an end time that is set.
    EXPECT_EQ(store.text("SELECT status || candidates_written || quarantined_written || dropped_count || (ended_at IS "
                         "NOT NULL) FROM extraction_run"),
              "completed2191");
    // The operation's row is not removed when the run completes; it stays at this step while
    // candidates wait.
    EXPECT_EQ(store.text("SELECT last_completed_step FROM interrupted_operation"), "candidates_pending");
    EXPECT_EQ(store.count("SELECT count(*) FROM audit_event WHERE action = 'ingest_document'"), 1);
    EXPECT_EQ(store.count("SELECT count(*) FROM rejection_record WHERE source_document_id IS NOT NULL"), 1);
    EXPECT_EQ(store.count("SELECT count(*) FROM document_passage"), 1);
    // Every span cuts its words out of the document text.
    store.run([&](db::Connection& c) -> Result<> {
        // The check cuts from the original letter, not the redacted text, so it fails if a span
        // was not moved: the kayak sentence must be stored as 58:78, not 53:73.
        return c.for_each("SELECT proposed_content, source_span, state, coalesce(resolved_by, '') FROM candidate",
                          [&](const db::Statement& s) {
                              auto span = parse_span(s.text(1));
                              ASSERT_TRUE(span);
                              EXPECT_EQ(letter.substr(span->first, span->second - span->first), s.text(0));
                              if (s.text(2) == "quarantined") {
                                  EXPECT_EQ(s.text(3), "suspected_third_party_sensitive_data");
                              }
                          });
    });
    auto copy = read_file(store.paths.source_documents / done.document_id);
    // The copy on disk starts with a header of its own instead of the letter's first four bytes,
    // so it was not written as plain text.
    EXPECT_EQ(copy.substr(0, 4), "TLAR");

    // The same bytes again: the first document, nothing written.
    const auto before = store.rows();
    auto again = store.ingest(Ingestion::request(letter), ExtractionOutput{});
    ASSERT_TRUE(again);
    ASSERT_TRUE(std::holds_alternative<Duplicate>(*again));
    EXPECT_EQ(std::get<Duplicate>(*again).document_id, done.document_id);
    EXPECT_EQ(to_json(*again).dump(), R"({"kind":"duplicate","document_id":")" + done.document_id +
                                          R"(","ingested_at":")" + store.text("SELECT ingested_at FROM source_document") +
                                          R"("})");
    // The counts cover the audit and interrupted operation tables too, so a duplicate leaves no
    // trace in any of the seven.
    EXPECT_EQ(store.rows(), before);
}

// What the model proposes from a document is the app's taking, not the
// person's typing: direction controls and other hidden characters are
// removed before the proposal is kept, never the reason to drop it; a joined
// emoji and a Persian word's non-joiner stay.
TEST(MemoryIngest, ProposalsAreKeptWithoutWhatReordersTheirWords) {
    Ingestion store;
    const std::string text = "Invoice ab\u202Edc.exe came.\nFamily \U0001F468\u200D\U0001F469\u200D\U0001F467 trip.\n"
                             "\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645\n";
    // Gives the span of line n, counted from 0, without its newline. Offsets are in bytes, as
    // stored spans are, so the multi-byte characters count in full.
    const auto line = [&](std::size_t n) {
        std::size_t start = 0;
        for (std::size_t i = 0; i < n; ++i) start = text.find('\n', start) + 1;
        return std::to_string(start) + ":" + std::to_string(text.find('\n', start));
    };
    // The first and third proposals hold hidden characters that the document lacks at that place,
    // so a proposal need not match its span byte for byte to be kept.
    ExtractionOutput script{{proposal("Invoice ab\u202Edc.exe came\u2066.\u2069", line(0)),
                             proposal("Family \U0001F468\u200D\U0001F469\u200D\U0001F467 trip.", line(1)),
                             proposal("\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645\u200B", line(2))},
                            0};
    auto outcome = store.ingest(Ingestion::request(text), script);
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(std::get<Ingested>(*outcome).dropped_count, 0u);
    // Spans sort as text here, which gives line order because they begin with 0, 26 and 58. With a
    // start of 100 it would no longer hold.
    EXPECT_EQ(store.text("SELECT group_concat(proposed_content, '|') FROM (SELECT proposed_content FROM candidate "
                         "ORDER BY source_span)"),
              "Invoice abdc.exe came.|Family \U0001F468\u200D\U0001F469\u200D\U0001F467 trip.|"
              "\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645");
}

TEST(MemoryIngest, TwoAtOnceAndAFailingExtractor) {
    Ingestion store;
    // Held in an optional so that the claim can be dropped in the middle of the test, by reset.
    std::optional<Result<Prepared>> held(store.prepare(Ingestion::request("Owns a canoe.\n")));
    auto& first = *held;
    ASSERT_TRUE(first && std::holds_alternative<PreparedIngestion>(*first));
    // The same bytes while the first preparation is alive: the answer is that an extraction is
    // running, not that the document is a duplicate, since no run has completed.
    auto second = store.prepare(Ingestion::request("Owns a canoe.\n"));
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().is<errors::ExtractionInProgress>());

    auto& p = std::get<PreparedIngestion>(*first);
    auto failed = store.call([&](db::Connection& c) {
        // The extractor's error is handed over like a result. ingest_document has to close the run
        // as failed and still return that same error.
        return ingest_document(c, p, std::nullopt, std::unexpected(CoreError(errors::Cancelled{})), true);
    });
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is<errors::Cancelled>());
    // In SQL, joining a NULL makes the whole string NULL, so coalesce puts "n" there. A failed run
    // has no count at all, not a zero.
    EXPECT_EQ(store.text("SELECT status || coalesce(candidates_written, 'n') FROM extraction_run"), "failedn");
    EXPECT_EQ(store.text("SELECT last_completed_step FROM interrupted_operation"), "failed");
    EXPECT_EQ(store.count("SELECT count(*) FROM candidate") + store.count("SELECT count(*) FROM document_passage"), 0);

    // The failed document is reused, not copied again, once the claim is gone.
    held.reset();
    // Had the failed attempt made the document a duplicate, this would return without extracting,
    // and the person could never try again.
    auto retry = store.ingest(Ingestion::request("Owns a canoe.\n"), ExtractionOutput{{}, 0});
    ASSERT_TRUE(retry);
    EXPECT_EQ(store.count("SELECT count(*) FROM source_document"), 1);
    // rowid gives the order of insertion: the failed run is kept as history and the retry adds its
    // own.
    EXPECT_EQ(store.text("SELECT group_concat(status) FROM (SELECT status FROM extraction_run ORDER BY rowid)"),
              "failed,completed");
    EXPECT_EQ(store.text("SELECT last_completed_step FROM interrupted_operation"), "candidates_pending");
}

TEST(MemoryIngest, ACrashBeforeTheRowIsClearedAndAfterItReused) {
    Ingestion store;
    fs::create_directories(store.paths.source_documents);
    write_file(store.paths.source_documents / "half-copied", "partial");
    // An operation still at "copying" with no source_document row is what a stop in the middle of
    // the copy leaves: half a file and a note of whose it is.
    store.exec("INSERT INTO interrupted_operation (id, operation_type, entity_id, last_completed_step, started_at, "
               "updated_at) VALUES ('io', 'extraction_run', 'half-copied', 'copying', 'x', 'x')");
    // Preparing an unrelated document is enough to clear the leftovers, both the file and its row.
    std::optional<Result<Prepared>> held(store.prepare(Ingestion::request("Plays chess.\n")));
    auto& prepared = *held;
    ASSERT_TRUE(prepared);
    EXPECT_FALSE(fs::exists(store.paths.source_documents / "half-copied"));
    EXPECT_EQ(store.count("SELECT count(*) FROM interrupted_operation WHERE entity_id = 'half-copied'"), 0);
    // Copied out now, because the reset below destroys the preparation that holds it.
    const std::string id = std::get<PreparedIngestion>(*prepared).document_id;
    held.reset();  // the app stopped here

    auto again = store.ingest(Ingestion::request("Plays chess.\n"), ExtractionOutput{});
    ASSERT_TRUE(again);
    // The row written before the stop is found by its content, so the second attempt goes on under
    // the same id.
    EXPECT_EQ(std::get<Ingested>(*again).document_id, id);
    EXPECT_EQ(store.count("SELECT count(*) FROM source_document"), 1);
    std::size_t files = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(store.paths.source_documents)) ++files;
    // One file shows both things: the partial copy is gone, and the second attempt made no copy of
    // its own.
    EXPECT_EQ(files, 1u);
}

TEST(MemoryIngest, RefusalsWriteNothingButASecretsRecord) {
    Ingestion store;
    struct Case {
        IngestRequest request;
        std::string error;
    };
    // One byte over the limit for plain text, which is 10,485,760.
    const std::string too_big(10'485'761, 'a');
    auto over = Ingestion::request(too_big);
    // Each request fails at a different point: size, encoding, a broken archive, a PDF with
    // neither text nor a reader for its pictures, and audio with no transcriber.
    std::vector<Case> cases = {{over, "document_too_large"},
                               {Ingestion::request("a\xFF" "b"), "document_read_failed"},
                               {Ingestion::request("not a zip", IngestFormat::docx, "a.docx"), "document_read_failed"},
                               {Ingestion::request(tiny_pdf(""), IngestFormat::pdf_text_layer, "scan.pdf"),
                                "ocr_model_missing"},
                               {Ingestion::request("x", IngestFormat::audio, "a.m4a"), "audio_transcribe_failed"}};
    // What the page sends beside the file is held to the columns' rules too.
    auto other_class = Ingestion::request("fine");
    // A class outside the known set is refused before anything is stored.
    other_class.corpus_class = "everything";
    auto bell = Ingestion::request("fine");
    // A control character in a free text field is refused too, not stripped as it is in the
    // origin.
    bell.sensitivity = "personal\a";
    cases.push_back({other_class, "document_read_failed"});
    cases.push_back({bell, "document_read_failed"});
    for (const auto& [request, error] : cases) {
        auto r = store.prepare(request);
        ASSERT_FALSE(r) << error;
        EXPECT_EQ(r.error().kind(), error);
    }
    // Seven refusals so far, and not even an interrupted operation remains.
    EXPECT_EQ(store.rows(), "0/0/0/0/0/0/0");
    // Text shaped like an access token. This is the one refusal that writes, so that the rejection
    // is on record, but the document itself is not stored.
    auto secret = store.prepare(Ingestion::request("token ghp_" + std::string(36, 'a')));
    ASSERT_FALSE(secret);
    EXPECT_TRUE(secret.error().is<errors::Tier1Rejected>());
    EXPECT_EQ(store.rows(), "0/0/0/0/0/1/0");

    NoSpaceAnswer unknown;
    auto r = store.call([&](db::Connection& c) {
        return prepare_ingestion(c, store.paths, Ingestion::request("fine"), unknown, no_transcriber(), {}, {});
    });
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<errors::SpaceUnverified>());
    // Claims are keyed by database and content hash. Had the failed call kept its claim, a later
    // try with the same bytes would be told that an extraction is running.
    EXPECT_TRUE(ExtractionGuard::claim(store.paths.db, sha256_hex("fine"))) << "the claim went with the failure";
}

TEST(MemoryIngest, ReadingEachFormat) {
    // Reads bytes without a store, so the cases below test the reading alone. The empty OcrReader
    // stands for no model.
    auto read = [](IngestFormat f, const std::string& bytes, OcrReader ocr = {}) {
        return read_document_text(f, bytes_of(bytes), no_transcriber(), ocr, {});
    };
    struct Case {
        IngestFormat format;
        std::string bytes;
        std::string text_or_detail;
    };
    // The byte cases tell three faults apart: FF can start no character, E2 82 is a good start cut
    // off by the end, and E2 28 breaks at the second byte, so just the one byte at index 1 is bad.
    for (const auto& [format, bytes, expected] : {
             Case{IngestFormat::plain_text, "plain\n", "plain\n"},
             Case{IngestFormat::markdown, "# Title\n", "# Title\n"},
             Case{IngestFormat::plain_text, "ab\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},
             Case{IngestFormat::plain_text, "ab\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
             Case{IngestFormat::plain_text, "a\xE2\x28\xA1", "invalid utf-8 sequence of 1 bytes from index 1"},
             Case{IngestFormat::pdf_text_layer, tiny_pdf("Hello from a PDF"), "Hello from a PDF"},
             Case{IngestFormat::docx, make_docx("<w:p><w:r><w:t>Word words</w:t></w:r></w:p>"), "Word words"},
             Case{IngestFormat::docx, "damaged", "cannot read text from that Word file: the file is damaged"},
         }) {
        auto r = read(format, bytes);
        // The text on success, the detail of a read failure, or else the kind of error, so one
        // table can hold good and bad cases.
        std::string got = r ? r->text : r.error().is<errors::DocumentReadFailed>()
                                            ? r.error().as<errors::DocumentReadFailed>()->detail
                                            : std::string(r.error().kind());
        // Looks for a part, not the whole, since a reader may add line breaks or words around the
        // expected text.
        EXPECT_NE(got.find(expected), std::string::npos) << got;
    }
    // Reports two pages but finds only spaces. That must count as no text, or a blank document
    // would be stored.
    OcrReader spaces = [](std::span<const std::uint8_t>, const pdf_text::PageProgress& p, pdf_text::Deadline) {
        p(1, 2);
        p(2, 2);
        return std::expected<std::string, pdf_text::PagesError>("   ");
    };
    // The same reports with real words, so the two readers differ in nothing but the text they
    // return.
    OcrReader pages = [](std::span<const std::uint8_t>, const pdf_text::PageProgress& p, pdf_text::Deadline) {
        p(1, 2);
        p(2, 2);
        return std::expected<std::string, pdf_text::PagesError>("Read from pictures");
    };
    auto blank = read(IngestFormat::pdf_text_layer, tiny_pdf(""), spaces);
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().as<errors::DocumentReadFailed>()->detail, "that PDF has no text layer");
    auto pictured = read(IngestFormat::pdf_text_layer, tiny_pdf(""), pages);
    ASSERT_TRUE(pictured);
    // Agrees with the total the reader reported; the text alone would not tell how many pages were
    // read from pictures.
    EXPECT_EQ(pictured->pages_from_pictures, 2u);
    // 20 MiB here, 25 MiB for audio and 10 MiB for markdown, so the check depends on the format.
    EXPECT_EQ(size_limit(IngestFormat::docx), 20'971'520u);
    EXPECT_EQ(size_limit(IngestFormat::audio), 26'214'400u);
    EXPECT_EQ(size_limit(IngestFormat::markdown), 10'485'760u);
}

TEST(MemoryIngest, TheSharedPreparationReadsWithoutTheLock) {
    Ingestion store;
    int reads = 0;
    // Besides giving the text, it looks at the database from inside the reading step, the only
    // moment when a held connection would show.
    const AudioTranscriber transcriber =
        [&](std::span<const std::uint8_t>) -> std::expected<std::string, AudioTranscribeError> {
        ++reads;
        // With a wait of 0 this succeeds only if the connection is free right now. If the
        // preparation held it, the transcriber returns an error and the ASSERT on prepared fails.
        const bool free = store.db->try_with_slot(std::chrono::milliseconds(0), [] { return false; }, [](auto&) {});
        if (!free) return std::unexpected(AudioTranscribeError{AudioTranscribeError::Reason::undecodable});
        return std::string("Ann keeps bees.");
    };
    const auto recording = Ingestion::request("RIFF-voice", IngestFormat::audio, "voice.wav");
    // Takes the database itself, not a connection, so it can let go of the connection while the
    // slow reading runs.
    auto prepared = prepare_ingestion_shared(*store.db, store.paths, recording, store.space, transcriber, {}, {});
    ASSERT_TRUE(prepared) << prepared.error().message();
    auto& p = std::get<PreparedIngestion>(*prepared);
    EXPECT_EQ(p.document_text, "Ann keeps bees.");
    ASSERT_TRUE(
        store.call([&](db::Connection& c) { return ingest_document(c, p, std::nullopt, ExtractionOutput{}, true); }));
    // A stored recording is found again before it is read.
    auto again = prepare_ingestion_shared(*store.db, store.paths, recording, store.space, transcriber, {}, {});
    ASSERT_TRUE(again);
    EXPECT_TRUE(std::holds_alternative<Duplicate>(*again));
    // The second preparation compared hashes and never called the transcriber, which for a long
    // recording is the costly part.
    EXPECT_EQ(reads, 1);
}

TEST(MemoryIngest, ADocumentDeletedWhileReadIsClosedWithZeros) {
    Ingestion store;
    // The address would normally give a quarantined row, so a zero there shows that nothing of the
    // document was processed.
    auto prepared = store.prepare(Ingestion::request("Ann mail ann@example.com\n"));
    ASSERT_TRUE(prepared);
    auto& p = std::get<PreparedIngestion>(*prepared);
    // The deletion falls between the two halves, as it can when the extractor takes long.
    // ingest_document must look at the state again and not rely on what the preparation saw.
    store.exec("UPDATE source_document SET state = 'deleted'");
    auto done = store.call([&](db::Connection& c) {
        // One good proposal and 2 already discarded. If either were counted, the sum below would
        // not be 0.
        return ingest_document(c, p, std::nullopt, ExtractionOutput{{proposal("Ann", "0:3")}, 2}, true);
    });
    ASSERT_TRUE(done);
    EXPECT_EQ(done->candidates_written + done->quarantined_written + done->dropped_count, 0u);
    // Zeros, not NULLs: the run is closed as completed, unlike a failed run, whose counts stay
    // empty.
    EXPECT_EQ(store.text("SELECT status || candidates_written || quarantined_written || dropped_count FROM "
                         "extraction_run"),
              "completed000");
    // The document and its run remain. There is no audit event, and the interrupted operation is
    // gone, while a normal completion leaves it waiting at "candidates_pending".
    EXPECT_EQ(store.rows(), "1/1/0/0/0/0/0");
}

TEST(MemoryIngest, ReextractionChecksTheBytesFirst) {
    Ingestion store;
    auto first = store.ingest(Ingestion::request("Likes tea.\n"), ExtractionOutput{});
    ASSERT_TRUE(first);
    const auto id = std::get<Ingested>(*first).document_id;
    // Different bytes that also hold a token. A scan would leave a rejection record, so the token
    // works as a tell-tale for the order of the steps.
    auto other = Ingestion::request("Likes tea.\ntoken ghp_" + std::string(36, 'a'));
    auto refused = store.call([&](db::Connection& c) {
        return prepare_reextraction(c, store.paths, id, other, no_transcriber(), {});
    });
    ASSERT_FALSE(refused);
    // The bytes are compared with the stored document first, so the answer speaks of the mismatch
    // and not of a secret.
    EXPECT_EQ(refused.error().message(), "that chat change is not possible: that document is not stored with these words");
    EXPECT_EQ(store.count("SELECT count(*) FROM rejection_record"), 0) << "nothing was scanned";

    auto again = store.call([&](db::Connection& c) {
        return prepare_reextraction(c, store.paths, id, Ingestion::request("Likes tea.\n"), no_transcriber(), {});
    });
    ASSERT_TRUE(again);
    // The first ingestion's run and a new one. A completed document is not answered as a duplicate
    // here, since running it again is the purpose.
    EXPECT_EQ(store.count("SELECT count(*) FROM extraction_run"), 2);
    // Prepared but not yet written, so the step is the one a crash at this moment would leave.
    EXPECT_EQ(store.text("SELECT last_completed_step FROM interrupted_operation"), "started");
}

TEST(MemoryIngest, WindowsMoveTheirSpans) {
    // 8,094 bytes with a single space at 7993, the one good place to cut.
    const std::string text = std::string(7993, 'a') + " " + std::string(100, 'b');
    std::vector<std::string> windows;
    std::vector<IngestProgress> reports;
    auto out = chunking::extract_in_chunks(
        text,
        [&](std::string_view w) -> Result<ExtractionOutput> {
            windows.emplace_back(w);
            // The same answer for each window, so any difference between the results comes from
            // the shift.
            return ExtractionOutput{{proposal("x", "10:25"), proposal("y", "+3:+9"), proposal("z", "-1:4"),
                                     proposal("w", "page 2")},
                                    1};
        },
        [] { return false; }, [&](const IngestProgress& p) { reports.push_back(p); });
    ASSERT_TRUE(out);
    ASSERT_EQ(windows.size(), 2u);
    // The cut falls after the space, so the window keeps it and the next one starts with the first
    // "b", at 7994.
    EXPECT_EQ(windows[0].size(), 7994u);
    // The 1 from each window is added up; the spans that cannot be shifted are not counted here.
    EXPECT_EQ(out->discarded_count, 2u);
    std::vector<std::string> spans;
    for (const auto& c : out->candidates) spans.push_back(c.source_span);
    // The second window's spans move by 7994: 10:25 becomes 8004:8019 and +3:+9 becomes 7997:8003.
    // A span that cannot be read is passed on unchanged, where shift_into for imports would drop
    // and count it.
    EXPECT_EQ(spans, (std::vector<std::string>{"10:25", "3:9", "-1:4", "page 2", "8004:8019", "7997:8003", "-1:4",
                                               "page 2"}));
    // One report for each window, with parts counted from 1, so the last one reads 2 of 2.
    EXPECT_EQ(reports, (std::vector<IngestProgress>{{1, 2, IngestProgressUnit::Part}, {2, 2, IngestProgressUnit::Part}}));
    EXPECT_EQ(to_json(reports[1]).dump(), R"({"part":2,"of":2,"unit":"part"})");

    int calls = 0;
    // The stop is asked for once three windows are done. No fourth is extracted, and the three
    // results are given up for the Cancelled error. The empty progress callback is allowed.
    auto stopped = chunking::extract_in_chunks(
        std::string(40'000, 'c'),
        [&](std::string_view) -> Result<ExtractionOutput> {
            ++calls;
            return ExtractionOutput{};
        },
        [&] { return calls == 3; }, {});
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(stopped.error().is<errors::Cancelled>());
    EXPECT_EQ(calls, 3);
}

TEST(MemoryIngest, TheRequestAsThePageSendsIt) {
    // The bytes come as an array of numbers, 72 and 105 being "Hi". The class may be an object
    // with one key as well as a plain string, unknown keys are ignored, and an empty modelId
    // passes.
    auto read = read_ingest_request(*json::parse(
        R"({"modelId":"","fileBytes":[72,105],"format":"markdown","origin":"a.md","corpusClass":{"personal":null},)"
        R"("sensitivity":"personal","extractorVersion":"","extra":1})"));
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(std::string(read->file_bytes.begin(), read->file_bytes.end()), "Hi");
    EXPECT_EQ(read->format, IngestFormat::markdown);
    EXPECT_EQ(read->corpus_class, "personal");
    EXPECT_EQ(read->origin, "a.md");
    // The origin is the document's shown name: what would reorder or break it goes.
    auto turned = read_ingest_request(*json::parse(
        R"({"modelId":"","fileBytes":[72],"format":"markdown","origin":"file evil\u202Eftp.exe\u0007\n<b>.md",)"
        R"("corpusClass":"personal","sensitivity":"personal","extractorVersion":""})"));
    ASSERT_TRUE(turned) << turned.error().text();
    // The direction control, the bell and the newline are gone. The "<b>" stays, so whatever shows
    // the name must still treat it as text, not markup.
    EXPECT_EQ(turned->origin, "file evilftp.exe<b>.md");
    // A number too large for a byte, a format that does not exist, and a missing modelId, which is
    // not the same as an empty one.
    for (const char* bad : {R"({"modelId":"","fileBytes":[256],"format":"docx","origin":"","corpusClass":"personal",)"
                            R"("sensitivity":"","extractorVersion":""})",
                            R"({"modelId":"","fileBytes":[],"format":"pages","origin":"","corpusClass":"personal",)"
                            R"("sensitivity":"","extractorVersion":""})",
                            R"({"fileBytes":[],"format":"docx","origin":"","corpusClass":"personal",)"
                            R"("sensitivity":"","extractorVersion":""})"})
        EXPECT_FALSE(read_ingest_request(*json::parse(bad))) << bad;
}

TEST(MemoryIngest, TheProbeRunsEveryStageAndMasksNumbers) {
    Ingestion store;
    const std::string bytes = letter + "Her account is 12345678.\n";
    // Collects what the extractor was given, to check both its content and how often it was
    // called.
    std::vector<std::string> seen;
    auto extractor = [&](std::string_view text) -> Result<ExtractionOutput> {
        seen.emplace_back(text);
        // The place is searched in the text as received, where the address is already shorter, so
        // the span is right for that text. The proposal is 23 bytes long.
        const std::size_t at = text.find("Her account");
        return ExtractionOutput{{proposal("Her account is 12345678",
                                          std::to_string(at) + ":" + std::to_string(at + 23))},
                                0};
    };
    // The probe does preparation, extraction and writing in one call, so it is run twice with the
    // same request.
    auto probe = [&] {
        return store.call([&](db::Connection& c) {
            return ingest_document_with_probe(c, store.paths, Ingestion::request(bytes), extractor, store.space);
        });
    };
    auto first = probe();
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(std::holds_alternative<Ingested>(*first));
    EXPECT_EQ(std::get<Ingested>(*first).candidates_written, 1u);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].find("[REDACTED]"), std::string::npos);
    // The address must be replaced before the extractor sees the text, not just before candidates
    // are stored.
    EXPECT_EQ(seen[0].find("ann@example.com"), std::string::npos);
    // The proposal held the full number, so the masking happens between the extractor's answer and
    // the stored row.
    EXPECT_EQ(store.text("SELECT proposed_content FROM candidate WHERE state = 'pending'").find("12345678"),
              std::string::npos);

    auto again = probe();
    ASSERT_TRUE(again);
    EXPECT_TRUE(std::holds_alternative<Duplicate>(*again));
    // Still one call: the duplicate is found before the extractor is reached.
    EXPECT_EQ(seen.size(), 1u);
}

TEST(MemoryIngest, ATypedMemoryIsTiedToItsChatSource) {
    Ingestion store;
    auto older = store.remember("Ann rows on Sundays");
    auto newer = store.remember("placeholder");
    // Differs from the message in case and by a space at the end, so the match must ignore both.
    // It is set by SQL to have that exact text in the row.
    store.exec("UPDATE memory_version SET content = 'ann rows on sundays ' WHERE memory_id = '" + newer + "'");
    // Both memories match the message. Moving this one back by a second makes the other clearly
    // the newest, where two rows made in the same instant would leave the order open.
    store.exec("UPDATE memory_version SET created_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-1 second') WHERE "
               "memory_id = '" + older + "'");
    auto stale = store.remember("Plays chess");
    // Puts this memory far outside the ten minutes in which an entry counts as recent.
    store.exec("UPDATE memory_version SET created_at = '2020-01-01T00:00:00.000Z' WHERE memory_id = '" + stale + "'");
    store.exec("INSERT INTO source_document (id, content_hash, origin, corpus_class, sensitivity, state, ingested_at) "
               "VALUES ('doc', 'h', 'chat message m1', 'personal', 'p', 'ingested', 'x');"
               "INSERT INTO extraction_run (id, source_document_id, extractor_version, model_id, run_at, status) VALUES "
               "('run', 'doc', 'chat-remember-1', 'rules', 'x', 'completed')");
    // The message has a space at each end, so it is 1 + 19 + 1 = 21 bytes long.
    store.run([](db::Connection& c) { return link_recent_entries_to_source(c, "doc", "run", " Ann rows on Sundays "); });
    // Just the newest match is linked. The older one keeps an empty origin_ref although its words
    // fit as well.
    EXPECT_EQ(store.text("SELECT group_concat(v.memory_id || ':' || v.origin_kind) FROM memory_version v WHERE "
                         "v.origin_ref IS NOT NULL"),
              newer + ":extraction");
    // The span covers the whole message, spaces included. The candidate is stored as already
    // accepted, since the memory exists, and the final 1 says that the proposed and accepted words
    // are equal.
    EXPECT_EQ(store.text("SELECT source_span || ' ' || state || ' ' || kind || ' ' || (proposed_content = "
                         "accepted_content) FROM candidate"),
              "0:21 accepted assertion 1");
    // Another chat document: its message matches only a memory older than ten minutes.
    store.exec("INSERT INTO source_document (id, content_hash, origin, corpus_class, sensitivity, state, ingested_at) "
               "VALUES ('doc2', 'h2', 'chat message m2', 'personal', 'p', 'ingested', 'x')");
    store.run([](db::Connection& c) { return link_recent_entries_to_source(c, "doc2", "run", "Plays chess"); });
    // The count is still the 1 from the first link: the words match, but the age rules the memory
    // out, and finding no match is not an error.
    EXPECT_EQ(store.count("SELECT count(*) FROM memory_version WHERE origin_ref IS NOT NULL"), 1);
}

}  // namespace
}  // namespace tolvar::testing
