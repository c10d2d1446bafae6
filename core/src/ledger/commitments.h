// The commitment ledger's writes: record (with links and a repeat rule),
// edit, the status changes with a repeating commitment's next occurrence,
// and the direction of a promise.
//
// One rule: checks of the input and of the stored state run before
// "BEGIN IMMEDIATE"; after it, any failure rolls the whole write back.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_error.h"
#include "db/sqlite.h"
#include "json.h"
#include "ledger/shared.h"

namespace tolvar::ledger {

enum class StatusTarget : std::uint8_t { done, cancelled };

// The new commitment's id, or on a replayed request the stored one.
Result<std::string> record_with_repeat(db::Connection& conn, std::string what, std::string to_whom,
                                       std::string due_date, std::vector<std::string> linked_version_ids,
                                       std::string request_id, std::optional<std::string> repeat);
// Applies the members "what", "to_whom" and "due_date" of an object.
Result<> edit(db::Connection& conn, std::string_view commitment_id, const json::Value& fields);
// With done and an as-of date, a repeating commitment gets its next
// occurrence in the same transaction.
Result<> set_status(db::Connection& conn, std::string_view commitment_id, StatusTarget target,
                    std::string_view audit_action, std::optional<std::string> as_of);
// Done as of the local calendar date.
Result<> mark_done(db::Connection& conn, std::string_view commitment_id);
Result<> set_direction(db::Connection& conn, std::string_view commitment_id, CommitmentDirection direction);

}  // namespace tolvar::ledger
