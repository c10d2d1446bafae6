// Which kind's rules a synced table's records pass: the tables the kinds
// keep beside themselves, found by the table's name.
#pragma once

#include <string_view>

#include "records/checks.h"

namespace tolvar::sync {

// None for a name no kind keeps rules for.
const records::Table* record_rules(std::string_view table);

}  // namespace tolvar::sync
