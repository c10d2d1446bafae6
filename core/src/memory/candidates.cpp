/*
 * Carries a candidate from proposal to decision. Accepting or editing writes a memory with its
 * first version, keeping a brought one adds a version to an existing memory, and releasing makes a
 * pending copy of a quarantined candidate. The deciding functions open an immediate transaction
 * before loading the candidate, so the state they test is still true when they write. Once a
 * document has no pending candidates, its extraction_run row in interrupted_operation can go. The
 * private helpers, close_finished_review and purge_candidate open no transaction and rely on the
 * caller's.
 */
#include "memory/candidates.h"

#include <array>

#include "barrier.h"
#include "chat/sensitive.h"
#include "db/sql_ids.h"
#include "db/tx.h"
#include "failure_injection.h"
#include "memory/cleanup.h"
#include "memory/documents.h"
#include "memory/profile.h"
#include "memory/records.h"
#include "memory/refusals.h"
#include "memory/remember.h"
#include "memory/rules.h"
#include "utf8.h"

namespace tolvar::memory {

namespace {

// The order must match CandidateDecision, because read_candidate_decision casts the index found
// here straight to the enum: "reject" is index 2, which is CandidateDecision::reject.
constexpr std::array<std::string_view, 4> decision_names{"accept", "edit", "reject", "hold_back"};


// The candidate's row as it stood when loaded. Later updates do not change it, so the proposed
// text stays at hand even after the row's text has been cleared.
struct Loaded {
    std::string id, document_id, run_id, span;
    std::optional<std::string> proposed;
    std::string state;
    bool released = false;
    // Empty when the column is NULL; memory_from_candidate then falls back to sourced_fact.
    std::optional<MemoryKind> kind;
};

// An id without a row is an UnknownCandidate error, so callers can use the result without a
// further check. The braces below fill Loaded by position, so the column order and the field order
// must change together.
Result<Loaded> load_candidate(db::Connection& conn, std::string_view id) {
    auto stmt = TRY(conn.prepare("SELECT id, source_document_id, extraction_run_id, source_span, proposed_content, "
                                 "state, released_from_candidate_id IS NOT NULL, kind FROM candidate WHERE id = ?1"));
    TRY(stmt.bind_all(id));
    if (!TRY(stmt.step())) return std::unexpected(CoreError(errors::UnknownCandidate{std::string(id)}));
    Loaded c{stmt.text(0), stmt.text(1), stmt.text(2), stmt.text(3), stmt.optional_text(4), stmt.text(5),
             stmt.int64(6) != 0, std::nullopt};
    if (auto k = stmt.optional_text(7)) c.kind = kind_from_text(*k);
    return c;
}

// Builds the answer from the stored version and not from what the caller has just done, so a first
// decision and a repeated one are reported by the same path.
Result<CandidateOutcome> outcome_of_version(db::Connection& conn, const std::string& version_id) {
    auto memory = TRY(conn.query_value<std::string>("SELECT memory_id FROM memory_version WHERE id = ?1", version_id));
    if (!memory) return std::unexpected(CoreError::storage("a version without its memory"));
    auto reason = TRY(current_correction_reason(conn, *memory));
    // The reason is optional twice over: there may be no result, or a result without a reason.
    // Both count as not replaced.
    bool replaced = reason && *reason && **reason == "replaced";
    return CandidateOutcome{version_id, *memory, std::nullopt, replaced};
}

// accepted is the person's edited wording, or empty when the proposal was taken as it stood;
// accepted_content is then NULL and the text remains in proposed_content.
Result<> mark_candidate_accepted(db::Connection& conn, const std::optional<std::string>& accepted,
                                 std::string_view candidate_id) {
    TRY(conn.execute("UPDATE candidate SET state = 'accepted', accepted_content = ?1, resolved_by = 'user', "
                     "resolved_at = " + now_sql() + " WHERE id = ?2",
                     accepted, candidate_id));
    return write_audit_event(conn, "accept_candidate", "candidate", candidate_id);
}

// Exactly one of the two is set on success: version_id for a new memory, existing_memory_id when
// the wording matched one already stored.
struct Made {
    std::optional<std::string> version_id;
    std::optional<std::string> existing_memory_id;
};

// Expects the caller's transaction and a candidate already known to be pending. The memory, its
// version, the pointer between them and the candidate's new state have to be committed together.
Result<Made> memory_from_candidate(db::Connection& conn, const Loaded& c, const std::string& wording,
                                   const std::optional<std::string>& accepted, std::optional<bool> use_in_answers) {
    if (utf8::trim(wording).empty() || is_uncertain_reply(wording))
        return std::unexpected(CoreError(errors::EmptyContent{}));
    // A duplicate still settles the candidate, so it does not stay pending, but no memory or
    // version is written and use_in_answers has no effect on the memory found.
    if (auto same = TRY(find_duplicate(conn, wording))) {
        TRY(mark_candidate_accepted(conn, accepted, c.id));
        return Made{std::nullopt, same->memory_id};
    }
    // An explicit choice wins. Without one, an ordinary candidate is used in answers, while a copy
    // released from quarantine starts switched off: released true gives use false.
    bool use = use_in_answers.value_or(!c.released);
    // The two rows refer to each other, so the memory goes in first with no current version, the
    // version is then inserted with the memory's id, and the pointer is filled in last.
    auto memory = TRY(conn.query_value<std::string>(
        "INSERT INTO memory (id, kind, status, current_version_id, created_at, use_in_answers) VALUES (" + id_sql() +
            ", ?1, 'active', NULL, " + now_sql() + ", ?2) RETURNING id",
        json_name(c.kind.value_or(MemoryKind::sourced_fact)), use));
    if (!memory) return std::unexpected(CoreError::storage("the memory insert answered no id"));
    auto version = TRY(conn.query_value<std::string>(
        "INSERT INTO memory_version (id, memory_id, content, origin_kind, origin_ref, supersedes_version_id, "
        "effective_from, created_at, retired_at) VALUES (" + id_sql() + ", ?1, ?2, 'extraction', ?3, NULL, " +
            now_sql() + ", " + now_sql() + ", NULL) RETURNING id",
        *memory, wording, c.id));
    if (!version) return std::unexpected(CoreError::storage("the version insert answered no id"));
    TRY(conn.execute("UPDATE memory SET current_version_id = ?1 WHERE id = ?2", *version, *memory));
    TRY(mark_candidate_accepted(conn, accepted, c.id));
    // Comes after the pointer is set, so the rebuild runs with the new memory complete.
    TRY(profile::rebuild(conn));
    return Made{*version, std::nullopt};
}

}  // namespace

json::Value to_json(const Candidate& c) {
    json::Value out = json::Value::object();
    out["candidate_id"] = c.id;
    out["document_id"] = c.source_document_id;
    out["state"] = c.state;
    out["source_span"] = c.source_span;
    out["proposed_content"] = json::or_null(c.proposed_content);
    out["accepted_content"] = json::or_null(c.accepted_content);
    out["quarantine_reason"] = json::or_null(c.quarantine_reason);
    out["kind"] = c.kind ? to_json(*c.kind) : json::Value(nullptr);
    return out;
}

json::Value to_json(const std::vector<Candidate>& candidates) {
    json::Value out = json::Value::array();
    for (const auto& c : candidates) out.push_back(to_json(c));
    return out;
}

// The type is tested first, so a number or an array gets a type error instead of an unknown-name
// one.
json::Parsed<CandidateDecision> read_candidate_decision(const json::Value& value) {
    if (!value.is_string() && !value.is_object()) return std::unexpected(json::invalid_type(value, "string or map"));
    auto index = TRY(json::read_unit_variant(value, decision_names));
    return static_cast<CandidateDecision>(index);
}

// No summary becomes JSON null, which keeps "no completed run" apart from a run that wrote zero
// candidates.
json::Value to_json(const std::optional<ExtractionSummary>& summary) {
    if (!summary) return json::Value(nullptr);
    json::Value out = json::Value::object();
    out["candidates_written"] = summary->candidates_written;
    out["quarantined_written"] = summary->quarantined_written;
    out["dropped_count"] = summary->dropped_count;
    return out;
}

// Does nothing while even one candidate is pending. It must run after the candidate's own state
// has changed, or that candidate would still be counted and the row would stay. Calling it again
// is harmless, since the delete then matches nothing.
Result<> close_finished_review(db::Connection& conn, std::string_view document_id) {
    auto pending = TRY(conn.query_value<std::int64_t>(
        "SELECT count(*) FROM candidate WHERE source_document_id = ?1 AND state = 'pending'", document_id));
    if (pending.value_or(0) != 0) return {};
    TRY(conn.execute("DELETE FROM interrupted_operation WHERE operation_type = 'extraction_run' AND entity_id = ?1",
                     document_id));
    return {};
}

// Clears the text whatever the candidate's state, and also the text of the quarantined candidate
// it was released from, which holds the same proposal. The state changes only if it was still
// pending.
Result<> purge_candidate(db::Connection& conn, std::string_view candidate_id) {
    TRY(conn.execute("UPDATE candidate SET proposed_content = NULL, accepted_content = NULL WHERE id = ?1 OR id = "
                     "(SELECT released_from_candidate_id FROM candidate WHERE id = ?1)",
                     candidate_id));
    int changed = TRY(conn.execute("UPDATE candidate SET state = 'rejected', resolved_by = 'user', resolved_at = " +
                                       now_sql() + " WHERE id = ?1 AND state = 'pending'",
                                   candidate_id));
    // An already settled candidate cannot have been the last pending one, so the review needs no
    // second look.
    if (changed == 0) return {};
    auto document = TRY(conn.query_value<std::string>("SELECT source_document_id FROM candidate WHERE id = ?1",
                                                      candidate_id));
    if (document) TRY(close_finished_review(conn, *document));
    return {};
}

// Repeating a decision is harmless: an accepted candidate answers with the version made from it,
// and one in another settled state answers with an empty outcome. New decisions write everything
// in one transaction, committed at the end.
Result<CandidateOutcome> decide_candidate(db::Connection& conn, std::string_view candidate_id,
                                          CandidateDecision decision, std::optional<std::string> edited_content,
                                          std::optional<bool> use_in_answers) {
    auto tx = TRY(db::Tx::immediate(conn));
    auto c = TRY(load_candidate(conn, candidate_id));
    if (c.state == "accepted") {
        auto version = TRY(version_from_candidate(conn, c.id));
        // Accepting a duplicate writes no version of its own, so an accepted candidate may have
        // none to report.
        if (!version) return CandidateOutcome{};
        return outcome_of_version(conn, *version);
    }
    if (c.state != "pending") return CandidateOutcome{};

    CandidateOutcome outcome;
    switch (decision) {
        case CandidateDecision::accept:
        case CandidateDecision::edit: {
            if (decision == CandidateDecision::edit && !edited_content)
                return std::unexpected(CoreError(errors::MissingEditedContent{}));
            std::string wording = decision == CandidateDecision::accept ? c.proposed.value_or("") : *edited_content;
            std::optional<std::string> accepted;
            // Stays empty for a plain accept, which is how the later steps tell the person's own
            // words from the proposal.
            if (decision == CandidateDecision::edit) accepted = edited_content;
            if (utf8::trim(wording).empty()) return std::unexpected(CoreError(errors::EmptyContent{}));
            // The person's own wording is refused, as any typed memory is.
            if (accepted) TRY(check_typed(*accepted));
            if (auto refused = refuse_tier1(conn, c.document_id, wording); !refused) {
                // The refusal leaves a rejection record in this transaction, so it is committed
                // before the error is returned. The candidate has not been touched yet and stays
                // pending. Other errors return without a commit.
                if (refused.error().is<errors::Tier1Rejected>()) TRY(tx.commit());
                return std::unexpected(refused.error());
            }
            auto made = TRY(memory_from_candidate(conn, c, wording, accepted, use_in_answers));
            TRY(close_finished_review(conn, c.document_id));
            // For a duplicate the same id is given both as the memory and as the existing memory,
            // with no version, so the caller can tell that nothing new was stored.
            if (made.existing_memory_id)
                outcome = CandidateOutcome{std::nullopt, made.existing_memory_id, made.existing_memory_id, false};
            else
                outcome = TRY(outcome_of_version(conn, *made.version_id));
            break;
        }
        case CandidateDecision::reject: {
            TRY(conn.execute("UPDATE candidate SET state = 'rejected', resolved_by = 'user', resolved_at = " + now_sql() +
                                 " WHERE id = ?1",
                             c.id));
            // A rejected proposal that is classed as sensitive also loses its text. The row is
            // already 'rejected' here, so purge_candidate clears the content and stops before its
            // own review check. The near copies are searched with the text in c, since the row no
            // longer has it.
            if (c.proposed && chat::sensitive::classify(*c.proposed)) {
                TRY(purge_candidate(conn, c.id));
                TRY(purge_quarantined_near_copies(conn, c.document_id, *c.proposed));
            }
            TRY(retire_rejected_chat_document(conn, c.document_id));
            TRY(write_audit_event(conn, "reject_candidate", "candidate", c.id));
            // Runs last, when this candidate no longer counts as pending.
            TRY(close_finished_review(conn, c.document_id));
            break;
        }
        // Holding back writes nothing: the candidate stays pending and the outcome is empty.
        case CandidateDecision::hold_back: break;
    }
    failure_injection::kill_at("memory::decide_candidate::before_commit");
    TRY(tx.commit());
    return outcome;
}

// The quarantined row keeps its state, and a pending copy pointing back to it is what the person
// then decides on. That link is what load_candidate reads as released.
Result<std::string> release_candidate(db::Connection& conn, std::string_view candidate_id) {
    auto tx = TRY(db::Tx::immediate(conn));
    auto c = TRY(load_candidate(conn, candidate_id));
    if (c.state != "quarantined")
        return std::unexpected(CoreError(errors::CandidateNotQuarantined{std::string(candidate_id)}));
    if (!c.proposed || utf8::trim(*c.proposed).empty()) return std::unexpected(CoreError(errors::EmptyContent{}));
    // Releasing twice gives the first copy's id again, even if that copy has been decided since,
    // so no second copy appears.
    if (auto copy = TRY(conn.query_value<std::string>(
            "SELECT id FROM candidate WHERE released_from_candidate_id = ?1 ORDER BY rowid LIMIT 1", c.id)))
        return *copy;
    std::optional<std::string_view> kind;
    if (c.kind) kind = json_name(*c.kind);
    auto copy = TRY(conn.query_value<std::string>(
        "INSERT INTO candidate (id, extraction_run_id, source_document_id, source_span, proposed_content, "
        "accepted_content, released_from_candidate_id, state, resolved_by, resolved_at, kind) VALUES (" + id_sql() +
            ", ?1, ?2, ?3, ?4, NULL, ?5, 'pending', NULL, NULL, ?6) RETURNING id",
        c.run_id, c.document_id, c.span, *c.proposed, c.id, kind));
    if (!copy) return std::unexpected(CoreError::storage("the copy insert answered no id"));
    // acknowledge_review tests for this same step name.
    TRY(record_extraction_step(conn, c.document_id, "candidates_pending"));
    TRY(write_audit_event(conn, "release_candidate", "candidate", *copy));
    TRY(tx.commit());
    return *copy;
}

// Replaces the current version of an existing memory with the candidate's wording, keeping the old
// version as history. Unlike an accept, it does not look for duplicates and leaves the memory's
// kind and use_in_answers as they are.
Result<std::optional<std::string>> keep_brought_memory(db::Connection& conn, std::string_view candidate_id,
                                                       std::string_view memory_id,
                                                       std::optional<std::string> edited_content,
                                                       bool require_brought_origin,
                                                       std::optional<std::string> end_time) {
    auto guard = TRY(barrier::enter({std::string(memory_id)}));
    auto tx = TRY(db::Tx::immediate(conn));
    auto c = TRY(load_candidate(conn, candidate_id));
    if (require_brought_origin) {
        auto origin = TRY(conn.query_value<std::string>(
            "SELECT origin FROM source_document WHERE id = ?1 AND state = 'ingested'", c.document_id));
        if (!origin || origin->size() <= 12 || !origin->starts_with(brought_prefix))
            return std::unexpected(CoreError(errors::InvalidChatOperation{
                "candidate " + std::string(candidate_id) + " was not brought from another app"}));
    }
    // Tested before the candidate's state, so a memory that is not active is an error even when
    // the candidate was settled long ago.
    if (!TRY(conn.query_value<std::int64_t>("SELECT 1 FROM memory WHERE id = ?1 AND status = 'active'", memory_id)))
        return std::unexpected(CoreError(errors::UnknownMemory{std::string(memory_id)}));
    if (c.state == "accepted") return version_from_candidate(conn, c.id);
    if (c.state != "pending") return std::optional<std::string>{};

    // The outer optional is the row, the inner one the nullable column; both empty cases become
    // "no current version", and the new version then supersedes nothing.
    auto current = TRY(conn.query_value<std::optional<std::string>>(
        "SELECT current_version_id FROM memory WHERE id = ?1", memory_id));
    std::optional<std::string> current_version = current ? *current : std::nullopt;
    std::string wording = edited_content ? *edited_content : c.proposed.value_or("");
    if (utf8::trim(wording).empty()) return std::unexpected(CoreError(errors::EmptyContent{}));
    if (edited_content) TRY(check_typed(*edited_content));
    if (auto refused = refuse_tier1(conn, c.document_id, wording); !refused) {
        if (refused.error().is<errors::Tier1Rejected>()) TRY(tx.commit());
        return std::unexpected(refused.error());
    }
    auto now_text = TRY(conn.query_value<std::string>("SELECT " + now_sql()));
    std::string end = now_text.value_or("");
    // One instant both ends the old version and starts the new one, so the history has no gap or
    // overlap. With an end_time of 1 March given on 10 May, the old version retires on 1 March and
    // the new one takes effect then, while created_at still says 10 May. A time later than now is
    // refused.
    if (end_time) {
        TRY(check_timestamp(*end_time));
        if (*end_time > end) return std::unexpected(CoreError(errors::InvalidDueDate{*end_time}));
        end = *end_time;
    }
    // The NULL test keeps a retirement time that is already set.
    if (current_version)
        TRY(conn.execute("UPDATE memory_version SET retired_at = ?1 WHERE id = ?2 AND retired_at IS NULL", end,
                         *current_version));
    auto version = TRY(conn.query_value<std::string>(
        "INSERT INTO memory_version (id, memory_id, content, origin_kind, origin_ref, supersedes_version_id, "
        "effective_from, created_at, retired_at) VALUES (" + id_sql() + ", ?1, ?2, 'extraction', ?3, ?4, ?5, " +
            now_sql() + ", NULL) RETURNING id",
        memory_id, wording, c.id, current_version, end));
    if (!version) return std::unexpected(CoreError::storage("the version insert answered no id"));
    TRY(conn.execute("UPDATE memory SET current_version_id = ?1 WHERE id = ?2", *version, memory_id));
    // Written out here instead of calling mark_candidate_accepted, which would add an
    // accept_candidate audit event; this action is logged against the memory under its own name.
    TRY(conn.execute("UPDATE candidate SET state = 'accepted', accepted_content = ?1, resolved_by = 'user', "
                     "resolved_at = " + now_sql() + " WHERE id = ?2",
                     edited_content, c.id));
    TRY(write_audit_event(conn, "keep_brought_memory", "memory", memory_id));
    TRY(profile::rebuild(conn));
    TRY(close_finished_review(conn, c.document_id));
    TRY(tx.commit());
    return std::optional<std::string>(*version);
}

// Deletes the row only if the run had reached the step where candidates await a decision and none
// is pending now. Otherwise it succeeds without changing anything.
Result<> acknowledge_review(db::Connection& conn, std::string_view document_id) {
    auto tx = TRY(db::Tx::immediate(conn));
    TRY(conn.execute("DELETE FROM interrupted_operation WHERE operation_type = 'extraction_run' AND entity_id = ?1 "
                     "AND last_completed_step = 'candidates_pending' AND NOT EXISTS (SELECT 1 FROM candidate WHERE "
                     "source_document_id = ?1 AND state = 'pending')",
                     document_id));
    return tx.commit();
}

// Reads the latest completed run. No such run, or one with any of the three counts NULL, gives an
// empty result instead of a partial summary.
Result<std::optional<ExtractionSummary>> extraction_summary(db::Connection& conn, std::string_view document_id) {
    auto stmt = TRY(conn.prepare("SELECT candidates_written, quarantined_written, dropped_count FROM extraction_run "
                                 "WHERE source_document_id = ?1 AND status = 'completed' ORDER BY run_at DESC LIMIT 1"));
    TRY(stmt.bind_all(document_id));
    if (!TRY(stmt.step()) || stmt.is_null(0) || stmt.is_null(1) || stmt.is_null(2))
        return std::optional<ExtractionSummary>{};
    // Negative stored values become 0, because the cast alone would turn -1 into 4294967295.
    auto count = [&](int c) { return static_cast<std::uint32_t>(std::max<std::int64_t>(0, stmt.int64(c))); };
    return std::optional<ExtractionSummary>(ExtractionSummary{count(0), count(1), count(2)});
}

// Lists settled and pending candidates alike, in insertion order. Quarantined ones whose text is
// missing or blank are left out, as release_candidate would refuse them for having no content.
Result<std::vector<Candidate>> candidates_for(db::Connection& conn, std::string_view document_id) {
    auto guard = TRY(barrier::enter({std::string(document_id)}));
    std::vector<Candidate> out;
    TRY(conn.for_each("SELECT id, source_document_id, state, source_span, proposed_content, accepted_content, "
                      "resolved_by, kind FROM candidate WHERE source_document_id = ?1 AND NOT (state = 'quarantined' "
                      "AND (proposed_content IS NULL OR trim(proposed_content) = '')) ORDER BY rowid",
                      [&](const db::Statement& s) {
                          Candidate c{s.text(0), s.text(1), s.text(2), s.text(3), s.optional_text(4),
                                      s.optional_text(5), std::nullopt, std::nullopt};
                          // For a quarantined row resolved_by holds the reason for the quarantine;
                          // in other states it says who settled the candidate, so it must not be
                          // shown as a reason.
                          if (c.state == "quarantined") c.quarantine_reason = s.optional_text(6);
                          if (auto k = s.optional_text(7)) c.kind = kind_from_text(*k);
                          out.push_back(std::move(c));
                      },
                      document_id));
    failure_injection::pause_at("memory::candidates_for::before_return");
    return out;
}

}  // namespace tolvar::memory
