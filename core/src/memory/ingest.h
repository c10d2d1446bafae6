// memory::ingest: one document into candidates — preparation (limits, text,
// secrets, duplicates, the claim, copy and row, the run, the held-back
// scan), then, after the caller's extraction, one transaction that writes
// the candidates, completes the run and indexes the passages.
//
// One rule: the same bytes are one document; a secret anywhere in the text
// stores nothing but its rejection record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core_error.h"
#include "db/chat_db.h"
#include "db/sqlite.h"
#include "inference/data_paths.h"
#include "inference/extraction.h"
#include "json.h"
#include "memory/documents.h"
#include "memory/ingest_request.h"
#include "pdf_text/page_reader.h"
#include "privacy/tier2.h"
#include "startup/disk_space.h"

namespace tolvar::memory {

std::uint64_t size_limit(IngestFormat format);

// Reads a PDF's pages as pictures, reporting (page, count) before each page,
// within what its text layer left of the read's deadline.
using OcrReader = std::function<std::expected<std::string, pdf_text::PagesError>(
    std::span<const std::uint8_t> pdf, const pdf_text::PageProgress& progress, pdf_text::Deadline deadline)>;
using AudioTranscriber =
    std::function<std::expected<std::string, AudioTranscribeError>(std::span<const std::uint8_t> audio)>;
// A transcriber for callers that hand in no audio; it refuses every recording.
AudioTranscriber no_transcriber();

// Whether a document was refused for the time its reading took (its text
// layer, a page or all its pages), as every refusal of that kind words it.
bool took_too_long(const CoreError& error);
// Whether a document's refusal says nothing of its bytes, so the same bytes
// may well be read next time: its reader stopped from outside, missing, or
// kept from working by a busy computer, or the clock of the whole document
// run out (its pages' work each within a page's budget).
bool says_nothing_of_the_file(const CoreError& error);

struct DocumentText {
    std::string text;
    std::optional<std::uint32_t> pages_from_pictures;
};
Result<DocumentText> read_document_text(IngestFormat format, std::span<const std::uint8_t> bytes,
                                        const AudioTranscriber& transcriber, const OcrReader& ocr,
                                        const pdf_text::PageProgress& progress);

using ExtractionText = tier2::RedactedText;

struct PreparedIngestion {
    std::string document_id;
    std::string document_text;
    std::string run_id;
    ExtractionText extraction;
    ExtractionGuard guard;
    std::optional<std::uint32_t> pages_from_pictures;
};

struct Duplicate {
    std::string document_id;
    std::string ingested_at;
};

struct Ingested {
    std::string document_id;
    std::string extraction_run_id;
    std::uint32_t candidates_written = 0;
    std::uint32_t quarantined_written = 0;
    std::uint32_t dropped_count = 0;
    std::optional<std::uint32_t> pages_from_pictures;
};

using IngestOutcome = std::variant<Duplicate, Ingested>;
json::Value to_json(const IngestOutcome& outcome);

using Prepared = std::variant<Duplicate, PreparedIngestion>;

Result<Prepared> prepare_ingestion(db::Connection& conn, const inference::DataPaths& paths,
                                   const IngestRequest& request, startup::disk_space::SpaceProbe& space,
                                   const AudioTranscriber& transcriber, const OcrReader& ocr,
                                   const pdf_text::PageProgress& progress);
// The same, taking the store's lock only around its database steps: a
// repeat is found before any text is read, and looked for again after.
Result<Prepared> prepare_ingestion_shared(db::ChatDb& db, const inference::DataPaths& paths,
                                          const IngestRequest& request, startup::disk_space::SpaceProbe& space,
                                          const AudioTranscriber& transcriber, const OcrReader& ocr,
                                          const pdf_text::PageProgress& progress);

Result<Ingested> ingest_document(db::Connection& conn, const PreparedIngestion& prepared,
                                 std::optional<MemoryKind> kind, const Result<inference::ExtractionOutput>& result,
                                 bool mask_identifying_numbers);

// All of it at once for the start-up probe: preparation with no transcriber,
// picture reader or progress, the extractor on the whole extraction text,
// then the write with identifying numbers masked.
using TextExtractor = std::function<Result<inference::ExtractionOutput>(std::string_view extraction_text)>;
Result<IngestOutcome> ingest_document_with_probe(db::Connection& conn, const inference::DataPaths& paths,
                                                 const IngestRequest& request, const TextExtractor& extractor,
                                                 startup::disk_space::SpaceProbe& space);

// The document must be stored, not deleted, with exactly these bytes.
Result<PreparedIngestion> prepare_reextraction(db::Connection& conn, const inference::DataPaths& paths,
                                               std::string_view document_id, const IngestRequest& request,
                                               const AudioTranscriber& transcriber, const OcrReader& ocr);

Result<std::optional<Duplicate>> find_completed_duplicate(db::Connection& conn, std::string_view content_hash);
Result<std::optional<std::string>> find_unfinished_document(db::Connection& conn, std::string_view content_hash);
// Ties the newest memory typed in the last ten minutes whose words match a
// candidate of the chat document (or the whole message) to that candidate;
// at most one per call.
Result<> link_recent_entries_to_source(db::Connection& conn, std::string_view document_id, std::string_view run_id,
                                       std::string_view message_text);

std::optional<std::pair<std::size_t, std::size_t>> locate_source_span(const ExtractionText& extraction,
                                                                      std::string_view document_text,
                                                                      std::string_view span);

}  // namespace tolvar::memory
