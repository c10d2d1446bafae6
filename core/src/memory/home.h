// memory::home: the read side of the Memory screen — the overview counts,
// one page of the filtered memory list and its facet counts, the documents
// kept in memory and the proposals waiting for review.
//
// One rule: nothing here writes; every list and count shares one WHERE
// clause, and only the list page holds the reader barrier (a memory under
// Forget is left out of it, never an error).
//
// Workload: the screen opens with all five calls at once over stores of
// 100,000 memories; the list is read 30 at a time, newest first, by the
// (created_at, id) key the memory table is indexed on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/bring.h"
#include "core_error.h"
#include "db/sqlite.h"
#include "json.h"
#include "memory/source_app.h"

namespace tolvar::memory::home {

enum class MemorySource : std::uint8_t { chat, note, document };
std::string_view json_name(MemorySource source);
// The string, or a map whose one member names the source.
json::Parsed<MemorySource> read_memory_source(const json::Value& value);
json::Parsed<SourceApp> read_source_app(const json::Value& value);

struct MemoryFilter {
    std::optional<std::string> query;
    std::optional<MemoryKind> kind;
    std::optional<MemorySource> source;
    std::optional<std::int64_t> since;  // ms since the epoch
    std::optional<bool> use_in_answers;
    std::optional<SourceApp> brought_from;
};

struct Overview {
    std::uint32_t memories = 0, documents = 0, commitments = 0, proposals = 0, forgotten = 0;
};
json::Value to_json(const Overview& overview);

struct FacetCounts {
    std::uint32_t a = 0, b = 0, c = 0;
};
struct FilterCounts {
    std::uint32_t matching = 0;
    FacetCounts kinds;    // preference, assertion, sourcedFact
    FacetCounts sources;  // chat, note, document
};
json::Value to_json(const FilterCounts& counts);

struct MemoryListItem {
    std::string memory_id;
    std::string text;
    MemoryKind kind{};
    std::string source;  // the source label
    std::int64_t created_at = 0;
    bool use_in_answers = true;
};
json::Value to_json(const std::vector<MemoryListItem>& items);

struct DocumentItem {
    std::string document_id;
    std::string name;
    std::int64_t imported_at = 0;
    bool interrupted = false;
    std::uint32_t proposed = 0, kept = 0, dismissed = 0, left_to_review = 0, held_back = 0;
};
json::Value to_json(const std::vector<DocumentItem>& items);

struct ReviewItem {
    std::string candidate_id;
    std::string content;
    std::string source;  // the review label
    std::int64_t created_at = 0;
    bool private_by_default = false;
    std::optional<chat::bring::KnownMatch> conflict;
};
json::Value to_json(const ReviewItem& item);
json::Value to_json(const std::vector<ReviewItem>& items);

// The query trimmed, its quotes made plain, lower-cased in full, "%", "_"
// and "\" escaped, between two "%"; none for an absent or blank query.
std::optional<std::string> like_pattern(const std::optional<std::string>& query);

// What a search matches, as a JSON list of such patterns (any one matches):
// the whole query, and for a query of several words each word of it that is
// not a stop word, cut to its stem. None for an absent or blank query.
std::optional<std::string> search_patterns(const std::optional<std::string>& query);

// 0 reads as 1, above 200 as 200.
std::uint32_t page_size(std::uint32_t limit);

Result<Overview> overview(db::Connection& conn);
// The documents Memory counts: ingested ones a person added, not the notes
// kept behind a chat message, a photo, a typed memory or a brought answer.
Result<std::uint32_t> document_count(db::Connection& conn);
Result<FilterCounts> filter_counts(db::Connection& conn, const MemoryFilter& filter);
// Newest first by (created_at, id). With before_id, memories at exactly
// `before` whose id sorts lower follow, so a page cut inside one
// millisecond loses none of it.
Result<std::vector<MemoryListItem>> list_filtered(db::Connection& conn, const MemoryFilter& filter,
                                                  std::optional<std::int64_t> before,
                                                  const std::optional<std::string>& before_id, std::uint32_t limit);
Result<std::vector<DocumentItem>> documents(db::Connection& conn);
Result<std::vector<ReviewItem>> review_list(db::Connection& conn);

}  // namespace tolvar::memory::home
