// The update commands: a look-up now, the one automatic look-up per run, the
// install of the offer found and declining it.
//
// One rule: the offer is only what the last completed look-up found; every
// look-up replaces it, also when it fails.
#pragma once

#include <string>

#include "ipc/host.h"
#include "update/check.h"
#include "update/install.h"

namespace tolvar::commands::update {

json::Value check_reply(const update_check::CheckOutcome& outcome);
json::Value install_reply(const update_install::InstallOutcome& outcome);

void register_update_commands(ipc::BodyRegistry& registry);

}  // namespace tolvar::commands::update
