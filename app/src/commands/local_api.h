// The local API commands: list, make and revoke local keys, and the
// server's status.
#pragma once

#include "ipc/host.h"

namespace tolvar::commands::local_api {

void register_local_api_commands(ipc::BodyRegistry& registry);

}  // namespace tolvar::commands::local_api
