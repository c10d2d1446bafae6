// The skill commands: list, save (create or change) and delete the skills
// the person gave their assistants.
#pragma once

#include "ipc/host.h"

namespace tolvar::commands::skills {

void register_skill_commands(ipc::BodyRegistry& registry);

}  // namespace tolvar::commands::skills
