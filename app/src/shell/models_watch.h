// The installed models seen from outside the page: a model that the
// developer tool (or any other process) adds to or removes from the data
// folder reaches the window without a restart. The thread tolvar-models-watch
// reads the registry's record files once a second and, when they changed,
// tells the main window's page with the DOM event "tolvar:models-changed",
// which the app's own imports and deletes raise the same way.
#pragma once

#include <filesystem>
#include <string>

namespace tolvar::shell {

inline constexpr const char* models_changed_event = "tolvar:models-changed";

// What the registry folder holds, as one comparable text: each record file's
// name, size and change time. Empty when the folder is missing.
std::string models_registry_state(const std::filesystem::path& data_folder);

// Starts the detached thread; answers false when it could not.
bool start_models_watch(std::filesystem::path data_folder);

}  // namespace tolvar::shell
