// The clean-ups of Forgets that answered after their purge, each on its own
// thread while chats go on, one at a time. Every one is counted:
// stop_cleanups asks them to stop between steps and joins them, so none
// outlives the process's statics; a stopped clean-up leaves its Forget
// "cleanup pending" for the next start to finish.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "db/chat_db.h"
#include "memory/forget.h"
#include "memory/forget_cleanup.h"

namespace tolvar::memory {

// Starts the clean-up of one purged Forget. `options.stop_requested` is the
// worker's own.
void clean_up_in_background(std::shared_ptr<db::ChatDb> db, inference::DataPaths paths, EntityKind kind,
                            std::string id, ForgetCommitted committed, CleanupOptions options);

// Asks every running clean-up to stop at its next step; how many run.
std::size_t ask_cleanups_to_stop();
// Asks them all to stop and joins them, waiting at most `limit`; true when
// none is left. Clean-ups started later run as usual.
bool stop_cleanups(std::chrono::milliseconds limit);
std::size_t running_cleanups();

}  // namespace tolvar::memory
