// The page's side of tool calls: the registered tools, the person's answer
// to a waiting call, the action log (read, cleared) and the time zone the
// clock tool tells.
#pragma once

#include "ipc/host.h"

namespace tolvar::commands::tools_commands {

void register_tool_commands(ipc::BodyRegistry& registry);

}  // namespace tolvar::commands::tools_commands
