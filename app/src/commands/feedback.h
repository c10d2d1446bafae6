// The feedback screen's commands: the kept draft, the usage counts and the
// feedback file saved into a folder the person chose.
#pragma once

#include "ipc/host.h"

namespace tolvar::commands::feedback {

void register_feedback_commands(ipc::BodyRegistry& registry);

}  // namespace tolvar::commands::feedback
