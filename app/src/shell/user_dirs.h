// The person's Downloads folder, as the desktop's user-dirs file names it
// ($XDG_CONFIG_HOME/user-dirs.dirs, else ~/.config/user-dirs.dirs), with
// ~/Downloads when the file names none. A window service hands it to the page.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tolvar::shell::user_dirs {

// The value of XDG_DOWNLOAD_DIR in a user-dirs file's text, "$HOME/" expanded;
// only absolute paths and "$HOME"-relative ones count.
std::optional<std::filesystem::path> download_dir_in(std::string_view text, const std::filesystem::path& home);

// The folder, when it exists; config_home empty means home/.config.
std::optional<std::filesystem::path> downloads_folder(const std::filesystem::path& home,
                                                      const std::filesystem::path& config_home);
// The same for this process's HOME and XDG_CONFIG_HOME.
std::optional<std::filesystem::path> downloads_folder();

}  // namespace tolvar::shell::user_dirs
