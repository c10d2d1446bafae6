// The press of a global shortcut: the quick-ask shortcut goes to quick ask,
// every other one captures the clipboard's text for the main window's
// remember form; and the command by which the page subscribes to captures.
//
// One rule: while the app lock refuses, a capture press only brings the main
// window (and its lock screen) forward: the clipboard is not read and
// nothing is sent.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/host.h"

namespace tolvar::quick_capture {

inline constexpr std::size_t longest_capture_chars = 2000;
inline constexpr std::string_view quick_ask_gate_name = "quick_ask_show";

// Trimmed of Unicode white space, at most 2000 characters; none when empty.
std::optional<std::string> capture_text(std::string_view clipboard);

// The one shortcut handler, on the main thread.
void on_shortcut(ipc::Host& app, const std::string& pressed);

void register_quick_capture_commands(ipc::BodyRegistry& registry);

}  // namespace tolvar::quick_capture
