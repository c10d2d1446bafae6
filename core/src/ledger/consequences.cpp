/*
 * Assembles the review of one memory correction and carries out a person's decision on each
 * commitment it affects. consequence_review joins the correction, the version it produced, the
 * recorded affected and unchecked sets and the decisions stored so far, and to_json renders the
 * result. apply_change checks the request, then in one transaction changes the relies_on link,
 * stores the decision and updates or clears the open correction_review operation. Both paths meet
 * in consequence_item: an affected commitment with no row there is still undecided.
 */
#include "ledger/consequences.h"

#include <array>

#include "db/tx.h"
#include "failure_injection.h"
#include "ledger/shared.h"
#include "startup/interrupted_operations.h"

namespace tolvar::ledger {

namespace {

namespace iops = startup::interrupted_operations;

// Belongs to the cause "earlier_version_kept", the one cause consequence_review accepts; another
// cause needs its own sentence and its own branch there.
constexpr std::string_view earlier_version_kept_reason =
    "It still cites an earlier version of this memory that you chose to keep, so Tolvar can't tell whether this "
    "correction matters to it.";

// These exact strings are both what apply_change accepts and what it stores, so the match is
// case-sensitive and renaming one would orphan rows already written.
constexpr std::array<std::string_view, 4> decisions = {"approved", "declined", "deferred", "already_happened"};

// Everything except "deferred" counts as final, so a value added to the list above is final unless
// it is excluded here too.
bool is_final(std::string_view decision) { return decision != "deferred"; }

struct CorrectionRow {
    std::string memory_id;
    std::string prior_version_id;
};

Result<CorrectionRow> read_correction(db::Connection& conn, std::string_view correction_id) {
    auto stmt = TRY(conn.prepare("SELECT memory_id, prior_version_id FROM correction_event WHERE id = ?1"));
    TRY(stmt.bind_all(correction_id));
    if (!TRY(stmt.step())) return std::unexpected(CoreError(errors::UnknownCorrection{std::string(correction_id)}));
    return CorrectionRow{stmt.text(0), stmt.text(1)};
}

struct StoredDecision {
    std::string decision;
    bool not_related = false;
};

// No row is a success holding an empty optional, kept apart from a failed query, because callers
// treat "not decided yet" as a normal state.
Result<std::optional<StoredDecision>> stored_decision(db::Connection& conn, std::string_view correction_id,
                                                      std::string_view commitment_id) {
    auto stmt = TRY(conn.prepare("SELECT decision, not_related FROM consequence_item WHERE correction_id = ?1 AND commitment_id = ?2"));
    TRY(stmt.bind_all(correction_id, commitment_id));
    if (!TRY(stmt.step())) return std::optional<StoredDecision>{};
    return std::optional(StoredDecision{stmt.text(0), stmt.int64(1) != 0});
}

// Matches one exact version: a link to another version of the same memory is not found. The row's
// id is returned so the caller can retire that row alone.
Result<std::optional<std::string>> live_link(db::Connection& conn, std::string_view commitment_id,
                                             std::string_view version_id) {
    return TRY(conn.query_value<std::string>(
        "SELECT id FROM relies_on WHERE commitment_id = ?1 AND memory_version_id = ?2 AND status IN ('active', 'manual')",
        commitment_id, version_id));
}

}  // namespace

json::Value to_json(const ConsequenceReview& r) {
    json::Value items = json::Value::array();
    for (const auto& i : r.items) {
        json::Value item = json::Value::object();
        item["commitment_id"] = i.commitment_id;
        item["decision"] = json::or_null(i.decision);
        item["not_related"] = i.not_related;
        items.push_back(std::move(item));
    }
    json::Value unchecked = json::Value::array();
    for (const auto& u : r.couldnt_check) {
        json::Value item = json::Value::object();
        item["commitment_id"] = u.commitment_id;
        item["cause"] = u.cause;
        item["reason"] = u.reason;
        unchecked.push_back(std::move(item));
    }
    json::Value out = json::Value::object();
    out["correction_id"] = r.correction_id;
    out["memory_id"] = r.memory_id;
    out["prior_version_id"] = r.prior_version_id;
    out["resulting_version_id"] = r.resulting_version_id;
    out["items"] = std::move(items);
    out["couldnt_check"] = std::move(unchecked);
    return out;
}

Result<ConsequenceReview> consequence_review(db::Connection& conn, std::string_view correction_id) {
    auto correction = TRY(read_correction(conn, correction_id));
    // Found by its origin rather than through the memory's current version, so the review keeps
    // naming the version this correction made even after later ones.
    auto resulting = TRY(conn.query_value<std::string>(
        "SELECT id FROM memory_version WHERE origin_kind = 'user_correction' AND origin_ref = ?1", correction_id));
    // The correction row exists by now, so a missing version is reported as a storage error and
    // not as an unknown correction.
    if (!resulting) return std::unexpected(CoreError::storage("Query returned no rows"));
    ConsequenceReview review{std::string(correction_id), correction.memory_id, correction.prior_version_id, *resulting, {}, {}};
    std::vector<std::string> affected;
    TRY(conn.for_each("SELECT commitment_id FROM correction_affected_commitment WHERE correction_id = ?1 ORDER BY commitment_id",
                      [&](db::Statement& s) { affected.push_back(s.text(0)); }, correction_id));
    for (auto& id : affected) {
        auto stored = TRY(stored_decision(conn, correction_id, id));
        // The id is moved only after the lookup above has used it; in the other order the query
        // would run with a moved-from string.
        ConsequenceItemView item{std::move(id), std::nullopt, false};
        if (stored) {
            item.decision = stored->decision;
            item.not_related = stored->not_related;
        }
        review.items.push_back(std::move(item));
    }
    std::vector<std::pair<std::string, std::string>> unchecked;
    TRY(conn.for_each("SELECT commitment_id, cause FROM correction_unchecked_commitment WHERE correction_id = ?1 ORDER BY commitment_id",
                      [&](db::Statement& s) { unchecked.emplace_back(s.text(0), s.text(1)); }, correction_id));
    for (auto& [id, cause] : unchecked) {
        // One unknown cause fails the whole review, so an item is never shown with a reason that
        // does not fit it.
        if (cause != "earlier_version_kept")
            return std::unexpected(CoreError::storage("correction \"" + std::string(correction_id) +
                                                      "\" has an unrecognised couldn't-check cause \"" + cause + "\""));
        review.couldnt_check.push_back(CouldntCheckItem{std::move(id), std::move(cause), std::string(earlier_version_kept_reason)});
    }
    return review;
}

// Checks run from the shape of the change, through the correction and its affected set, to any
// stored decision and last the commitment's status. The stored decision comes before the status so
// that a retry still succeeds: approve an open commitment, close it, send the approval again, and
// the call returns success instead of CommitmentNotOpen.
Result<> apply_change(db::Connection& conn, std::string_view commitment_id, const json::Value& change,
                      std::string_view correction_id) {
    auto refuse = [&] { return std::unexpected(CoreError(errors::InvalidConsequenceDecision{json::dump(change)})); };
    if (!change.is_object()) return refuse();
    auto d = change.find("decision");
    if (d == change.end() || !d->is_string()) return refuse();
    const std::string decision = d->get<std::string>();
    if (std::find(decisions.begin(), decisions.end(), decision) == decisions.end()) return refuse();
    bool not_related = false;
    // Leaving the key out means false, but a key present with a non-boolean value, null included,
    // is refused.
    if (auto n = change.find("not_related"); n != change.end()) {
        if (!n->is_boolean()) return refuse();
        not_related = n->get<bool>();
    }

    auto correction = TRY(read_correction(conn, correction_id));
    if (!TRY(conn.query_value<std::int64_t>(
            "SELECT 1 FROM correction_affected_commitment WHERE correction_id = ?1 AND commitment_id = ?2 LIMIT 1",
            correction_id, commitment_id)))
        return std::unexpected(CoreError(
            errors::CommitmentNotAffectedByCorrection{std::string(commitment_id), std::string(correction_id)}));
    // A final decision stands: a later, different one succeeds and changes nothing.
    if (auto stored = TRY(stored_decision(conn, correction_id, commitment_id))) {
        // A repeated "deferred" also ends here, so it does not refresh decided_at. Only a stored
        // "deferred" followed by a final decision goes on.
        if (is_final(stored->decision) || decision == "deferred") return {};
    }
    auto status = TRY(status_of(conn, commitment_id));
    if (!status) return std::unexpected(CoreError(errors::UnknownCommitment{std::string(commitment_id)}));
    // Approving or declining needs an open commitment and "already_happened" needs one that is not
    // open; "deferred" passes with either status.
    if ((decision == "approved" || decision == "declined") && *status != "open")
        return std::unexpected(CoreError(errors::CommitmentNotOpen{std::string(commitment_id), *status}));
    if (decision == "already_happened" && *status == "open")
        return std::unexpected(CoreError(errors::CommitmentStillOpen{std::string(commitment_id)}));

    auto tx = TRY(db::Tx::immediate(conn));
    // Read once, so the retired link, its replacement, the decision and the audit entry carry the
    // same time.
    auto time = TRY(now(conn));
    if (decision == "approved") {
        // With no live link to the corrected wording there is nothing to move, yet the approval is
        // still recorded below.
        if (auto link = TRY(live_link(conn, commitment_id, correction.prior_version_id))) {
            TRY(conn.execute("UPDATE relies_on SET status = 'removed-by-person', retired_at = ?1 WHERE id = ?2", time, *link));
            // The new link goes to the memory's current version, which may be later than the one
            // this correction made: if v1 was corrected to v2 and the memory is now at v3, the
            // link moves from v1 to v3. The outer optional is empty when no active memory matches,
            // the inner one when it has no current version; either way the old link is retired
            // without a replacement.
            auto current = TRY(conn.query_value<std::optional<std::string>>(
                "SELECT current_version_id FROM memory WHERE id = ?1 AND status = 'active'", correction.memory_id));
            if (current && *current && !TRY(live_link(conn, commitment_id, **current))) {
                static const std::string insert =
                    "INSERT INTO relies_on (id, commitment_id, memory_version_id, status, created_at, retired_at) VALUES (" +
                    std::string(uuid_sql()) + ", ?1, ?2, 'manual', ?3, NULL)";
                TRY(conn.execute(insert, commitment_id, **current, time));
            }
        }
    } else if (decision == "declined") {
        // The status chosen here decides whether the warning stays: due_list flags 'superseded-by'
        // on an open commitment but does not select 'rejected-suggestion'.
        if (auto link = TRY(live_link(conn, commitment_id, correction.prior_version_id)))
            TRY(conn.execute("UPDATE relies_on SET status = ?1, retired_at = ?2 WHERE id = ?3",
                             not_related ? "rejected-suggestion" : "superseded-by", time, *link));
    }
    // The conflict branch serves a "deferred" row being replaced by a final decision.
    TRY(conn.execute("INSERT INTO consequence_item (correction_id, commitment_id, decision, not_related, decided_at) VALUES "
                     "(?1, ?2, ?3, ?4, ?5) ON CONFLICT (correction_id, commitment_id) DO UPDATE SET decision = "
                     "excluded.decision, not_related = excluded.not_related, decided_at = excluded.decided_at",
                     correction_id, commitment_id, decision, std::int64_t{not_related ? 1 : 0}, time));
    TRY(write_audit(conn, "apply_change", commitment_id, time));
    if (auto open = TRY(iops::find_open(conn, iops::OperationType::correction_review, correction_id))) {
        // Runs after the upsert so that it counts the decision just made. With three affected
        // commitments, one approved, one deferred and one without a row, the result is 2.
        auto undecided = TRY(conn.query_value<std::int64_t>(
            "SELECT count(*) FROM correction_affected_commitment a LEFT JOIN consequence_item i ON i.correction_id = "
            "a.correction_id AND i.commitment_id = a.commitment_id WHERE a.correction_id = ?1 AND (i.decision IS NULL "
            "OR i.decision = 'deferred')",
            correction_id));
        if (undecided.value_or(0) > 0) {
            if (open->last_completed_step != "reviewing") TRY(iops::update_step(conn, open->id, "reviewing"));
        } else {
            // Clearing inside the transaction ties the end of the review to the last final
            // decision, so neither is committed without the other.
            TRY(iops::clear(conn, open->id));
        }
    }
    TRY(tx.commit());
    // Stopping here loses the reply but not the decision; a retry finds the stored row and returns
    // success.
    failure_injection::kill_at("ledger::apply_change::after_commit");
    return {};
}

}  // namespace tolvar::ledger
