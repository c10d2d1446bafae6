// The quick-ask window: a small always-on-top window over the same front
// end ("index.html?quick-ask"), made hidden on first use and afterwards only
// shown and hidden; and handing its conversation over to the main window.
//
// One rule: window work runs on the main thread; these may be called from
// any thread and hand it over.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ipc/host.h"

namespace tolvar::quick_ask {

inline constexpr std::string_view window_label = "quick-ask";
inline constexpr std::string_view window_title = "Ask Tolvar";
inline constexpr int window_width = 560, window_height = 380;
inline constexpr int min_width = 420, min_height = 260;

void show_window(ipc::Host& app);
void hide_window();
// Shows main at the thread's chat ("#/chat" for no id or an odd one), then
// hides quick ask.
void open_main(const std::optional<std::string>& thread_id);

// The script that moves main to the thread's chat.
std::string chat_route_script(const std::optional<std::string>& thread_id);

}  // namespace tolvar::quick_ask
