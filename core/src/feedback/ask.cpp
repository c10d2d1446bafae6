#include "feedback/ask.h"

#include <fmt/format.h>

#include "db/sql_ids.h"
#include "memory/records.h"

namespace tolvar::feedback {

Result<> record_ask(db::Connection& conn, std::string_view question, bool abstained) {
    auto tx = db::Transaction::begin(conn);
    if (!tx) return std::unexpected(CoreError(tx.error()));
    static const std::string new_id = fmt::format("SELECT {}", db::uuid_v4_sql);
    auto id = conn.query_value<std::string>(new_id);
    if (!id) return std::unexpected(CoreError(id.error()));
    if (!*id) return std::unexpected(CoreError::storage("no id was made for the question"));
    static const std::string row = fmt::format(
        "INSERT INTO feedback_ask (id, asked_at, question_hash, abstained, marked_wrong) VALUES (?1, {}, ?2, ?3, 0)",
        db::now_sql);
    if (auto done = conn.execute(row, **id, memory::sha256_hex(question), abstained ? 1 : 0); !done)
        return std::unexpected(CoreError(done.error()));
    static const std::string audit = fmt::format(
        "INSERT INTO audit_event (id, actor, action, entity_type, entity_id, occurred_at) VALUES ({}, 'user', ?1, "
        "'feedback_ask', ?2, {})",
        db::uuid_v4_sql, db::now_sql);
    if (auto done = conn.execute(audit, abstained ? "abstain" : "ask", **id); !done)
        return std::unexpected(CoreError(done.error()));
    if (auto committed = tx->commit(); !committed) return std::unexpected(CoreError(committed.error()));
    return {};
}

}  // namespace tolvar::feedback
