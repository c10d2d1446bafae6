// The due list (every open commitment in due-date order, with warnings about
// the memories it relies on) and the due notices (what falls due on a day
// and has not been announced yet).
//
// One rule: a commitment a Forget is working on is left out, never waited
// for; the notices remember only the keys of the latest day.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core_error.h"
#include "db/sqlite.h"
#include "json.h"
#include "ledger/shared.h"

namespace tolvar::ledger {

enum class RelianceFlag : std::uint8_t { superseded_by, target_deleted };
std::string_view name(RelianceFlag flag);

struct DueListEntry {
    Commitment commitment;
    std::vector<RelianceFlag> flags;
};
json::Value to_json(DueListEntry entry);
json::Value to_json(std::vector<DueListEntry> entries);
// The same list written straight into text, without the tree: a ledger of
// thousands answers in megabytes.
json::Text to_json_text(const std::vector<DueListEntry>& entries);

Result<std::vector<DueListEntry>> due_list(db::Connection& conn, std::string_view as_of_date);

namespace due_notices {

struct DueNotice {
    std::string commitment_id;
    std::string what;
    std::string to_whom;
    std::string due_date;
};
// {"commitmentId", "what", "toWhom", "dueDate"}
json::Value to_json(const DueNotice& notice);

Result<std::vector<DueNotice>> due_notices(db::Connection& conn, std::string_view as_of_date);

}  // namespace due_notices

}  // namespace tolvar::ledger
