// Commitment notes and history: the note list kept in the commitment's
// `note` column, the appends of the person, the assistant and an undo, and
// the listing of the change history.
//
// One rule: the list only grows. It is written whole at every append, as
// compact JSON with sorted keys; an undo appends a marker, which names the
// note it undoes by its stamp and author, and removes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_error.h"
#include "db/sqlite.h"
#include "json.h"

namespace tolvar::ledger {

struct HistoryEntry {
    std::string field;
    std::optional<std::string> old_value;
    std::optional<std::string> new_value;
    std::string changed_by;
    std::string changed_at;
};
json::Value to_json(const HistoryEntry& entry);

Result<> add_note(db::Connection& conn, std::string_view commitment_id, std::string text, std::string request_id);
Result<> add_assistant_note(db::Connection& conn, std::string_view commitment_id, std::string text,
                            std::string request_id);
Result<> undo_note(db::Connection& conn, std::string_view commitment_id, std::int64_t entry_index,
                   std::string request_id);
// Oldest first; an id with no row, or one being forgotten, lists nothing.
Result<std::vector<HistoryEntry>> commitment_history(db::Connection& conn, std::string_view commitment_id);
Result<std::optional<std::string>> note_text(db::Connection& conn, std::string_view commitment_id);

// The index of the latest assistant note still in force, if any. Markers
// name their note by {"added_at", "by"}; an older marker's index is read too.
std::optional<std::int64_t> undo_target(const json::Value& list);

}  // namespace tolvar::ledger
