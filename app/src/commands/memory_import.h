// The chat-export import commands: the export copied in chunks, the run
// that reads it into a transcript and candidates, its progress and its stop.
#pragma once

#include "ipc/host.h"

namespace tolvar::commands::memory_import {

void register_memory_import_commands(ipc::BodyRegistry& registry);

}  // namespace tolvar::commands::memory_import
