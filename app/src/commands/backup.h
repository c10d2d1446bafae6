// The everything export and its restore: "backup_export" and "backup_import"
// on the blocking pool under the store's lock, reporting progress on their
// channel, and "backup_export_cancel", answered at once while an export runs.
#pragma once

#include "ipc/host.h"

namespace tolvar::commands::backup {

void register_backup_commands(ipc::BodyRegistry& registry);

}  // namespace tolvar::commands::backup
