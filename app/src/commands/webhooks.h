// The webhook commands: list with the maximum, the sample payload of an
// event, add (with its consent question) and remove.
#pragma once

#include "ipc/host.h"

namespace tolvar::commands::webhooks {

void register_webhook_commands(ipc::BodyRegistry& registry);

}  // namespace tolvar::commands::webhooks
