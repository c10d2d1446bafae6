/*
 * Carries a suggested commitment from a chat message to a decision. propose stores it as pending,
 * the two pending queries list it, and approve or dismiss settles it. Both decisions change the
 * row only where its state is still 'pending', so a settled suggestion never moves to the other
 * state here. approve also creates the commitment and its audit row in the same transaction, while
 * dismiss needs a single UPDATE. Repeating the same decision succeeds; asking for the opposite one
 * is refused.
 */
#include "ledger/suggestions.h"

#include "db/tx.h"
#include "ledger/rules.h"
#include "ledger/shared.h"
#include "privacy/tier1.h"

namespace tolvar::commitment_suggestions {
namespace {

// The one error kind for a decision that cannot be made: an unknown suggestion, or one already
// settled the other way.
CoreError suggestion_refusal(std::string reason) { return CoreError(errors::InvalidChatOperation{std::move(reason)}); }

// The statement must select six text columns in the order of the view's fields, since they are
// read by position, and take one parameter, the id. No matching row gives an empty list.
Result<std::vector<CommitmentSuggestionView>> suggestion_views(db::Connection& conn, std::string_view sql, std::string_view id) {
    std::vector<CommitmentSuggestionView> out;
    TRY(conn.for_each(
        sql,
        [&](db::Statement& row) {
            out.push_back({row.text(0), row.text(1), row.text(2), row.text(3), row.text(4), row.text(5)});
        },
        id));
    return out;
}

// The commitment id is empty while a suggestion is pending and after a dismissal; approve fills it
// in.
struct SuggestionState {
    std::string state;
    std::optional<std::string> commitment_id;
};

// An unknown id gives an empty optional, which earlier_decision turns into the refusal.
Result<std::optional<SuggestionState>> suggestion_state(db::Connection& conn, std::string_view suggestion_id) {
    auto stmt = TRY(conn.prepare("SELECT state, commitment_id FROM commitment_suggestion WHERE id = ?1"));
    TRY(stmt.bind_all(suggestion_id));
    if (!TRY(stmt.step())) return std::optional<SuggestionState>{};
    return std::optional<SuggestionState>(SuggestionState{stmt.text(0), stmt.optional_text(1)});
}

// The id an earlier approval answers; nothing while the suggestion is
// still pending.
Result<std::optional<std::string>> earlier_decision(const std::optional<SuggestionState>& row, std::string_view suggestion_id) {
    if (!row) return std::unexpected(suggestion_refusal("no such suggestion"));
    if (row->state == "pending") return std::optional<std::string>{};
    if (row->state != "approved") return std::unexpected(suggestion_refusal("this suggestion was dismissed"));
    // approve sets the state and the commitment id in one UPDATE, so an approved row without an id
    // is reported as a storage error and not as a refusal of the request.
    if (!row->commitment_id)
        return std::unexpected(
            CoreError::storage("approved suggestion " + std::string(suggestion_id) + " has no commitment id"));
    return row->commitment_id;
}

}  // namespace

json::Value to_json(const CommitmentSuggestionView& view) {
    json::Value out = json::Value::object();
    out["suggestionId"] = view.suggestion_id;
    out["userMessageId"] = view.user_message_id;
    out["sentence"] = view.sentence;
    out["what"] = view.what;
    out["toWhom"] = view.to_whom;
    out["dueDate"] = view.due_date;
    return out;
}

json::Value to_json(const std::vector<CommitmentSuggestionView>& views) {
    json::Value out = json::Value::array();
    for (const auto& view : views) out.push_back(to_json(view));
    return out;
}

// A dropped proposal still returns success, so the caller cannot tell it from a stored one; the
// errors returned here come from the clock query and the insert.
Result<> propose(db::Connection& conn, std::string_view message_id, std::int32_t ordinal, std::string_view sentence,
                 const ProposedCommitment& proposal) {
    // One hit in any of the three texts drops the whole proposal. Unlike in approve, no refusal is
    // recorded.
    for (std::string_view text : {sentence, std::string_view(proposal.what), std::string_view(proposal.to_whom)})
        if (tier1::scan(text)) return {};
    // A proposal no stored suggestion could hold is not offered.
    if (!ledger::check_columns(ledger::commitment_suggestion_rules,
                               {{"sentence", sentence}, {"what", proposal.what}, {"to_whom", proposal.to_whom}}))
        return {};
    auto time = TRY(ledger::now(conn));
    // If the same message is read twice, the second proposal at ordinal 0 adds nothing: the first
    // row keeps its text and its state. A suggestion that was dismissed therefore does not come
    // back as pending.
    static const std::string insert =
        "INSERT INTO commitment_suggestion (id, message_id, ordinal, sentence, what, to_whom, due_date, state, "
        "commitment_id, created_at, decided_at) VALUES (" + std::string(ledger::uuid_sql()) +
        ", ?1, ?2, ?3, ?4, ?5, ?6, 'pending', NULL, ?7, NULL) ON CONFLICT (message_id, ordinal) DO NOTHING";
    TRY(conn.execute(insert, message_id, ordinal, sentence, proposal.what, proposal.to_whom, proposal.due_date, time));
    return {};
}

Result<std::vector<CommitmentSuggestionView>> pending_for_message(db::Connection& conn, std::string_view message_id) {
    return suggestion_views(conn,
                    "SELECT id, message_id, sentence, what, to_whom, due_date FROM commitment_suggestion "
                    "WHERE message_id = ?1 AND state = 'pending' ORDER BY ordinal",
                    message_id);
}

// Suggestions hold only a message id, so the join finds the thread.
Result<std::vector<CommitmentSuggestionView>> pending_for_thread(db::Connection& conn, std::string_view thread_id) {
    return suggestion_views(conn,
                    "SELECT s.id, s.message_id, s.sentence, s.what, s.to_whom, s.due_date FROM commitment_suggestion s "
                    "JOIN message m ON m.id = s.message_id WHERE m.thread_id = ?1 AND s.state = 'pending' "
                    "ORDER BY m.n, s.ordinal",
                    thread_id);
}

// Works in two phases: the checks run without a transaction, then the writes run inside one. The
// texts are the caller's own and may differ from the ones proposed; these are what the commitment
// stores.
Result<std::string> approve(db::Connection& conn, std::string_view suggestion_id, std::string_view what,
                            std::string_view to_whom, std::string_view due_date) {
    // Asked before the arguments are checked, so a repeated approval gets its first id back even
    // if the fields now sent are blank or different.
    if (auto earlier = TRY(earlier_decision(TRY(suggestion_state(conn, suggestion_id)), suggestion_id))) return *earlier;
    // Blank fields are caught first so that the error names the missing field; a blank date would
    // otherwise be reported as an invalid one.
    if (ledger::is_blank(what)) return std::unexpected(CoreError(errors::MissingCommitmentField{"what"}));
    if (ledger::is_blank(to_whom)) return std::unexpected(CoreError(errors::MissingCommitmentField{"to_whom"}));
    if (ledger::is_blank(due_date)) return std::unexpected(CoreError(errors::MissingCommitmentField{"due_date"}));
    TRY(ledger::check_due_date(due_date));
    TRY(ledger::check_columns(ledger::commitment_rules, {{"what", what}, {"to_whom", to_whom}}));
    for (std::string_view text : {what, to_whom})
        if (auto hit = tier1::scan(text)) {
            // Commits in a transaction of its own, so it has to come before the Tx below is
            // opened. If the record itself cannot be written, that error is returned in place of
            // the rejection.
            TRY(ledger::record_refusal(conn, *hit, std::nullopt));
            return std::unexpected(CoreError(errors::Tier1Rejected{hit->kind}));
        }

    // Any failure from here on, the COMMIT's included, rolls the whole
    // transaction back as the Tx goes: a commitment is never kept without
    // its suggestion marked approved, and the connection is left clean.
    auto tx = TRY(db::Tx::immediate(conn));
    auto time = TRY(ledger::now(conn));
    // Asked again now that the write lock is held: another connection may have settled the
    // suggestion since the first look. Without this, two approvals at once could both go on to
    // insert a commitment. Nothing has been written yet, so returning here leaves no trace.
    if (auto earlier = TRY(earlier_decision(TRY(suggestion_state(conn, suggestion_id)), suggestion_id))) return *earlier;
    static const std::string insert =
        "INSERT INTO commitment (id, what, to_whom, due_date, status, origin, recorded_at, note) VALUES (" +
        std::string(ledger::uuid_sql()) + ", ?1, ?2, ?3, 'open', ?4, ?5, NULL) RETURNING id";
    // RETURNING hands back the id that SQLite made within the insert; the audit row and the
    // suggestion both need it.
    auto id = TRY(conn.query_value<std::string>(insert, what, to_whom, due_date, std::string_view("chat_suggestion"), time));
    if (!id) return std::unexpected(CoreError::storage("the new commitment returned no id"));
    TRY(ledger::write_audit(conn, "record", *id, time));
    // Clears the suggested texts in the same statement that settles the row, so there is no moment
    // when it is approved and still holds them.
    auto changed = TRY(conn.execute(
        "UPDATE commitment_suggestion SET state = 'approved', commitment_id = ?2, sentence = NULL, what = NULL, "
        "to_whom = NULL, due_date = NULL, decided_at = ?3 WHERE id = ?1 AND state = 'pending'",
        suggestion_id, *id, time));
    // Any count but one means the pending row was not there to settle. Leaving before the commit
    // takes the new commitment and its audit row back as well.
    if (changed != 1)
        return std::unexpected(
            CoreError::storage("suggestion " + std::string(suggestion_id) + " was decided while being approved"));
    TRY(tx.commit());
    return *id;
}

// Updates first and asks questions only if no row changed. The state test sits inside the UPDATE,
// so no separate look can go stale before the write.
Result<> dismiss(db::Connection& conn, std::string_view suggestion_id) {
    auto time = TRY(ledger::now(conn));
    auto changed = TRY(conn.execute(
        "UPDATE commitment_suggestion SET state = 'dismissed', sentence = NULL, what = NULL, to_whom = NULL, "
        "due_date = NULL, decided_at = ?2 WHERE id = ?1 AND state = 'pending'",
        suggestion_id, time));
    if (changed == 1) return {};
    // Reached only when nothing was pending. The state tells a repeated dismissal, which succeeds,
    // from an approved suggestion; with no row the optional is empty, equals neither text, and
    // falls through to the last refusal.
    auto state = TRY(conn.query_value<std::string>("SELECT state FROM commitment_suggestion WHERE id = ?1", suggestion_id));
    if (state == "dismissed") return {};
    if (state == "approved") return std::unexpected(suggestion_refusal("this suggestion was already approved"));
    return std::unexpected(suggestion_refusal("no such suggestion"));
}

}  // namespace tolvar::commitment_suggestions
