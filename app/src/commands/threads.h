// The chat commands on whole threads, their attached files and the reply
// presets: list and search, change, file and delete chats; attach and take
// off files and count the window; keep the presets.
//
// One rule: each body decodes every argument first, then passes the write
// gate, then makes one call of the chat service or the settings store.
#pragma once

#include "ipc/host.h"

namespace tolvar::commands::chat {

void register_thread_commands(ipc::BodyRegistry& registry);
void register_attachment_commands(ipc::BodyRegistry& registry);
void register_preset_commands(ipc::BodyRegistry& registry);
void register_remember_commands(ipc::BodyRegistry& registry);
void register_commitment_suggestion_commands(ipc::BodyRegistry& registry);

}  // namespace tolvar::commands::chat
