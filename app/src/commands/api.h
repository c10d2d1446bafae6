// The API-import commands: list the imported APIs, import one from an
// OpenAPI file the person picked, delete one.
#pragma once

#include "ipc/host.h"

namespace tolvar::commands::api {

void register_api_commands(ipc::BodyRegistry& registry);

}  // namespace tolvar::commands::api
