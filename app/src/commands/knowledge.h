// The knowledge folder commands: list, add, watch, mark gone, forget and
// re-index folders, apply one file event, run the contextual job, and
// choose or read the folder search model. Commands that change the set of
// folders tell the folder watcher (Refresh, Indexed) after the store is
// released.
#pragma once

#include <memory>

#include "db/chat_db.h"
#include "engine/embedding.h"
#include "ipc/host.h"

namespace tolvar::commands::knowledge {

void register_knowledge_commands(ipc::BodyRegistry& registry);

// The folder watcher thread: a call while it runs only asks it to read the
// folders again. stop_watcher ends it (quit, erase); the next start-up
// starts it anew.
void spawn_watcher(db::SharedChatDb db, std::shared_ptr<engine::Embed> embed);
void stop_watcher();

}  // namespace tolvar::commands::knowledge
