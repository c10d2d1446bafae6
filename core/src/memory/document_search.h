// Document search. Only the citation record an answer stores
// (document_sources_json) and its JSON are here for now; passages, the index
// and the search come with the documents work.
#pragma once

#include <cstdint>
#include <string>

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

}  // namespace tolvar::memory::document_search
