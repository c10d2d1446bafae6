// The memory-search model commands: the settings card's status and the
// removal of the model with its vectors. Downloading it is "downloads_start".
//
// One rule: each runs its service call as exactly one blocking task; a task
// that ends without an answer is "the operation ended unexpectedly".
#pragma once

#include "ipc/host.h"

namespace tolvar::commands::memory_search {

void register_memory_search_commands(ipc::BodyRegistry& registry);

}  // namespace tolvar::commands::memory_search
