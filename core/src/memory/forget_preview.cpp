#include "memory/forget_preview.h"

namespace tolvar::memory {

namespace {

std::string placeholders(std::size_t n, std::string_view one) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += ", ";
        out += one;
    }
    return out;
}

Result<std::uint32_t> count_bound(db::Connection& conn, const std::string& sql, const std::vector<std::string>& ids) {
    auto stmt = TRY(conn.prepare(sql));
    for (std::size_t i = 0; i < ids.size(); ++i) TRY(stmt.bind(static_cast<int>(i + 1), ids[i]));
    const bool row = TRY(stmt.step());
    const std::int64_t n = row ? stmt.int64(0) : 0;
    return n < 0 ? 0u : static_cast<std::uint32_t>(std::min<std::int64_t>(n, UINT32_MAX));
}

}  // namespace

Result<std::uint32_t> count_answers_citing(db::Connection& conn, const std::vector<std::string>& memory_ids) {
    if (memory_ids.empty()) return 0u;
    // json_valid first and json_extract only on objects: one malformed list
    // would otherwise fail the statement and with it the whole preview.
    return count_bound(conn,
                       "SELECT count(*) FROM message m JOIN thread t ON t.id = m.thread_id WHERE m.role = 'assistant' AND "
                       "t.private = 0 AND json_valid(m.memory_refs_json) AND EXISTS ( SELECT 1 FROM "
                       "json_each(m.memory_refs_json) j WHERE j.type = 'object' AND json_extract(j.value, '$.memoryId') IN "
                       "(VALUES " + placeholders(memory_ids.size(), "(?)") +
                           ") AND (coalesce(json_extract(j.value, '$.profile'), 0) = 0 OR "
                           "coalesce(json_extract(j.value, '$.matched'), 0) = 1))",
                       memory_ids);
}

Result<std::uint32_t> count_search_vectors(db::Connection& conn, const std::vector<std::string>& memory_ids) {
    if (memory_ids.empty()) return 0u;
    return count_bound(conn,
                       "SELECT count(*) FROM memory_vector WHERE memory_id IN (" +
                           placeholders(memory_ids.size(), "?") + ")",
                       memory_ids);
}

}  // namespace tolvar::memory
