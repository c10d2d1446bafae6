// The tool-server commands: list, add, remove, check and switch the MCP
// servers the person added. All but the list need the launch flag mcp_oauth.
#pragma once

#include "ipc/host.h"

namespace tolvar::commands::mcp {

void register_mcp_commands(ipc::BodyRegistry& registry);

}  // namespace tolvar::commands::mcp
