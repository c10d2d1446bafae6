// The crash-note commands: whether a note is offered after an unclean stop
// or a blocked start, the report text for the person's words, its send, the
// mail link and declining it; and the feedback screen count.
//
// One rule: a send or mail goes ahead only with the very text the person
// last saw; any difference answers the new text and does nothing else.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ipc/host.h"
#include "startup/report.h"

namespace tolvar::commands::crash_note {

// The first nine characters of a hexadecimal commit id longer than eight, else "0.1.0".
std::string build_word_from(std::string_view commit);
// At most one machine code naming why start-up could not open the store.
std::vector<std::string> startup_codes(const startup::StartupReport& report);
// The checks have ended and the lock could not be taken or the store not opened.
bool startup_blocked(const startup::StartupReport& report);

void register_crash_note_commands(ipc::BodyRegistry& registry);

}  // namespace tolvar::commands::crash_note
