// memory::retrieval: finding the memories that answer a question by their
// words, over the memory_search index, and handing them out.
//
// Workload: one search per chat turn or tool call over every current
// version (100,000 at the most we plan for); the index is kept by triggers,
// so nothing here writes it. One rule: every hit handed out was admissible
// (active, used in answers, current, with content) after the reader barrier
// was already held for it, and has its own 'retrieve' audit row.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "barrier.h"
#include "core_error.h"
#include "db/sqlite.h"
#include "json.h"

namespace tolvar::memory {

struct RetrievalHit {
    std::string version_id;
    std::string memory_id;
    std::string content;
    double score = 0;  // the negated bm25 rank: higher is better
    friend bool operator==(const RetrievalHit&, const RetrievalHit&) = default;
};
json::Value to_json(const RetrievalHit& hit);

struct AdmittedHits {
    std::vector<RetrievalHit> hits;
    barrier::ReaderGuard guard;
};

// Each term in double quotation marks, unchanged.
std::vector<std::string> fts_quote(const std::vector<std::string>& terms);
// The terms the word search matches on: two characters or more, no stop words.
std::vector<std::string> content_terms(const std::vector<std::string>& terms);

struct MeaningQuery {
    std::string model_id;
    std::vector<float> vector;
};

struct HybridRetrieval {
    std::vector<RetrievalHit> hits;
    barrier::ReaderGuard guard;
    std::vector<std::string> meaning_only;  // version ids only meaning found, re-read and verified
};

inline constexpr std::int64_t max_pool = 32766;

// Word search, best first, without re-check, guard or audit; a period the
// question names admits the versions in effect then. Without a limit every
// match comes back; with one, stop words are dropped and the candidate pool
// (4 × limit) widens fourfold while too few candidates are admissible.
Result<std::vector<RetrievalHit>> retrieve_unguarded(db::Connection& conn, std::string_view question,
                                                     std::optional<std::size_t> limit = std::nullopt);

// Takes the barrier for the hits' memories, drops hits no longer admissible,
// and writes one 'retrieve' audit row per kept hit in one transaction at
// synchronous NORMAL (the earlier setting restored).
Result<AdmittedHits> admit_and_log(db::Connection& conn, std::string_view question, std::vector<RetrievalHit> hits);

// Word and meaning search fused by reciprocal rank (k = 60), then admitted
// and audited; without a meaning query the logged word search. A meaning
// search that fails falls back to words with a diagnostic line.
Result<HybridRetrieval> retrieve_admitted_hybrid(db::Connection& conn, std::string_view question, std::size_t limit,
                                                 const std::optional<MeaningQuery>& meaning);

// The logged search with the guard dropped at once.
Result<std::vector<RetrievalHit>> retrieve(db::Connection& conn, std::string_view question);

}  // namespace tolvar::memory
