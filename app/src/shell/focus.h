// Focus requests: a second launch creates ".tolvar.focus" in the data folder;
// the thread tolvar-focus deletes it and brings the main window forward.
#pragma once

#include <filesystem>
#include <functional>

namespace tolvar::shell {

inline constexpr const char* focus_file_name = ".tolvar.focus";

// Main thread: the main window leaves the minimised state, shows and takes
// focus, in this order; nothing when there is none.
void bring_main_forward();

// Starts the detached thread tolvar-focus; answers false when it could not.
// Requests are taken only while `holds_instance` says this process is the
// running instance, so a second launch never eats its own request.
bool start_focus_watch(std::filesystem::path data_folder, std::function<bool()> holds_instance = nullptr);

}  // namespace tolvar::shell
