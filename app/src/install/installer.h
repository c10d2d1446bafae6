// The last two steps of an update: the verified package unpacked and its
// "Tolvar.app" folder swapped in place of the running one, then the new
// build started so that this one can quit.
//
// One rule: at every point a working app folder stands where the running
// one stood; the swap is one atomic exchange of the two folders, made only
// when the unpacked build's "version" file names the offered version and it
// is newer than this one.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "update/installer.h"

namespace tolvar::install {

inline constexpr const char* staging_name = ".Tolvar-update.app";
inline constexpr const char* old_name = ".Tolvar-old.app";

class TolvarInstaller final : public update_install::Installer {
public:
    // The running program's own path (/proc/self/exe) and version.
    TolvarInstaller();
    // The bundle is looked for above program instead.
    explicit TolvarInstaller(std::filesystem::path program, std::string running_version = {});

    std::expected<void, std::string> install(const std::filesystem::path& package, std::string_view version) override;

private:
    std::optional<std::filesystem::path> program_;
    std::string running_;
};

// The first ".app" folder at or above program; none in a build tree.
std::optional<std::filesystem::path> bundle_of(const std::filesystem::path& program);

// Starts the program of the bundle the last install put in place, detached,
// and forgets it.
std::expected<void, std::string> launch_installed();

}  // namespace tolvar::install
