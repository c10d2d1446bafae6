// The speech commands: dictation (start, stop, cancel, status) and the
// Whisper models (download with progress, pause, use, delete, the transfers
// list), and the desktop's sound settings.
#pragma once

#include <optional>
#include <string>

#include "ipc/host.h"
#include "settings/enums.h"
#include "speech/prepare.h"

namespace tolvar::commands::speech_commands {

// The two-letter code of a display language; none for the system's own.
std::optional<std::string> display_language_code(tolvar::settings::Language language);
// "whisper large/v3 ✓" → "whisperlargev3": only [A-Za-z0-9._-], at most 48; empty → "unknown".
std::string clean_engine_name(std::string_view engine);

void register_speech_commands(ipc::BodyRegistry& registry);

}  // namespace tolvar::commands::speech_commands
