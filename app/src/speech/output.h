// Speech output on the desktop: the app has no synthesiser of its own (the
// page speaks through the web view), so the commands answer that none is
// there.
//
// One rule: the arguments are still decoded in order, so a malformed call
// fails as it would with a synthesiser; a well-formed one never fails.
#pragma once

#include "ipc/host.h"

namespace tolvar::speech {

void register_speech_output_commands(ipc::BodyRegistry& registry);

}  // namespace tolvar::speech
