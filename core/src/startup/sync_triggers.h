// The start-up step that keeps the change-capture triggers in step with this
// build's registry. Sync off: nothing happens.
#pragma once

#include "db/chat_db.h"

namespace tolvar::startup {

// Runs the installer once on the writer connection; true when it replaced the
// installed triggers. A failure is logged and answers false: start-up goes on.
bool install_sync_triggers(db::ChatDb& db);

}  // namespace tolvar::startup
