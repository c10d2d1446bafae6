// The schedule commands: the stored schedules, the claim that lets one
// caller run an occurrence, and the run log. The page's runner decides when
// an occurrence is due; these only store.
//
// One rule: with the launch flag "schedules" off every one of them answers
// not_in_this_build before anything else is looked at.
#pragma once

#include "ipc/host.h"

namespace tolvar::commands::schedules {

void register_schedule_commands(ipc::BodyRegistry& registry);

}  // namespace tolvar::commands::schedules
