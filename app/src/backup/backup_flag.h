// Keeping the data folder out of the device backup. On Linux the mark is the
// extended attribute "user.xdg.robots.backup" ("false" keeps a path out) and,
// for folders, a CACHEDIR.TAG that backup tools skip.
//
// One rule: the model files are always kept out; the data folder and the
// stored documents follow the person's choice, and protection forces them out.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace tolvar::backup {

using FlagResult = std::expected<void, std::string>;

class BackupFlag {
public:
    virtual ~BackupFlag() = default;
    virtual FlagResult set(const std::filesystem::path& path, bool excluded) = 0;
};

inline constexpr const char* backup_attribute = "user.xdg.robots.backup";
inline constexpr const char* cachedir_tag_name = "CACHEDIR.TAG";

namespace linux_flag {
// The attribute on files and folders; the tag in folders only. A file
// system without user attributes (tmpfs on older kernels) is not an error
// for folders, which still get the tag.
class SystemFlag final : public BackupFlag {
public:
    FlagResult set(const std::filesystem::path& path, bool excluded) override;
};
}  // namespace linux_flag

FlagResult set_exclusions(const std::filesystem::path& data_dir, bool include, bool protection, BackupFlag& flag);
FlagResult set_exclusions(const std::filesystem::path& data_dir, bool include, bool protection);

}  // namespace tolvar::backup
