// The chat compare commands: one message sent to two models, each side's
// reply on its own channel, then one answer kept or the comparison closed.
//
// One rule: a comparison is one running answer, however many sides it has;
// its count rises before the service is asked and falls once, when the
// second side ends or is released (a refusal releases both at once).
#pragma once

#include "ipc/host.h"

namespace tolvar::commands::chat {

void register_chat_compare_commands(ipc::BodyRegistry& registry);

}  // namespace tolvar::commands::chat
