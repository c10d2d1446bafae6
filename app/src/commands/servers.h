// The chat-server commands: add, list, test, switch, re-token and remove a
// server the person runs, and the one-time notice of the settings upgrade.
#pragma once

#include "ipc/host.h"

namespace tolvar::commands::servers {

void register_server_commands(ipc::BodyRegistry& registry);

}  // namespace tolvar::commands::servers
