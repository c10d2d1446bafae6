// The page's question about the computer's heat level. This desktop reads no
// thermal state, so the answer is always the calm level.
#pragma once

#include "ipc/host.h"

namespace tolvar::idle_unload {

void register_heat_state_command(ipc::BodyRegistry& registry);

}  // namespace tolvar::idle_unload
