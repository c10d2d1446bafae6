// Focus requests: a second launch creates ".tolvar.focus" in the data folder;
// the thread tolvar-focus deletes it and brings the main window forward.
#pragma once

#include <filesystem>

namespace tolvar::shell {

inline constexpr const char* focus_file_name = ".tolvar.focus";

// Starts the detached thread tolvar-focus; answers false when it could not.
bool start_focus_watch(std::filesystem::path data_folder);

}  // namespace tolvar::shell
