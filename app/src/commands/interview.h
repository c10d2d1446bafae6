// The interview commands: the next question on a topic, and the interview's
// progress read and kept whole in the setting "interview".
//
// One rule: each body decodes every argument first, then passes the write
// gate when it writes, then makes one call of the chat service or the
// settings store.
#pragma once

#include "ipc/host.h"

namespace tolvar::commands::interview {

void register_interview_commands(ipc::BodyRegistry& registry);

}  // namespace tolvar::commands::interview
