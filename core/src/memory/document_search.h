// Document search. The citation record an answer stores
// (document_sources_json) and its JSON, a document's passages with their
// keyword index, and the passages' meaning vectors the memory-search indexer
// keeps; the search itself comes with the documents work.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core_error.h"
#include "db/sqlite.h"
#include "json.h"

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

// Replaces the document's passages (ranges of at most 1200 bytes, blank ones
// left out) and their index rows; answers how many were stored. In the
// caller's transaction.
Result<std::uint64_t> index_document_passages(db::Connection& conn, std::string_view document_id,
                                              std::string_view text);
// Every passage of the document, with its index rows and vectors.
Result<> delete_document_passages(db::Connection& conn, std::string_view document_id);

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

}  // namespace tolvar::memory::document_search
