// The personal-ledger commands: record, edit, close and turn commitments,
// their notes, links, the due list and due notices, a correction's review
// and decisions, the change history; and the calendar commands, which answer
// that no calendar is available.
//
// One rule: each body decodes every argument first, passes the write gate
// where the command has one, then makes one ledger call under the store lock.
#pragma once

#include "ipc/host.h"

namespace tolvar::commands::ledger {

void register_ledger_commands(ipc::BodyRegistry& registry);
void register_calendar_commands(ipc::BodyRegistry& registry);

}  // namespace tolvar::commands::ledger
