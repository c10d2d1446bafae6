#include "memory/refusals.h"

#include "db/sql_ids.h"
#include "db/tx.h"
#include "text.h"
#include "utf8.h"

namespace tolvar::memory {

Result<> write_rejection_record(db::Connection& conn, std::optional<std::string_view> document_id,
                                const tier1::Finding& hit) {
    static const std::string sql = "INSERT INTO rejection_record (id, source_document_id, detector, reject_class, occurred_at) VALUES (" +
                                   std::string(db::uuid_v4_sql) + ", ?1, ?2, ?3, " + std::string(db::now_sql) + ")";
    TRY(conn.execute(sql, document_id, hit.detector, json_name(hit.kind)));
    return {};
}

Result<> refuse_tier1(db::Connection& conn, std::optional<std::string_view> document_id, std::string_view text) {
    auto hit = tier1::scan(text);
    if (!hit) return {};
    TRY(write_rejection_record(conn, document_id, *hit));
    return std::unexpected(CoreError(errors::Tier1Rejected{hit->kind}));
}

Result<> record_refusal(db::Connection& conn, const tier1::Finding& hit, std::string_view request_id,
                        std::string_view operation) {
    auto tx = TRY(db::Tx::immediate(conn));
    TRY(write_rejection_record(conn, std::nullopt, hit));
    static const std::string sql =
        "INSERT INTO request_outcome (request_id, operation, outcome, result_id, reject_class, created_at) "
        "VALUES (?1, ?2, 'tier1_rejected', NULL, ?3, " + std::string(db::now_sql) + ")";
    TRY(conn.execute(sql, request_id, operation, json_name(hit.kind)));
    return tx.commit();
}

bool is_uncertain_reply(std::string_view text) {
    auto trimmed = utf8::trim(text);
    if (!trimmed.empty() && (trimmed.back() == '.' || trimmed.back() == '!' || trimmed.back() == '?')) {
        trimmed.remove_suffix(1);
        trimmed = utf8::trim(trimmed);
    }
    auto lowered = text::lower(trimmed);
    return lowered == "nothing" || lowered == "nothing is known yet" || lowered == "not sure";
}

}  // namespace tolvar::memory
