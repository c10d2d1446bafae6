/*
 * Edits the links from a commitment to memory versions, reads the ones in force and proposes
 * versions by full-text search. edit_links applies removals and additions in one transaction and
 * saves the outcome under the request id, so a repeated request changes nothing. active_links and
 * suggest only read, and both return just the current, unretired version of an active memory;
 * any_term_query builds the search expression for suggest.
 */
#include "ledger/links.h"

#include "chat/memory_bridge.h"
#include "db/tx.h"
#include "failure_injection.h"
#include "ledger/shared.h"

namespace tolvar::ledger {

namespace {

constexpr std::string_view live_link_sql =
    "SELECT 1 FROM relies_on WHERE commitment_id = ?1 AND memory_version_id = ?2 AND status IN ('active', 'manual')";

}  // namespace

Result<> edit_links(db::Connection& conn, std::string_view commitment_id, const std::vector<std::string>& add,
                    const std::vector<std::string>& remove, std::string_view request_id) {
    // Comes before the status check so that a retry succeeds even if the commitment was closed
    // after the first call.
    if (TRY(prior_outcome(conn, "edit_links", request_id))) return {};
    auto status = TRY(status_of(conn, commitment_id));
    if (!status) return std::unexpected(CoreError(errors::UnknownCommitment{std::string(commitment_id)}));
    if (*status != "open")
        return std::unexpected(CoreError(errors::CommitmentNotOpen{std::string(commitment_id), *status}));

    auto tx = TRY(db::Tx::immediate(conn));
    auto time = TRY(now(conn));
    // Removals go first: a version named in both lists has its old link retired and gains a new
    // manual one. In the other order it would end with no live link. Removing a version that is
    // not linked changes no row and is no error.
    for (const auto& id : remove)
        TRY(conn.execute("UPDATE relies_on SET status = 'removed-by-person', retired_at = ?1 WHERE commitment_id = ?2 "
                         "AND memory_version_id = ?3 AND status IN ('active', 'manual')",
                         time, commitment_id, id));
    static const std::string insert = "INSERT INTO relies_on (id, commitment_id, memory_version_id, status, created_at, retired_at) VALUES (" +
                                      std::string(uuid_sql()) + ", ?1, ?2, 'manual', ?3, NULL)";
    for (const auto& id : add) {
        // One invalid target returns before the commit, so the removals above are not committed
        // either.
        if (!TRY(is_current_version(conn, id))) return std::unexpected(CoreError(errors::InvalidLinkTarget{id}));
        // Also catches an id listed twice in add, since the second pass sees the row the first one
        // inserted.
        if (TRY(conn.query_value<std::int64_t>(live_link_sql, commitment_id, id))) continue;
        TRY(conn.execute(insert, commitment_id, id, time));
    }
    TRY(write_audit(conn, "edit_links", commitment_id, time));
    TRY(save_success(conn, "edit_links", request_id, commitment_id, time));
    TRY(tx.commit());
    failure_injection::kill_at("ledger::edit_links::after_commit");
    return {};
}

// A live link to a version that is no longer current is left out here, and an unknown commitment
// gives an empty list rather than an error.
Result<std::vector<std::string>> active_links(db::Connection& conn, std::string_view commitment_id) {
    std::vector<std::string> out;
    TRY(conn.for_each(
        "SELECT ro.memory_version_id FROM relies_on ro JOIN memory_version mv ON mv.id = ro.memory_version_id JOIN "
        "memory m ON m.id = mv.memory_id WHERE ro.commitment_id = ?1 AND ro.status IN ('active', 'manual') AND "
        "ro.retired_at IS NULL AND m.status = 'active' AND m.current_version_id = mv.id AND mv.retired_at IS NULL "
        "ORDER BY ro.created_at ASC, ro.id ASC",
        [&](db::Statement& s) { out.push_back(s.text(0)); }, commitment_id));
    return out;
}

std::string any_term_query(const std::vector<std::string>& terms) {
    std::string out;
    for (const auto& term : terms) {
        if (!out.empty()) out += " OR ";
        out += '"';
        // A quote inside an FTS5 string is written twice; left single it
        // would end the string and let the rest read as query syntax.
        for (char c : term) {
            if (c == '"') out += '"';
            out += c;
        }
        out += '"';
    }
    return out;
}

Result<std::vector<std::string>> suggest(db::Connection& conn, std::string_view text) {
    auto terms = TRY(chat::memory_bridge::fts_query_terms(conn, text));
    std::vector<std::string> out;
    if (terms.empty()) return out;
    // One matching term is enough. FTS5's bm25 gives better matches lower numbers, so ascending
    // order puts -3 before -1; ties go to the newer effective_from, then to the id.
    TRY(conn.for_each(
        "SELECT mv.id FROM memory_search JOIN memory_version mv ON mv.rowid = memory_search.rowid JOIN memory m ON m.id "
        "= mv.memory_id WHERE memory_search MATCH ?1 AND m.status = 'active' AND m.current_version_id = mv.id AND "
        "mv.retired_at IS NULL ORDER BY bm25(memory_search) ASC, mv.effective_from DESC, mv.id ASC LIMIT ?2",
        [&](db::Statement& s) { out.push_back(s.text(0)); }, any_term_query(terms), std::int64_t{5}));
    return out;
}

}  // namespace tolvar::ledger
