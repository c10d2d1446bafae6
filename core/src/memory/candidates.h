// memory::candidates: proposed memories waiting for the person's decision —
// accept, edit, reject, hold back, release a held-back one, keep a brought
// memory as a new version — and the review bookkeeping around them.
//
// One rule: a decision on a candidate that is no longer pending changes
// nothing; a secret refusal keeps its rejection record and leaves the
// candidate pending.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_error.h"
#include "db/sqlite.h"
#include "json.h"

namespace tolvar::memory {

struct Candidate {
    std::string id;
    std::string source_document_id;
    std::string state;
    std::string source_span;
    std::optional<std::string> proposed_content;
    std::optional<std::string> accepted_content;
    std::optional<std::string> quarantine_reason;
    std::optional<MemoryKind> kind;
};
json::Value to_json(const Candidate& candidate);
json::Value to_json(const std::vector<Candidate>& candidates);

enum class CandidateDecision : std::uint8_t { accept, edit, reject, hold_back };
json::Parsed<CandidateDecision> read_candidate_decision(const json::Value& value);

struct CandidateOutcome {
    std::optional<std::string> version_id;
    std::optional<std::string> memory_id;
    std::optional<std::string> existing_memory_id;
    bool replaced = false;
    friend bool operator==(const CandidateOutcome&, const CandidateOutcome&) = default;
};

struct ExtractionSummary {
    std::uint32_t candidates_written = 0;
    std::uint32_t quarantined_written = 0;
    std::uint32_t dropped_count = 0;
};
json::Value to_json(const std::optional<ExtractionSummary>& summary);

Result<std::vector<Candidate>> candidates_for(db::Connection& conn, std::string_view document_id);
Result<CandidateOutcome> decide_candidate(db::Connection& conn, std::string_view candidate_id,
                                          CandidateDecision decision, std::optional<std::string> edited_content,
                                          std::optional<bool> use_in_answers);
Result<std::string> release_candidate(db::Connection& conn, std::string_view candidate_id);
Result<std::optional<std::string>> keep_brought_memory(db::Connection& conn, std::string_view candidate_id,
                                                       std::string_view memory_id,
                                                       std::optional<std::string> edited_content,
                                                       bool require_brought_origin,
                                                       std::optional<std::string> end_time);
Result<> acknowledge_review(db::Connection& conn, std::string_view document_id);
Result<std::optional<ExtractionSummary>> extraction_summary(db::Connection& conn, std::string_view document_id);
// Both inside the caller's transaction.
Result<> close_finished_review(db::Connection& conn, std::string_view document_id);
Result<> purge_candidate(db::Connection& conn, std::string_view candidate_id);

}  // namespace tolvar::memory
