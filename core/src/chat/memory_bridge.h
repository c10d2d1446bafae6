// The memory bridge: which memories a reply used — the reference record a
// message stores (memory_refs_json) with its JSON — and the logged keyword
// search that finds them. The memory block itself comes with the chat
// context.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core_error.h"
#include "db/sqlite.h"
#include "memory/retrieval.h"

#include "json.h"

namespace tolvar::chat::memory_bridge {

struct MemoryRef {
    std::string memory_id;
    std::string snippet;
    bool profile = false;
    bool matched = false;
    bool forgotten = false;
    friend bool operator==(const MemoryRef&, const MemoryRef&) = default;
};

// "memoryId", "snippet", then "profile", "matched" and "forgotten" only when true.
json::Value to_json(const MemoryRef& ref);
json::Parsed<MemoryRef> read_memory_ref(const json::Value& value);

// The distinct terms of the text as memory_search's own tokenizer makes
// them (a probe row in a temporary FTS5 table), in the probe's order.
Result<std::vector<std::string>> fts_query_terms(db::Connection& conn, std::string_view text);

// Word search, then admission, the reader guard and the audit rows.
Result<memory::AdmittedHits> search_logged(db::Connection& conn, std::string_view question);

}  // namespace tolvar::chat::memory_bridge
