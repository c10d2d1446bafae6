/*
 * Stores each question as a hash with two flags, abstained and marked_wrong, and lets its answer
 * be marked wrong later. record_ask returns the id that mark_wrong takes, and latest_ask finds the
 * newest row for a caller that kept no id. Both writers put their rows and the matching audit
 * event in one transaction, so that neither is committed without the other.
 */
#include "feedback/ask.h"

#include <fmt/format.h>

#include "db/sql_ids.h"
#include "memory/records.h"

namespace tolvar::feedback {

Result<std::string> record_ask(db::Connection& conn, std::string_view question, bool abstained) {
    auto tx = TRY(db::Transaction::begin(conn));
    static const std::string row = fmt::format(
        "INSERT INTO feedback_ask (id, asked_at, question_hash, abstained, marked_wrong) VALUES ({}, {}, ?1, ?2, 0) "
        "RETURNING id",
        db::uuid_v4_sql, db::now_sql);
    // The same question text gives the same hash, which is how count_failed_recall in draft.cpp
    // recognises a question asked again. The id is made by SQL and comes back through RETURNING.
    auto id = TRY(conn.query_value<std::string>(row, memory::sha256_hex(question), abstained ? 1 : 0));
    if (!id) return std::unexpected(CoreError::storage("no id was made for the question"));
    if (abstained) TRY(memory::write_audit_event(conn, "abstain", "ask", *id));
    TRY(tx.commit());
    return *id;
}

Result<std::optional<LatestAsk>> latest_ask(db::Connection& conn) {
    auto stmt = conn.prepare(
        "SELECT id, abstained, marked_wrong FROM feedback_ask ORDER BY asked_at DESC, rowid DESC LIMIT 1");
    if (!stmt) return std::unexpected(CoreError(stmt.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(CoreError(row.error()));
    // An empty table gives an empty optional, not an error.
    if (!*row) return std::optional<LatestAsk>();
    return LatestAsk{stmt->text(0), stmt->int64(1) != 0, stmt->int64(2) != 0};
}

Result<> mark_wrong(db::Connection& conn, std::string_view ask_id) {
    auto tx = db::Transaction::begin(conn);
    if (!tx) return std::unexpected(CoreError(tx.error()));
    auto known = conn.query_value<std::int64_t>("SELECT 1 FROM feedback_ask WHERE id = ?1", ask_id);
    if (!known) return std::unexpected(CoreError(known.error()));
    // Refused before an outcome row is written for an id that no question has.
    if (!*known) return std::unexpected(CoreError::storage("no question with that id"));
    // The outcome row's key is what makes a second mark a no-op.
    static const std::string outcome = fmt::format(
        "INSERT OR IGNORE INTO request_outcome (request_id, operation, outcome, result_id, reject_class, created_at) "
        "VALUES (?1, 'mark_wrong', 'success', ?1, NULL, {})",
        db::now_sql);
    auto added = conn.execute(outcome, ask_id);
    if (!added) return std::unexpected(CoreError(added.error()));
    // Zero rows added means this question was marked before. Nothing has been written then, so the
    // update, the audit row and the commit are all skipped.
    if (*added == 0) return {};
    if (auto done = conn.execute("UPDATE feedback_ask SET marked_wrong = 1 WHERE id = ?1", ask_id); !done)
        return std::unexpected(CoreError(done.error()));
    static const std::string audit = fmt::format(
        "INSERT INTO audit_event (id, actor, action, entity_type, entity_id, occurred_at) VALUES ({}, 'user', "
        "'mark_wrong', 'ask', ?1, {})",
        db::uuid_v4_sql, db::now_sql);
    if (auto done = conn.execute(audit, ask_id); !done) return std::unexpected(CoreError(done.error()));
    if (auto committed = tx->commit(); !committed) return std::unexpected(CoreError(committed.error()));
    return {};
}

}  // namespace tolvar::feedback
