// The memory export commands: the folder export, its stop request, and the
// check the page makes before it writes a file into a folder (whether a
// file-sync service syncs that folder).
#pragma once

#include "ipc/host.h"

namespace tolvar::commands::memory_export {

void register_memory_export_commands(ipc::BodyRegistry& registry);

}  // namespace tolvar::commands::memory_export
