// The tray item "tolvar" (a StatusNotifier item with its D-Bus menu): open
// the main window, start a new chat, the waiting network-consent questions,
// quit. A thread keeps the waiting count in the menu current.
//
// One rule: `tray_installed` is true only while a StatusNotifier host shows
// the item, so closing the main window without one ends the app instead of
// hiding it where nobody can reach it.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ipc/host.h"
#include "shell/geometry.h"

namespace tolvar::tray {

// The four entries as (text, index) for a waiting count.
std::vector<std::pair<std::string, std::size_t>> menu_entries(std::size_t count);
// The menu id of an entry's index ("open", "new-chat", "pending", "quit").
std::string_view entry_id(std::size_t index);

// Where the main window goes when brought forward: onto the monitor holding
// its centre, else centred on the first (primary) monitor.
shell::Rect fit_on_screen(shell::Rect rect, const std::vector<shell::Monitor>& monitors);

// Main thread, once: the item, its menu and the refresh thread.
std::expected<void, std::string> install(ipc::Host& app);

// Main thread: a choice in the tray menu.
void on_menu_event(ipc::Host& app, std::string_view id);
void show_main();

}  // namespace tolvar::tray
