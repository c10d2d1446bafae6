// startup::interrupted_operations: the journal of long operations in flight.
// An operation writes its row when it starts, updates it after each durable
// step and deletes it at its confirmed end, so a row found at start-up is an
// operation that was cut short. Rule: database failures are returned as they
// are; nothing here retries or interprets the step words.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "json.h"

namespace tolvar::startup::interrupted_operations {

enum class OperationType { correction_review, extraction_run, forget, export_ };

std::string_view name(OperationType type);  // the stored and JSON word ("export" for export_)

struct InterruptedOperation {
    std::string id;
    OperationType operation_type{};
    std::string entity_id;
    std::string last_completed_step;
    std::string started_at;
    std::string updated_at;
    std::optional<std::string> entity_name;  // extraction_run only: the source document's origin
};

json::Value to_json(const InterruptedOperation& operation);

// Inserts a row and answers its new id.
db::SqlResult<std::string> start(db::Connection& conn, OperationType type, std::string_view entity_id,
                                 std::string_view first_step);
// Answers the number of rows changed (0 for an unknown id).
db::SqlResult<int> update_step(db::Connection& conn, std::string_view id, std::string_view step);
// Answers the number of rows deleted.
db::SqlResult<int> clear(db::Connection& conn, std::string_view id);
// The row of that type for that entity, if any (the first one SQLite yields).
db::SqlResult<std::optional<InterruptedOperation>> find_open(db::Connection& conn, OperationType type,
                                                             std::string_view entity_id);
// Every row, oldest started_at first; one unreadable row fails the list.
db::SqlResult<std::vector<InterruptedOperation>> list_open(db::Connection& conn);

}  // namespace tolvar::startup::interrupted_operations
