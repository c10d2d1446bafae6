// The settings commands: reading and changing the settings record with the
// effects a change has on the running app, storage protection, the custody
// re-check, and the erase of everything (erase.cpp).
//
// One rule: the store lock is held only around each database step, never
// while an effect runs, so an effect that uses the store cannot deadlock.
#pragma once

#include "core_error.h"
#include "ipc/host.h"
#include "startup/state.h"

namespace tolvar::commands::settings {

// Reads the one-time local-only notice and clears it; true only once.
Result<bool> take_local_only_notice(startup::Store& store);

void register_settings_commands(ipc::BodyRegistry& registry);
// data_wipe (erase.cpp).
void register_erase_commands(ipc::BodyRegistry& registry);

}  // namespace tolvar::commands::settings
