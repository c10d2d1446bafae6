/*
 * Finds the Downloads folder by reading the environment, then the user-dirs file, then checking
 * the disk. The text parser touches no files, and the two-argument lookup takes its folders as
 * parameters, so both work without this process's environment.
 */
#include "shell/user_dirs.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace tolvar::shell::user_dirs {

namespace fs = std::filesystem;

std::optional<fs::path> download_dir_in(std::string_view text, const fs::path& home) {
    std::optional<fs::path> found;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        // Moved on before any check, since the skips below would otherwise read the same line
        // forever.
        at = end + 1;
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
        if (!line.starts_with(key)) continue;
        line.remove_prefix(key.size());
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
        // The length test stops a lone quote from counting as both the opening and the closing
        // one.
        if (line.size() < 2 || line.front() != '"' || line.back() != '"') continue;
        line = line.substr(1, line.size() - 2);
        // The file escapes quotes and backslashes inside the value.
        std::string value;
        for (std::size_t i = 0; i < line.size(); ++i) {
            // A backslash is dropped and the character after it kept as it is, so \" gives a
            // quote; a backslash at the very end stays.
            if (line[i] == '\\' && i + 1 < line.size()) ++i;
            value += line[i];
        }
        // With home /home/a, "$HOME/Files" gives /home/a/Files. Later entries replace earlier
        // ones, but one with a relative value leaves the earlier result standing.
        if (value.starts_with("$HOME/")) found = home / value.substr(6);
        else if (value == "$HOME") found = home;
        else if (value.starts_with("/")) found = fs::path(value);
    }
    return found;
}

std::optional<fs::path> downloads_folder(const fs::path& home, const fs::path& config_home) {
    if (home.empty()) return std::nullopt;
    const fs::path config = config_home.empty() ? home / ".config" : config_home;
    fs::path chosen = home / "Downloads";
    if (std::ifstream in(config / "user-dirs.dirs"); in) {
        std::ostringstream text;
        text << in.rdbuf();
        if (auto named = download_dir_in(text.str(), home)) chosen = *named;
    }
    std::error_code ec;
    // A folder the file names but that does not exist gives none; ~/Downloads is not tried in its
    // place.
    if (!fs::is_directory(chosen, ec)) return std::nullopt;
    return chosen.lexically_normal();
}

std::optional<fs::path> downloads_folder() {
    const char* home = std::getenv("HOME");
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // Only an absolute XDG_CONFIG_HOME counts; a relative one is ignored.
    return downloads_folder(home && *home == '/' ? fs::path(home) : fs::path(),
                            config && *config == '/' ? fs::path(config) : fs::path());
}

}  // namespace tolvar::shell::user_dirs
