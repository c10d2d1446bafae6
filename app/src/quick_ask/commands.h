// The quick-ask window's commands: its question and its chat (one of its
// own, kept across openings), handing over to main, hiding, the consent
// questions its replies raise; and the main window's stored quick prompts.
//
// One rule: the consent answer goes to the same broker the main window
// answers, so a question answered in either window is settled once.
#pragma once

#include "ipc/host.h"

namespace tolvar::quick_ask {

void register_quick_ask_commands(ipc::BodyRegistry& registry);

}  // namespace tolvar::quick_ask
