/*
 * Turns a document's bytes into stored memory candidates in two stages. The prepare functions
 * check size, read the text, scan it for secrets, answer repeats, and leave a PreparedIngestion
 * holding the text, its redacted form, a started run and the claim on the content hash. The caller
 * runs the extractor on the redacted text and hands its result to ingest_document, which writes
 * candidates in one transaction or marks the run failed. Spans from the extractor count in the
 * redacted text and are mapped back to the document's own before they are stored. The content hash
 * of the raw bytes ties the stages together: it finds repeats, unfinished documents and the claim.
 */
#include "memory/ingest.h"

#include <fmt/format.h>

#include "db/sql_ids.h"
#include "db/tx.h"
#include "docx/extract.h"
#include "memory/cleanup.h"
#include "memory/document_search.h"
#include "memory/proposals.h"
#include "memory/records.h"
#include "memory/refusals.h"
#include "memory/remember.h"
#include "memory/rules.h"
#include "pdf_text/text_layer.h"
#include "privacy/id_values.h"
#include "privacy/tier1.h"
#include "records/checks.h"
#include "sync/peers.h"
#include "text.h"
#include "utf8.h"

namespace tolvar::memory {

namespace {


// The detail is more than display text: took_too_long and says_nothing_of_the_file search it for
// fixed words, so rewording a message passed in here can change how the failure is classed.
CoreError read_failed(std::string detail) { return CoreError(errors::DocumentReadFailed{std::move(detail)}); }

// The decoder's own words for the first bad sequence, or nothing when the
// bytes are valid UTF-8.
std::optional<std::string> utf8_error(std::string_view bytes) {
    auto cont = [&](std::size_t at) { return at < bytes.size() && (static_cast<unsigned char>(bytes[at]) & 0xC0) == 0x80; };
    for (std::size_t i = 0; i < bytes.size();) {
        unsigned char b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        // C0, C1, F5 to FF and a stray continuation byte get width 0, since none of them can begin
        // a valid sequence.
        std::size_t width = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
        if (width == 0) return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
        // The second byte's range narrows for E0, ED, F0 and F4.
        auto second_ok = [&](unsigned char s) {
            // These ranges keep out overlong forms (E0, F0), the surrogates D800 to DFFF (ED) and
            // code points past 10FFFF (F4).
            if (b == 0xE0) return s >= 0xA0 && s <= 0xBF;
            if (b == 0xED) return s >= 0x80 && s <= 0x9F;
            if (b == 0xF0) return s >= 0x90 && s <= 0xBF;
            if (b == 0xF4) return s >= 0x80 && s <= 0x8F;
            return s >= 0x80 && s <= 0xBF;
        };
        // good counts the bytes accepted so far, lead byte included, and is the length reported
        // for a bad sequence. E2 82 at the end of the input is "incomplete" from index 0; E2 82 41
        // is an invalid sequence of 2 bytes from index 0.
        std::size_t good = 1;
        while (good < width) {
            std::size_t at = i + good;
            if (at >= bytes.size()) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
            bool ok = good == 1 ? second_ok(static_cast<unsigned char>(bytes[at])) : cont(at);
            if (!ok) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", good, i);
            ++good;
        }
        i += width;
    }
    return std::nullopt;
}

// Answers an empty view for a reversed range, one past the end, or one that would split a
// character, so callers test for empty instead of checking the range first.
std::string_view cut(std::string_view text, std::size_t start, std::size_t end) {
    if (start > end || end > text.size() || !is_char_boundary(text, start) || !is_char_boundary(text, end)) return {};
    return text.substr(start, end - start);
}

// Stored in source_span and compared there as plain text when write_result looks for a flag it
// already has. Another format would stop old rows from matching.
std::string span_text(std::size_t start, std::size_t end) { return fmt::format("{}:{}", start, end); }

PreparedIngestion scanned(std::string document_id, std::string text, std::string run_id, ExtractionGuard guard,
                          std::optional<std::uint32_t> pages) {
    // The scan has to run before text is moved into the result on the next line. The extraction's
    // offsets refer to exactly this text, so the two travel together.
    auto extraction = tier2::scan_and_redact(text);
    return PreparedIngestion{std::move(document_id), std::move(text), std::move(run_id), std::move(extraction),
                             std::move(guard), pages};
}

}  // namespace

// The limit is inclusive, as callers refuse only sizes above it: 20 MiB for docx, 25 MiB for audio
// and 10 MiB for the rest.
std::uint64_t size_limit(IngestFormat format) {
    switch (format) {
        case IngestFormat::docx: return 20'971'520;
        case IngestFormat::audio: return 26'214'400;
        default: return 10'485'760;
    }
}

// Recognises the failure by its words, among them those read_document_text uses for a page that
// was too slow. Any other kind of error answers false.
bool took_too_long(const CoreError& error) {
    const auto* failed = error.as<errors::DocumentReadFailed>();
    return failed && failed->detail.find("took too long to read") != std::string::npos;
}

// True when the failure lies with the reader or its clock, so the same bytes might be read another
// time. Errors other than DocumentReadFailed answer false.
bool says_nothing_of_the_file(const CoreError& error) {
    const auto* failed = error.as<errors::DocumentReadFailed>();
    if (!failed) return false;
    // Kept in a named string because the list below only holds views; a temporary would be gone
    // before the loop body reads it.
    const std::string document_clock = pdf_text::out_of_time_text(false);
    // Searched for inside the detail rather than compared whole, because read_document_text puts
    // "cannot read text from that PDF: " before the reader's own words.
    for (const std::string_view words : {std::string_view(pdf_text::reader_stopped_detail),
                                         std::string_view(pdf_text::reader_missing_detail),
                                         std::string_view(pdf_text::too_busy_detail), std::string_view(document_clock)})
        if (failed->detail.find(words) != std::string::npos) return true;
    return false;
}

// Stands in where no recogniser is given: it ignores the audio and fails each time, so callers
// need no separate path for a missing one.
AudioTranscriber no_transcriber() {
    return [](std::span<const std::uint8_t>) -> std::expected<std::string, AudioTranscribeError> {
        return std::unexpected(AudioTranscribeError{AudioTranscribeError::Reason::no_on_device_recogniser, {}, 0});
    };
}

// Reads the text by format and stores nothing. pages_from_pictures is set only when a PDF's text
// came from its page pictures, and is empty for the other routes.
Result<DocumentText> read_document_text(IngestFormat format, std::span<const std::uint8_t> bytes,
                                        const AudioTranscriber& transcriber, const OcrReader& ocr,
                                        const pdf_text::PageProgress& progress) {
    switch (format) {
        case IngestFormat::plain_text:
        case IngestFormat::markdown: {
            std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            // Invalid bytes are refused, not replaced, because later spans are byte offsets into
            // this text and are checked against character boundaries.
            if (auto bad = utf8_error(text)) return std::unexpected(read_failed(*bad));
            return DocumentText{std::string(text), std::nullopt};
        }
        case IngestFormat::pdf_text_layer: {
            // One deadline is made here and passed to both the text layer and the picture reader,
            // so time spent on the first is not given back to the second.
            const auto deadline = pdf_text::Deadline::from_now();
            auto layer = pdf_text::text_layer(bytes, deadline);
            if (!layer) return std::unexpected(read_failed("cannot read text from that PDF: " + layer.error().detail));
            // A layer of nothing but whitespace counts as no layer, and the pages go on to be read
            // from their pictures.
            if (!utf8::trim(*layer).empty()) return DocumentText{std::move(*layer), std::nullopt};
            std::uint32_t last_count = 0;
            // The progress callback is wrapped so the page count is noted even when the caller
            // passed no progress function. With no picture reader at all the result is
            // model_missing, the same as a reader that lacks its model.
            auto pages = ocr ? ocr(bytes,
                                   [&](std::uint32_t page, std::uint32_t count) {
                                       last_count = count;
                                       if (progress) progress(page, count);
                                   },
                                   deadline)
                             : std::expected<std::string, pdf_text::PagesError>(
                                   std::unexpected(pdf_text::PagesError::model_missing));
            if (!pages && pages.error() == pdf_text::PagesError::model_missing)
                return std::unexpected(CoreError(errors::OcrModelMissing{}));
            // A stop is reported as Cancelled and not as a read failure, so it is not taken for a
            // fault in the document.
            if (!pages && pages.error() == pdf_text::PagesError::stopped) return std::unexpected(CoreError(errors::Cancelled{}));
            if (!pages && pages.error() == pdf_text::PagesError::too_many_pages)
                return std::unexpected(read_failed(fmt::format(
                    "that PDF has no text layer, and it has more than {} pages to read from their pictures",
                    pdf_text::recognised_page_limit)));
            // The words "took too long to read" are what took_too_long looks for; keep them if
            // this message changes.
            if (!pages && pages.error() == pdf_text::PagesError::too_slow)
                return std::unexpected(read_failed(fmt::format(
                    "that PDF took too long to read: one of its pages took more than {} seconds to read from its "
                    "picture, so it was not read",
                    pdf_text::recognised_page_time.count() / 1000)));
            if (!pages && pages.error() == pdf_text::PagesError::out_of_time)
                return std::unexpected(read_failed(pdf_text::out_of_time_text(false)));
            // reader_detail may answer null for an error it has no words for; that error then
            // falls to the next check and is reported as a missing text layer.
            if (const char* detail = pages ? nullptr : pdf_text::reader_detail(pages.error()))
                return std::unexpected(read_failed(std::string("cannot read text from that PDF: ") + detail));
            if (!pages || utf8::trim(*pages).empty()) return std::unexpected(read_failed("that PDF has no text layer"));
            // A reader that finished without reporting progress leaves last_count at 0. It is
            // raised to 1 so that text taken from pictures never claims zero pages.
            return DocumentText{std::move(*pages), std::max<std::uint32_t>(last_count, 1)};
        }
        case IngestFormat::docx: {
            auto text = docx::extract_text(bytes);
            if (text) return DocumentText{std::move(*text), std::nullopt};
            switch (text.error()) {
                case docx::DocxError::damaged:
                    return std::unexpected(read_failed("cannot read text from that Word file: the file is damaged"));
                case docx::DocxError::no_body:
                    return std::unexpected(read_failed("cannot read text from that Word file: it has no document body"));
                case docx::DocxError::too_large: return std::unexpected(read_failed("that Word file is too large to read"));
                case docx::DocxError::no_text:
                    return std::unexpected(read_failed("that Word file has no text, so there is nothing to read"));
            }
            // Reached only if the error holds a value outside the cases above; it is then treated
            // as damage.
            return std::unexpected(read_failed("cannot read text from that Word file: the file is damaged"));
        }
        case IngestFormat::audio: {
            // An empty transcriber falls back to no_transcriber, so the caller gets
            // AudioTranscribeFailed with a reason instead of a call through an empty function.
            auto text = transcriber ? transcriber(bytes) : no_transcriber()(bytes);
            if (!text) return std::unexpected(CoreError(errors::AudioTranscribeFailed{text.error()}));
            return DocumentText{std::move(*text), std::nullopt};
        }
    }
    return std::unexpected(read_failed("unknown format"));
}

// The "kind" field tells a reader which other fields to expect. pages_from_pictures is present for
// each ingested document and is null when no pages were read from pictures.
json::Value to_json(const IngestOutcome& outcome) {
    json::Value out = json::Value::object();
    if (auto* d = std::get_if<Duplicate>(&outcome)) {
        out["kind"] = "duplicate";
        out["document_id"] = d->document_id;
        out["ingested_at"] = d->ingested_at;
        return out;
    }
    const auto& i = std::get<Ingested>(outcome);
    out["kind"] = "ingested";
    out["document_id"] = i.document_id;
    out["extraction_run_id"] = i.extraction_run_id;
    out["candidates_written"] = i.candidates_written;
    out["quarantined_written"] = i.quarantined_written;
    out["dropped_count"] = i.dropped_count;
    out["pages_from_pictures"] = json::or_null(i.pages_from_pictures);
    return out;
}

// A match needs a completed run, so a document whose runs all failed or stopped does not block
// another try. Among several matches the earliest ingested wins, with rowid settling equal times.
Result<std::optional<Duplicate>> find_completed_duplicate(db::Connection& conn, std::string_view content_hash) {
    std::optional<Duplicate> found;
    TRY(conn.for_each("SELECT d.id, d.ingested_at FROM source_document d WHERE d.content_hash = ?1 AND d.state <> "
                      "'deleted' AND EXISTS (SELECT 1 FROM extraction_run r WHERE r.source_document_id = d.id AND "
                      "r.status = 'completed') ORDER BY d.ingested_at, d.rowid LIMIT 1",
                      [&](const db::Statement& s) { found = Duplicate{s.text(0), s.text(1)}; }, content_hash));
    return found;
}

// The counterpart of find_completed_duplicate: same hash, not deleted, but without a completed
// run. prepare_read_text reuses such a row instead of storing a second copy.
Result<std::optional<std::string>> find_unfinished_document(db::Connection& conn, std::string_view content_hash) {
    return TRY(conn.query_value<std::string>(
        "SELECT d.id FROM source_document d WHERE d.content_hash = ?1 AND d.state <> 'deleted' AND NOT EXISTS "
        "(SELECT 1 FROM extraction_run r WHERE r.source_document_id = d.id AND r.status = 'completed') ORDER BY "
        "d.ingested_at, d.rowid LIMIT 1",
        content_hash));
}

// Maps a "start:end" span in the redacted text to the matching bytes of the document. Answers
// nothing when the span is malformed, empty, out of range, splits a character, touches redacted
// bytes or is not inside a single segment.
std::optional<std::pair<std::size_t, std::size_t>> locate_source_span(const ExtractionText& extraction,
                                                                      std::string_view document_text,
                                                                      std::string_view span) {
    auto parsed = parse_span(span);
    if (!parsed) return std::nullopt;
    auto [start, end] = *parsed;
    const std::string_view out = extraction.text;
    if (start >= end || end > out.size() || !is_char_boundary(out, start) || !is_char_boundary(out, end)) return std::nullopt;
    // Both ranges are half-open, so meeting at an edge is allowed: with 5 to 9 redacted, a span of
    // 9 to 12 passes and 8 to 12 does not.
    for (auto [r_start, r_end] : extraction.redacted_spans)
        if (start < r_end && r_start < end) return std::nullopt;
    for (const auto& seg : extraction.segments) {
        // The span must fit within one segment. Across two, the document bytes between them may
        // differ from the redacted text, so one shift could not describe both ends.
        if (start < seg.out_start || end > seg.out_end) continue;
        // Inside a segment the distance from its start is the same on both sides. With out_start
        // 10, out_end 30 and src_start 50, the span 12:20 becomes 52 to 60.
        std::size_t doc_start = seg.src_start + (start - seg.out_start);
        std::size_t doc_end = doc_start + (end - start);
        if (doc_end > document_text.size() || !is_char_boundary(document_text, doc_start) ||
            !is_char_boundary(document_text, doc_end))
            return std::nullopt;
        return std::pair{doc_start, doc_end};
    }
    return std::nullopt;
}

namespace {

// Hashes the file's bytes, not the text read from them, so the same words saved in another format
// count as a different document.
std::string content_hash(const IngestRequest& request) {
    return sha256_hex(
        std::string_view(reinterpret_cast<const char*>(request.file_bytes.data()), request.file_bytes.size()));
}

// The steps after the text is read: secrets, a repeat, the claim, space,
// the copy and its row, the run.
Result<Prepared> prepare_read_text(db::Connection& conn, const inference::DataPaths& paths,
                                   const IngestRequest& request, startup::disk_space::SpaceProbe& space,
                                   const std::string& hash, DocumentText text) {
    // Runs before the claim, the copy and the row, so a document with a secret leaves only a
    // rejection record. That record carries no document id, as none has been made.
    if (auto hit = tier1::scan(text.text)) {
        TRY(write_rejection_record(conn, std::nullopt, *hit));
        return std::unexpected(CoreError(errors::Tier1Rejected{hit->kind}));
    }
    // Audio was looked up before it was transcribed. For the other formats this is
    // prepare_ingestion's only lookup, and in prepare_ingestion_shared a second one that catches a
    // repeat completed while the text was being read without the lock.
    if (request.format != IngestFormat::audio)
        if (auto same = TRY(find_completed_duplicate(conn, hash))) return Prepared(std::move(*same));
    // The claim comes before anything is written and is moved into the PreparedIngestion, so it
    // lasts as long as the caller keeps that. An early return below drops it.
    auto guard = TRY(ExtractionGuard::claim(paths.db, hash));
    auto free = space.available_bytes(paths.root);
    // Unknown free space is refused, not taken as enough. Free space exactly equal to the file's
    // size is accepted.
    if (!free) return std::unexpected(CoreError(errors::SpaceUnverified{}));
    if (*free < request.file_bytes.size())
        return std::unexpected(CoreError(errors::InsufficientSpace{*free, request.file_bytes.size()}));
    std::string document_id;
    // An earlier try that never completed already has its row, so its id is kept and only a new
    // run is started; the copying step is skipped.
    if (auto unfinished = TRY(find_unfinished_document(conn, hash))) {
        document_id = *unfinished;
    } else {
        document_id = TRY(new_row_id(conn));
        // Recorded before the copy is begun, so the order of these two calls matters if the work
        // stops partway through.
        TRY(record_extraction_step(conn, document_id, "copying"));
        // On failure the partial copy is removed, and the result of that removal is ignored so
        // that the caller sees the error that caused it.
        if (auto written = write_stored_copy(conn, paths, document_id, request, hash); !written) {
            (void)remove_orphaned_copy(conn, paths, document_id);
            return std::unexpected(written.error());
        }
    }
    auto run = TRY(start_extraction_run(conn, document_id, request));
    return Prepared(scanned(std::move(document_id), std::move(text.text), std::move(run), std::move(guard),
                            text.pages_from_pictures));
}

}  // namespace

Result<Prepared> prepare_ingestion(db::Connection& conn, const inference::DataPaths& paths,
                                   const IngestRequest& request, startup::disk_space::SpaceProbe& space,
                                   const AudioTranscriber& transcriber, const OcrReader& ocr,
                                   const pdf_text::PageProgress& progress) {
    const std::uint64_t limit = size_limit(request.format);
    if (request.file_bytes.size() > limit)
        return std::unexpected(CoreError(errors::DocumentTooLarge{limit, request.file_bytes.size()}));
    // Comes before the lookups and the claim, so leftovers of interrupted runs are dealt with
    // before this document's state is judged.
    TRY(clear_orphaned_extractions(conn, paths));
    const std::string hash = content_hash(request);
    // Only audio is looked up this early, which spares transcribing a recording already ingested.
    // Other formats are read and scanned first, so a secret in them is refused even when the same
    // file is already stored.
    if (request.format == IngestFormat::audio)
        if (auto same = TRY(find_completed_duplicate(conn, hash))) return Prepared(std::move(*same));
    auto text = TRY(read_document_text(request.format, request.file_bytes, transcriber, ocr, progress));
    return prepare_read_text(conn, paths, request, space, hash, std::move(text));
}

// Does the same work as prepare_ingestion but holds the store in two short turns, one for the
// first lookup and one for the writes, with the reading between them.
Result<Prepared> prepare_ingestion_shared(db::ChatDb& db, const inference::DataPaths& paths,
                                          const IngestRequest& request, startup::disk_space::SpaceProbe& space,
                                          const AudioTranscriber& transcriber, const OcrReader& ocr,
                                          const pdf_text::PageProgress& progress) {
    const std::uint64_t limit = size_limit(request.format);
    if (request.file_bytes.size() > limit)
        return std::unexpected(CoreError(errors::DocumentTooLarge{limit, request.file_bytes.size()}));
    const std::string hash = content_hash(request);
    // The cleanup and the lookup share one turn with the connection. All formats are looked up
    // here, so a known repeat is answered without reading its text.
    auto same = TRY(db.with_conn([&](db::Connection& conn) -> Result<std::optional<Duplicate>> {
        TRY(clear_orphaned_extractions(conn, paths));
        return find_completed_duplicate(conn, hash);
    }));
    if (same) return Prepared(std::move(*same));
    // Read without the lock: a long read or transcription holds up no other store user.
    auto text = TRY(read_document_text(request.format, request.file_bytes, transcriber, ocr, progress));
    return db.with_conn([&](db::Connection& conn) {
        return prepare_read_text(conn, paths, request, space, hash, std::move(text));
    });
}

Result<PreparedIngestion> prepare_reextraction(db::Connection& conn, const inference::DataPaths& paths,
                                               std::string_view document_id, const IngestRequest& request,
                                               const AudioTranscriber& transcriber, const OcrReader& ocr) {
    // Hashed and looked up before anything is read or scanned: bytes that
    // are not this document's leave no rejection record behind.
    const std::string hash = sha256_hex(
        std::string_view(reinterpret_cast<const char*>(request.file_bytes.data()), request.file_bytes.size()));
    // The id and the hash must both match a document that is not deleted. A right id with other
    // bytes is refused, so new candidates cannot be tied to text the document does not hold.
    auto stored = TRY(conn.query_value<std::int64_t>(
        "SELECT 1 FROM source_document WHERE id = ?1 AND state <> 'deleted' AND content_hash = ?2", document_id, hash));
    if (!stored)
        return std::unexpected(CoreError(errors::InvalidChatOperation{"that document is not stored with these words"}));
    // The empty argument is the progress callback; picture reading still works, but reports its
    // pages to no one.
    auto text = TRY(read_document_text(request.format, request.file_bytes, transcriber, ocr, {}));
    if (auto hit = tier1::scan(text.text)) {
        TRY(write_rejection_record(conn, std::nullopt, *hit));
        return std::unexpected(CoreError(errors::Tier1Rejected{hit->kind}));
    }
    auto guard = TRY(ExtractionGuard::claim(paths.db, hash));
    // Starts another run on the existing row. No copy is written and no completed run is treated
    // as a repeat, since running again is the point of this call.
    auto run = TRY(start_extraction_run(conn, document_id, request));
    return scanned(std::string(document_id), std::move(text.text), std::move(run), std::move(guard), std::nullopt);
}

namespace {

// Everything is written in one immediate transaction: a TRY that fails before the commit leaves
// none of the candidates, counts or index entries behind.
Result<Ingested> write_result(db::Connection& conn, const PreparedIngestion& p, std::optional<MemoryKind> kind,
                              const inference::ExtractionOutput& output, bool mask) {
    auto tx = TRY(db::Tx::immediate(conn));
    Ingested done{p.document_id, p.run_id, 0, 0, 0, p.pages_from_pictures};
    auto state = TRY(conn.query_value<std::string>("SELECT state FROM source_document WHERE id = ?1", p.document_id));
    // The document may have been deleted while the extractor ran. The run is then closed with zero
    // counts and its interrupted-operation row removed, and no candidate is written for text the
    // user has removed.
    if (state && *state == "deleted") {
        TRY(conn.execute("UPDATE extraction_run SET status = 'completed', ended_at = " + now_sql() +
                             ", candidates_written = 0, quarantined_written = 0, dropped_count = 0 WHERE id = ?1",
                         p.run_id));
        TRY(conn.execute("DELETE FROM interrupted_operation WHERE operation_type = 'extraction_run' AND entity_id = ?1",
                         p.document_id));
        TRY(tx.commit());
        return done;
    }
    // True when a different run of this document used the instant extractor; its quarantined flags
    // may already be stored.
    const bool instant_before = TRY(conn.query_value<std::int64_t>(
                                        "SELECT EXISTS (SELECT 1 FROM extraction_run WHERE source_document_id = ?1 AND "
                                        "extractor_version = ?2 AND id <> ?3)",
                                        p.document_id, instant_extractor, p.run_id))
                                    .value_or(0) != 0;
    std::optional<std::string_view> kind_name;
    if (kind) kind_name = json_name(*kind);

    for (const auto& flag : p.extraction.flags) {
        std::string_view reason = flag.personal_data ? "suspected_third_party_sensitive_data" : "suspected_instructions";
        std::string span = span_text(flag.start, flag.end);
        // Same span and same reason means the flag is already quarantined, so it is skipped. A
        // flag on that span for the other reason is still written.
        if (instant_before &&
            TRY(conn.query_value<std::int64_t>("SELECT 1 FROM candidate WHERE source_document_id = ?1 AND state = "
                                               "'quarantined' AND source_span = ?2 AND resolved_by = ?3",
                                               p.document_id, span, reason)))
            continue;
        // Taken from the document: shown as a paragraph may be shown.
        const std::string flagged = utf8::shown(cut(p.document_text, flag.start, flag.end), utf8::Form::paragraph);
        // Covers a span that cut rejected as well as text with nothing left to show; neither
        // becomes a candidate.
        if (flagged.empty()) continue;
        if (records::refusal(candidate_rules, {{"proposed_content", flagged}}, sync::wall_now_ms())) {
            ++done.dropped_count;
            continue;
        }
        // resolved_by holds the reason for the quarantine here, and the check for an earlier flag
        // above reads it back from that column.
        TRY(conn.execute("INSERT INTO candidate (id, extraction_run_id, source_document_id, source_span, "
                         "proposed_content, accepted_content, released_from_candidate_id, state, resolved_by, "
                         "resolved_at, kind) VALUES (" + id_sql() + ", ?1, ?2, ?3, ?4, NULL, NULL, 'quarantined', ?5, " +
                             now_sql() + ", ?6)",
                         p.run_id, p.document_id, span, flagged, reason, kind_name));
        ++done.quarantined_written;
    }

    InstantProposals instant;
    // Only a run that is not itself instant is compared with the instant proposals, so an instant
    // run never drops its own results as repeats.
    if (!TRY(run_has_extractor(conn, p.run_id, instant_extractor))) instant = TRY(instant_proposals(conn, p.document_id));
    done.dropped_count = output.discarded_count;
    for (const auto& proposal : output.candidates) {
        // Worked out early because the repeat check needs it, while a missing location is acted on
        // only further down.
        auto located = locate_source_span(p.extraction, p.document_text, proposal.source_span);
        if (!instant.wordings.empty() || !instant.spans.empty()) {
            // Equal normalized wording is enough to be a repeat, wherever the proposal points.
            // Repeats are skipped without adding to dropped_count.
            bool repeat = instant.wordings.contains(normalize_wording(proposal.proposed_content));
            if (!repeat && located)
                for (auto [s, e] : instant.spans) {
                    std::uint64_t lo = std::max<std::uint64_t>(s, located->first);
                    std::uint64_t hi = std::min<std::uint64_t>(e, located->second);
                    // The offsets are unsigned, so ranges that do not meet must give 0 here; a
                    // plain subtraction would wrap to a huge overlap.
                    std::uint64_t overlap = hi > lo ? hi - lo : 0;
                    std::uint64_t longer = std::max<std::uint64_t>(e > s ? e - s : 0, located->second - located->first);
                    // A repeat needs the overlap to be at least 60% of the longer span. Spans 0 to
                    // 10 and 4 to 12 share 6 bytes of a longest 10, and 60 >= 60 makes them a
                    // repeat. The test for an overlap above 0 keeps two empty spans from matching.
                    if (overlap * 10 >= longer * 6 && overlap > 0) repeat = true;
                }
            if (repeat) continue;
        }
        // The model's wording of the document: shown as a paragraph may be shown.
        const std::string text = utf8::shown(proposal.proposed_content, utf8::Form::paragraph);
        if (utf8::trim(text).empty() || is_uncertain_reply(text)) {
            ++done.dropped_count;
            continue;
        }
        // The document's text was scanned during preparation, but this wording is the model's own
        // and is scanned again. By now there is a document id to put in the rejection record.
        if (auto hit = tier1::scan(text)) {
            TRY(write_rejection_record(conn, p.document_id, *hit));
            ++done.dropped_count;
            continue;
        }
        // Masking follows the secret scan, which must see the unmasked text, and precedes the
        // rules check, which must judge exactly what will be stored.
        std::string stored = mask ? tier2::id_values::mask_identifying_values(text) : text;
        // Held to what a candidate from anywhere else may hold.
        if (records::refusal(candidate_rules, {{"proposed_content", stored}}, sync::wall_now_ms())) {
            ++done.dropped_count;
            continue;
        }
        // Placed after the secret scan, so a proposal with a secret still leaves its rejection
        // record even when its span cannot be found.
        if (!located) {
            ++done.dropped_count;
            continue;
        }
        // The stored span is the located one, in the document's own bytes, not the one the model
        // gave for the redacted text. kind is null when the caller named none.
        TRY(conn.execute("INSERT INTO candidate (id, extraction_run_id, source_document_id, source_span, "
                         "proposed_content, accepted_content, released_from_candidate_id, state, resolved_by, "
                         "resolved_at, kind) VALUES (" + id_sql() +
                             ", ?1, ?2, ?3, ?4, NULL, NULL, 'pending', NULL, NULL, ?5)",
                         p.run_id, p.document_id, span_text(located->first, located->second), stored, kind_name));
        ++done.candidates_written;
    }
    // The run is marked completed in the same transaction as its candidates, so
    // find_completed_duplicate cannot see a completed run whose candidates are missing.
    TRY(conn.execute("UPDATE extraction_run SET status = 'completed', ended_at = " + now_sql() +
                         ", candidates_written = ?2, quarantined_written = ?3, dropped_count = ?4 WHERE id = ?1",
                     p.run_id, done.candidates_written, done.quarantined_written, done.dropped_count));
    TRY(document_search::index_document_passages(conn, p.document_id, p.document_text));
    TRY(mark_candidates_pending(conn, p.document_id));
    TRY(write_audit_event(conn, "ingest_document", "source_document", p.document_id));
    TRY(tx.commit());
    return done;
}

}  // namespace

// Closes the run that preparation started, whichever way the extraction went. If marking the run
// failed goes wrong too, that error is returned in place of the first.
Result<Ingested> ingest_document(db::Connection& conn, const PreparedIngestion& prepared,
                                 std::optional<MemoryKind> kind, const Result<inference::ExtractionOutput>& result,
                                 bool mask_identifying_numbers) {
    if (!result) {
        TRY(fail_extraction_run(conn, prepared.run_id));
        return std::unexpected(result.error());
    }
    auto written = write_result(conn, prepared, kind, *result, mask_identifying_numbers);
    if (written) return written;
    // The transaction has rolled back as it went; the run is failed on its own.
    TRY(fail_extraction_run(conn, prepared.run_id));
    return std::unexpected(written.error());
}

Result<IngestOutcome> ingest_document_with_probe(db::Connection& conn, const inference::DataPaths& paths,
                                                 const IngestRequest& request, const TextExtractor& extractor,
                                                 startup::disk_space::SpaceProbe& space) {
    // No transcriber and no picture reader are given here: audio not already ingested ends in
    // AudioTranscribeFailed, and a PDF without a text layer in OcrModelMissing.
    auto prepared = TRY(prepare_ingestion(conn, paths, request, space, no_transcriber(), {}, {}));
    if (auto* same = std::get_if<Duplicate>(&prepared)) return IngestOutcome(std::move(*same));
    auto& ready = std::get<PreparedIngestion>(prepared);
    // The extractor gets the redacted text, which is what its spans must count in. Candidates have
    // no kind and identifying numbers are masked.
    return IngestOutcome(TRY(ingest_document(conn, ready, std::nullopt, extractor(ready.extraction.text), true)));
}

// Ties a memory the user just typed to a candidate of the document made from the same message, so
// its origin becomes that candidate. Finding nothing to link is a success.
Result<> link_recent_entries_to_source(db::Connection& conn, std::string_view document_id, std::string_view run_id,
                                       std::string_view message_text) {
    struct Typed {
        std::string version_id, content;
    };
    std::vector<Typed> recent;
    // Takes only active first versions with no origin yet, created in the last ten minutes, newest
    // first. Rows are gathered before the loop, so the updates below do not run while this query
    // is still being read.
    TRY(conn.for_each("SELECT v.id, v.content FROM memory m JOIN memory_version v ON v.id = m.current_version_id "
                      "WHERE m.status = 'active' AND v.origin_kind = 'user_entry' AND v.origin_ref IS NULL AND "
                      "v.supersedes_version_id IS NULL AND v.content IS NOT NULL AND v.created_at >= strftime("
                      "'%Y-%m-%dT%H:%M:%fZ', 'now', '-10 minutes') ORDER BY v.created_at DESC, v.id ASC",
                      [&](const db::Statement& s) { recent.push_back({s.text(0), s.text(1)}); }));
    const std::string message = text::lower(utf8::trim(message_text));
    for (const auto& typed : recent) {
        const std::string wording = text::lower(utf8::trim(typed.content));
        // Accepted wording is compared when there is one, otherwise the proposed wording, trimmed
        // and in lower case to match the form of the entry.
        auto link = TRY(conn.query_value<std::string>(
            "SELECT id FROM candidate WHERE source_document_id = ?1 AND lower(trim(coalesce(accepted_content, "
            "proposed_content))) = ?2 ORDER BY id LIMIT 1",
            document_id, wording));
        // When the entry is the whole message, matching words in a candidate are not required: the
        // document's candidate with the lowest id will do.
        if (!link && wording == message) {
            link = TRY(conn.query_value<std::string>(
                "SELECT id FROM candidate WHERE source_document_id = ?1 ORDER BY id LIMIT 1", document_id));
            // With no candidate at all, one is made already accepted, its span covering the whole
            // message: a 12-byte message gives "0:12". The entry's content fills both the proposed
            // and the accepted wording.
            if (!link)
                link = TRY(conn.query_value<std::string>(
                    "INSERT INTO candidate (id, extraction_run_id, source_document_id, source_span, proposed_content, "
                    "accepted_content, released_from_candidate_id, state, resolved_by, resolved_at, kind) VALUES (" +
                        id_sql() + ", ?1, ?2, ?3, ?4, ?4, NULL, 'accepted', 'user', " + now_sql() +
                        ", 'assertion') RETURNING id",
                    run_id, document_id, "0:" + std::to_string(message_text.size()), typed.content));
        }
        if (!link) continue;
        // The test on origin_ref is repeated in the update so that a link already set is never
        // overwritten.
        TRY(conn.execute("UPDATE memory_version SET origin_kind = 'extraction', origin_ref = ?1 WHERE id = ?2 AND "
                         "origin_ref IS NULL",
                         *link, typed.version_id));
        // Stops at the first entry that finds a candidate, so a call links at most one, the newest
        // that matches.
        return {};
    }
    return {};
}

}  // namespace tolvar::memory
