// The people commands: the list, one person's page, and merging two names
// into one person or splitting one off again.
//
// One rule: each body decodes its arguments, passes the write gate when it
// writes, then makes one people call under the store lock.
#pragma once

#include "ipc/host.h"

namespace tolvar::commands::people {

void register_people_commands(ipc::BodyRegistry& registry);

}  // namespace tolvar::commands::people
