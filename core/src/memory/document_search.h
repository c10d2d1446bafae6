// Document search. The citation record an answer stores
// (document_sources_json) and its JSON, a document's passages with their
// keyword index, the passages' meaning vectors the memory-search indexer
// keeps, the hybrid search over both, the documents block of a local turn
// and the opening of a cited passage.
//
// One rule: search never fails for want of an embedding engine; whatever
// goes wrong on the meaning side, the words still answer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "chat/memory_bridge.h"
#include "core_error.h"
#include "db/sqlite.h"
#include "json.h"
#include "memory/ingest_request.h"
#include "memory/retrieval.h"

namespace tolvar::memory::document_search {

struct DocumentSource {
    std::string passage_id;
    std::string document_id;
    std::string file_name;
    std::string quote;
    std::uint64_t char_start = 0;
    std::uint64_t char_end = 0;
    bool forgotten = false;
    friend bool operator==(const DocumentSource&, const DocumentSource&) = default;
};

// "passageId", "documentId", "fileName", "quote", "charStart", "charEnd",
// then "forgotten" only when true.
json::Value to_json(const DocumentSource& source);
json::Parsed<DocumentSource> read_document_source(const json::Value& value);

// Makes the document's passages those of `text` (ranges of at most 1200
// bytes, blank ones left out): one it holds already stays as it is, one the
// text no longer has goes. The keyword index follows the rows. Answers how
// many the text has. In the caller's transaction.
Result<std::uint64_t> index_document_passages(db::Connection& conn, std::string_view document_id,
                                              std::string_view text);
// Every passage of the document, with its index rows and vectors.
Result<> delete_document_passages(db::Connection& conn, std::string_view document_id);

// A passage searched while its document is ingested, in SQL over `d`
// (source_document).
inline constexpr std::string_view live_passage = "d.state = 'ingested'";

struct PassageVectorCounts {
    std::uint32_t stored = 0;  // vectors of the model on ingested documents
    std::uint32_t live = 0;    // passages of ingested documents
};

// Passages (number, text) of ingested documents without a vector of this
// model, by passage number.
Result<std::vector<std::pair<std::int64_t, std::string>>> pending_passage_vectors(db::Connection& conn,
                                                                                  std::string_view model_id,
                                                                                  std::size_t limit);
// Stored cut to 256 components of unit length (1024 bytes), replacing an
// earlier vector of the passage.
Result<> store_passage_vector(db::Connection& conn, std::int64_t passage_n, std::string_view model_id,
                              std::span<const float> vector);
Result<PassageVectorCounts> passage_vector_counts(db::Connection& conn, std::string_view model_id);

// A whole stored list: an array of objects or of seven-value arrays.
json::Parsed<std::vector<DocumentSource>> read_document_sources(std::string_view text);
std::string document_sources_json(const std::vector<DocumentSource>& sources);

// Query analysis. Words are lower-case; lengths count characters.
bool is_non_english_query(std::string_view question);
bool is_stop_word(std::string_view word, bool non_english);
std::string stem_term(std::string_view word);
struct QueryTerms {
    std::vector<std::string> kept;   // the index's tokens of two characters or more that are no stop words
    std::vector<std::string> stems;  // sorted, distinct
};
Result<QueryTerms> query_terms(db::Connection& conn, std::string_view question, bool non_english);
// How many of the stems the text's own tokens, stemmed, hold.
Result<std::size_t> count_matched_terms(db::Connection& conn, const std::vector<std::string>& stems,
                                        std::string_view text);
// At least the count above, found without the tokenizer (every stem for a
// text that is not ASCII).
std::size_t matched_terms_at_most(const std::vector<std::string>& stems, std::string_view text);
// The same for many texts in one tokenizer pass, in their order.
Result<std::vector<std::size_t>> count_matched_terms_each(db::Connection& conn, const std::vector<std::string>& stems,
                                                          std::span<const std::string_view> texts);
// The FTS5 expression: kept words exact, long stems as prefixes, Arabic stems
// bare and with the article; empty when there is no kept word.
std::string match_expression(const QueryTerms& terms);

struct PassageHit {
    std::int64_t n = 0;
    std::string id;
    std::string document_id;
    std::string origin;
    std::int64_t ordinal = 0;
    std::string text;
    std::int64_t char_start = 0;
    std::int64_t char_end = 0;
    double score = 0;  // BM25 rank for a word hit, cosine for a meaning hit
};

// Keyword (BM25) and meaning hits of ingested documents fused by reciprocal
// rank, best first, at most limit; without a meaning query the keyword list.
Result<std::vector<PassageHit>> retrieve_document_hybrid(db::Connection& conn, std::string_view question,
                                                         std::size_t limit,
                                                         const std::optional<MeaningQuery>& meaning);

inline constexpr std::string_view DOCUMENTS_HEADER =
    "Passages from the person's own documents, found for this question. A question about their files is answered "
    "from these passages, naming the file they came from; a question they do not answer is answered as not found in "
    "their files. They say nothing about other requests: answer those normally.";

// The knowledge-folder block (question, at most so many passages, a budget in
// characters); none until folders are searched.
using KnowledgeBlock =
    std::function<Result<std::optional<std::string>>(db::Connection&, std::string_view, std::size_t, std::uint64_t)>;

struct DocumentContextInput {
    bool use_memory = false;
    chat::memory_bridge::ProfileMode profile_mode = chat::memory_bridge::ProfileMode::on_without_withheld;
    std::string_view question;
    chat::memory_bridge::MemoryBudget budget;
    std::optional<MeaningQuery> meaning;
    std::optional<std::string_view> attachment_origin;
    KnowledgeBlock knowledge;
    bool no_documents = false;
};

struct DocumentContext {
    chat::memory_bridge::MemoryContext memory;
    std::optional<std::string> documents_block;
    std::vector<DocumentSource> sources;
};

// A local turn's memory block, then its knowledge lines and document passages
// as one block (at most 4 passages within 600 tokens, at most one chat-born
// one of 150), on the caller's connection with no engine call inside.
Result<DocumentContext> document_context(db::Connection& conn, DocumentContextInput input);

struct PassageView {
    enum class Status { ready, forgotten, unreadable } status = Status::forgotten;
    std::string document_id;
    std::string passage_id;
    std::string file_name;
    std::string text;
    std::uint64_t char_start = 0;
    std::uint64_t char_end = 0;
};
json::Value to_json(const PassageView& view);

// The extraction a stored copy is read with, from its lower-cased origin.
IngestFormat format_from_name(std::string_view origin);
// The document text read again from its stored copy, through the reader and
// bounds an ingest reads a file with; a PDF of pictures answers
// OcrModelMissing, its text having been recognised only when it was added.
Result<std::string> stored_copy_text(const std::filesystem::path& stored_copies, std::string_view document_id,
                                     std::string_view origin);
// The document text made again from its passages: spaces where none lies.
Result<std::optional<std::string>> rebuild_text_from_passages(db::Connection& conn, std::string_view document_id);
// The cited passage inside its document's text, read from the stored copy
// (through the at-rest helpers) named by the id the store gives back.
Result<PassageView> open_document_passage(db::Connection& conn, const std::filesystem::path& stored_copies,
                                          std::string_view document_id, std::string_view passage_id);

}  // namespace tolvar::memory::document_search
