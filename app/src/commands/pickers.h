// The picker commands: the folder granted to the folder tools, and the
// clipboard's text for pasting into a picker.
//
// One rule: a refused grant keeps the old one; every problem reading the
// clipboard answers null, never an error.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/host.h"

namespace tolvar::commands::pickers {

inline constexpr std::size_t clipboard_max_chars = 8000;

// Trimmed, at most the first 8000 characters; none when nothing is left.
std::optional<std::string> clipboard_answer(std::string_view text);

void register_picker_commands(ipc::BodyRegistry& registry);

}  // namespace tolvar::commands::pickers
