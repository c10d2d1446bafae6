#include "startup/interrupted_operations.h"

#include <fmt/format.h>

#include "db/sql_ids.h"
#include "utf8.h"

namespace tolvar::startup::interrupted_operations {

namespace {

constexpr std::string_view now_sql = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')";

const std::string& select_sql() {
    static const std::string sql =
        "SELECT id, operation_type, entity_id, last_completed_step, started_at, updated_at, "
        "(SELECT d.origin FROM source_document d WHERE d.id = o.entity_id AND o.operation_type = 'extraction_run') "
        "FROM interrupted_operation o";
    return sql;
}

db::SqliteError conversion_failure(std::string text) { return db::SqliteError{SQLITE_MISMATCH, std::move(text)}; }

db::SqlResult<std::string> text_column(const db::Statement& row, int column) {
    if (sqlite3_column_type(row.handle(), column) != SQLITE_TEXT)
        return std::unexpected(conversion_failure(fmt::format("column {} does not hold text", column)));
    return row.text(column);
}

db::SqlResult<OperationType> type_of(std::string_view word) {
    for (auto type : {OperationType::correction_review, OperationType::extraction_run, OperationType::forget,
                      OperationType::export_})
        if (name(type) == word) return type;
    return std::unexpected(conversion_failure("unrecognised operation_type " + utf8::debug_quoted(utf8::lossy(word))));
}

db::SqlResult<InterruptedOperation> read_row(const db::Statement& row) {
    InterruptedOperation op;
    auto get = [&](int column, std::string& into) -> db::SqlResult<> {
        auto v = text_column(row, column);
        if (!v) return std::unexpected(v.error());
        into = std::move(*v);
        return {};
    };
    if (auto r = get(0, op.id); !r) return std::unexpected(r.error());
    std::string word;
    if (auto r = get(1, word); !r) return std::unexpected(r.error());
    auto type = type_of(word);
    if (!type) return std::unexpected(type.error());
    op.operation_type = *type;
    if (auto r = get(2, op.entity_id); !r) return std::unexpected(r.error());
    if (auto r = get(3, op.last_completed_step); !r) return std::unexpected(r.error());
    if (auto r = get(4, op.started_at); !r) return std::unexpected(r.error());
    if (auto r = get(5, op.updated_at); !r) return std::unexpected(r.error());
    if (!row.is_null(6)) {
        auto v = text_column(row, 6);
        if (!v) return std::unexpected(v.error());
        op.entity_name = std::move(*v);
    }
    return op;
}

db::SqlResult<std::vector<InterruptedOperation>> read_all(db::Connection& conn, const std::string& sql,
                                                          auto&&... args) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind_all(args...); !b) return std::unexpected(b.error());
    std::vector<InterruptedOperation> rows;
    while (true) {
        auto more = stmt->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) return rows;
        auto op = read_row(*stmt);
        if (!op) return std::unexpected(op.error());
        rows.push_back(std::move(*op));
    }
}

}  // namespace

std::string_view name(OperationType type) {
    switch (type) {
        case OperationType::correction_review: return "correction_review";
        case OperationType::extraction_run: return "extraction_run";
        case OperationType::forget: return "forget";
        case OperationType::export_: return "export";
    }
    return "export";
}

json::Value to_json(const InterruptedOperation& op) {
    json::Value v = json::Value::object();
    v["id"] = op.id;
    v["operation_type"] = name(op.operation_type);
    v["entity_id"] = op.entity_id;
    v["last_completed_step"] = op.last_completed_step;
    v["started_at"] = op.started_at;
    v["updated_at"] = op.updated_at;
    v["entity_name"] = op.entity_name ? json::Value(*op.entity_name) : json::Value(nullptr);
    return v;
}

db::SqlResult<std::string> start(db::Connection& conn, OperationType type, std::string_view entity_id,
                                 std::string_view first_step) {
    static const std::string sql = fmt::format(
        "INSERT INTO interrupted_operation (id, operation_type, entity_id, last_completed_step, started_at, updated_at) "
        "VALUES ({}, ?1, ?2, ?3, {}, {}) RETURNING id",
        db::uuid_v4_sql, now_sql, now_sql);
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind_all(name(type), entity_id, first_step); !b) return std::unexpected(b.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    std::string id = stmt->text(0);
    // Step to the end so the insert is complete before the statement goes.
    while (true) {
        auto more = stmt->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
    }
    return id;
}

db::SqlResult<int> update_step(db::Connection& conn, std::string_view id, std::string_view step) {
    return conn.execute(
        "UPDATE interrupted_operation SET last_completed_step = ?1, "
        "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE id = ?2",
        step, id);
}

db::SqlResult<int> clear(db::Connection& conn, std::string_view id) {
    return conn.execute("DELETE FROM interrupted_operation WHERE id = ?1", id);
}

db::SqlResult<std::optional<InterruptedOperation>> find_open(db::Connection& conn, OperationType type,
                                                             std::string_view entity_id) {
    static const std::string sql = select_sql() + " WHERE o.operation_type = ?1 AND o.entity_id = ?2";
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind_all(name(type), entity_id); !b) return std::unexpected(b.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<InterruptedOperation>{};
    auto op = read_row(*stmt);
    if (!op) return std::unexpected(op.error());
    return std::optional(std::move(*op));
}

db::SqlResult<std::vector<InterruptedOperation>> list_open(db::Connection& conn) {
    static const std::string sql = select_sql() + " ORDER BY o.started_at ASC";
    return read_all(conn, sql);
}

}  // namespace tolvar::startup::interrupted_operations
