// The assistant commands: list, save (create or change) and delete the
// person's assistants, as the page's AssistantView, and preview the system
// prompt a chat with a draft opens with.
#pragma once

#include "ipc/host.h"

namespace tolvar::commands::assistants {

void register_assistant_commands(ipc::BodyRegistry& registry);

}  // namespace tolvar::commands::assistants
