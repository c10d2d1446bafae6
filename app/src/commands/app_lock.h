// The app-lock commands: the lock's status, locking now, activity, unlock by
// password (biometric unlock has no system check here and answers
// "unavailable"), and turning the lock on, off, changing its password and
// idle time.
//
// One rule: a password goes only from the argument to the check or the
// store, and every derivation runs on the blocking pool with the store
// connection released.
#pragma once

#include "ipc/host.h"

namespace tolvar::commands::app_lock {

void register_app_lock_commands(ipc::BodyRegistry& registry);

}  // namespace tolvar::commands::app_lock
