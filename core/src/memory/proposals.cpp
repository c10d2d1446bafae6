/*
 * Stores spans of a document's text as pending candidates, rejects in bulk the chat candidates
 * classified as sensitive, and answers what has already been proposed or decided for a document. A
 * candidate starts as pending, and the lookups at the end go by its later state and by the
 * extraction run that made it. The two entry points that write open their own immediate
 * transaction; reject_thread_candidates_tx opens none, so that it can be part of a larger one.
 */
#include "memory/proposals.h"

#include "chat/sensitive.h"
#include "db/sql_ids.h"
#include "db/tx.h"
#include "memory/candidates.h"
#include "memory/cleanup.h"
#include "memory/documents.h"
#include "memory/records.h"
#include "memory/refusals.h"
#include "memory/remember.h"
#include "privacy/tier1.h"
#include "utf8.h"

namespace tolvar::memory {

namespace {

// The message id after a chat-message or photo prefix, or nothing.
std::optional<std::string_view> message_of(std::string_view origin) {
    for (auto prefix : {chat_message_prefix, photo_prefix})
        if (origin.starts_with(prefix)) return origin.substr(prefix.size());
    return std::nullopt;
}

}  // namespace

// An empty optional means the text was refused and nothing was written; errors are kept for the
// database. All refusals happen before the transaction opens, so a refused text never takes the
// write lock.
Result<std::optional<std::string>> propose_text_candidate(db::Connection& conn, std::string_view document_id,
                                                          std::string_view run_id, std::string_view text,
                                                          std::size_t start, std::size_t end,
                                                          std::optional<MemoryKind> kind) {
    // Offsets are bytes and must fall between characters. The range is tested first because the
    // boundary tests index into text.
    if (start > end || end > text.size() || !is_char_boundary(text, start) || !is_char_boundary(text, end))
        return std::optional<std::string>{};
    // Taken from a chat or a file, so shown as a paragraph may be shown.
    const std::string proposal = utf8::shown(text.substr(start, end - start), utf8::Form::paragraph);
    // The tests apply to the cleaned form that would be stored, not to the raw span. The limit
    // counts characters, not bytes: 500 pass and 501 are refused.
    if (proposal.empty() || is_uncertain_reply(proposal) || utf8::char_count(proposal) > 500 ||
        tier1::scan(proposal))
        return std::optional<std::string>{};
    auto tx = TRY(db::Tx::immediate(conn));
    std::optional<std::string_view> kind_name;
    if (kind) kind_name = json_name(*kind);
    // The span is kept as text, so start 12 and end 40 become "12:40", which instant_proposals
    // reads back through parse_span. It points into the source text, whose bytes may differ from
    // the cleaned proposal.
    auto id = TRY(conn.query_value<std::string>(
        "INSERT INTO candidate (id, extraction_run_id, source_document_id, source_span, proposed_content, "
        "accepted_content, released_from_candidate_id, state, resolved_by, resolved_at, kind) VALUES (" +
            std::string(db::uuid_v4_sql) + ", ?1, ?2, ?3, ?4, NULL, NULL, 'pending', NULL, NULL, ?5) RETURNING id",
        run_id, document_id, std::to_string(start) + ":" + std::to_string(end), proposal, kind_name));
    if (!id) return std::unexpected(CoreError::storage("the candidate insert answered no id"));
    // A run whose count is still NULL goes to 1. Sharing the transaction with the insert keeps the
    // count in step with the rows.
    TRY(conn.execute("UPDATE extraction_run SET candidates_written = coalesce(candidates_written, 0) + 1 WHERE id = ?1",
                     run_id));
    TRY(tx.commit());
    return id;
}

// Works in three passes: collect pending rows, keep the sensitive ones of the thread, then purge.
// The caller must hold a transaction, or a failure halfway would leave some candidates purged and
// others not.
Result<std::uint64_t> reject_thread_candidates_tx(db::Connection& conn, std::optional<std::string_view> thread_id) {
    struct Row {
        std::string id, proposed, document, origin;
    };
    std::vector<Row> rows;
    // Rows are copied out first, so the purges below do not change the table under a running
    // SELECT. Comparing with substr instead of LIKE keeps the prefix match exact, with no
    // wildcards and no folding of case.
    TRY(conn.for_each(
        "SELECT k.id, k.proposed_content, d.id, d.origin FROM candidate k JOIN source_document d ON d.id = "
        "k.source_document_id WHERE k.state = 'pending' AND k.proposed_content IS NOT NULL AND (substr(d.origin, 1, "
        "?1) = ?2 OR substr(d.origin, 1, ?3) = ?4 OR substr(d.origin, 1, ?5) = ?6) ORDER BY k.rowid",
        [&](const db::Statement& s) { rows.push_back({s.text(0), s.text(1), s.text(2), s.text(3)}); },
        chat_message_prefix.size(), chat_message_prefix, photo_prefix.size(), photo_prefix, typed_prefix.size(),
        typed_prefix));
    std::vector<Row> retained;
    for (auto& row : rows) {
        // Candidates that are not sensitive stay pending. This test needs no query, so it runs
        // before the thread lookup.
        if (!chat::sensitive::classify(row.proposed)) continue;
        if (thread_id) {
            auto message = message_of(row.origin);
            // A typed origin names no message, so it is passed over when a thread is given and
            // taken in when none is.
            if (!message) continue;
            auto in_thread = TRY(conn.query_value<std::int64_t>("SELECT 1 FROM message WHERE id = ?1 AND thread_id = ?2",
                                                                *message, *thread_id));
            if (!in_thread) continue;
        }
        retained.push_back(std::move(row));
    }
    std::vector<std::string> documents;
    for (const auto& row : retained) {
        TRY(purge_candidate(conn, row.id));
        // Uses the wording held in row, which is still at hand although the candidate itself was
        // purged just above.
        TRY(purge_quarantined_near_copies(conn, row.document, row.proposed));
        TRY(write_audit_event(conn, "reject_candidate", "candidate", row.id));
        TRY(retire_rejected_chat_document(conn, row.document));
        if (std::find(documents.begin(), documents.end(), row.document) == documents.end())
            documents.push_back(row.document);
    }
    // Runs after all purges and once for each document: two rejected candidates of one document
    // close its review once but count as 2 in the result.
    for (const auto& document : documents) TRY(close_finished_review(conn, document));
    return retained.size();
}

Result<std::uint64_t> reject_thread_candidates(db::Connection& conn, std::optional<std::string_view> thread_id) {
    auto tx = TRY(db::Tx::immediate(conn));
    auto count = TRY(reject_thread_candidates_tx(conn, thread_id));
    TRY(tx.commit());
    return count;
}

// True on either of two grounds: a decided candidate of this document under the same origin, or
// one from a run of this model over the document, whatever the origin. Pending candidates do not
// count.
Result<bool> document_already_decided(db::Connection& conn, std::string_view document_id, std::string_view origin,
                                      std::string_view model_id) {
    auto any = TRY(conn.query_value<std::int64_t>(
        "SELECT EXISTS ( SELECT 1 FROM source_document d JOIN candidate k ON k.source_document_id = d.id WHERE d.id = "
        "?1 AND d.origin = ?2 AND k.state IN ('accepted', 'rejected')) OR EXISTS ( SELECT 1 FROM extraction_run r "
        "JOIN candidate k ON k.extraction_run_id = r.id WHERE r.source_document_id = ?1 AND r.model_id = ?3 AND "
        "k.state IN ('accepted', 'rejected'))",
        document_id, origin, model_id));
    return any.value_or(0) != 0;
}

// An accepted candidate is not enough, as its memory must still be active. The link runs through
// whichever version came from the candidate, so a memory edited since then still counts.
Result<bool> document_has_kept_memory(db::Connection& conn, std::string_view document_id) {
    auto any = TRY(conn.query_value<std::int64_t>(
        "SELECT EXISTS ( SELECT 1 FROM candidate k JOIN memory_version v ON v.origin_kind = 'extraction' AND "
        "v.origin_ref = k.id JOIN memory m ON m.id = v.memory_id WHERE k.source_document_id = ?1 AND k.state = "
        "'accepted' AND m.status = 'active')",
        document_id));
    return any.value_or(0) != 0;
}

// Gathers what the instant extractor already offered for the document, rejected proposals
// included, so a caller can recognise repeats by wording or by place.
Result<InstantProposals> instant_proposals(db::Connection& conn, std::string_view document_id) {
    InstantProposals out;
    TRY(conn.for_each("SELECT k.proposed_content, k.accepted_content, k.source_span FROM candidate k JOIN "
                      "extraction_run r ON r.id = k.extraction_run_id WHERE k.source_document_id = ?1 AND "
                      "r.extractor_version = ?2 AND k.state IN ('pending', 'accepted', 'rejected')",
                      [&](const db::Statement& s) {
                          // Both the proposed and the accepted wording go in, so a candidate
                          // reworded on acceptance can be matched by either.
                          for (int c : {0, 1})
                              if (auto text = s.optional_text(c)) out.wordings.insert(normalize_wording(*text));
                          // A span that does not parse is left out, while the wordings of that row
                          // still count.
                          if (auto span = parse_span(s.text(2))) out.spans.push_back(*span);
                      },
                      document_id, instant_extractor));
    return out;
}

Result<bool> run_has_extractor(db::Connection& conn, std::string_view run_id, std::string_view extractor_version) {
    auto same = TRY(conn.query_value<std::int64_t>("SELECT extractor_version = ?2 FROM extraction_run WHERE id = ?1",
                                                   run_id, extractor_version));
    // An unknown run id yields no row and so reads as false, not as an error.
    return same.value_or(0) != 0;
}

}  // namespace tolvar::memory
