// The grounded ask and the memory model's question commands, outside any chat.
#pragma once

#include "ipc/host.h"

namespace tolvar::commands::ask {

void register_ask_commands(ipc::BodyRegistry& registry);

}  // namespace tolvar::commands::ask
