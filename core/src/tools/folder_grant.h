// The folder grant: the one folder the person lets the model's folder tools
// look into, held in memory for the run (it starts empty at every launch).
//
// One rule: the grant is always a canonical, existing directory that is
// neither the root of the file system nor the app's data folder or anything
// inside it; a refused change keeps the old grant.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <expected>

namespace tolvar::tools {

inline constexpr std::string_view cannot_open_text = "that folder cannot be opened";
inline constexpr std::string_view not_a_folder_text = "that is not a folder";
inline constexpr std::string_view whole_disk_text = "the whole file system cannot be granted";
inline constexpr std::string_view own_folder_text = "that folder holds Tolvar's own data";

class FolderGrant {
public:
    // The process's one grant, made on first use.
    static std::shared_ptr<FolderGrant> shared();

    // The app's data folder: never granted, nor anything inside it; folder
    // tools skip it when a wider folder is granted.
    void protect(const std::filesystem::path& data_folder);

    // None clears the grant. A path is resolved (links followed) and must be
    // a directory; errors are the sentences above.
    std::expected<void, std::string> set(const std::optional<std::string>& path);
    std::optional<std::filesystem::path> root() const;
    // Whether a resolved path lies in the protected data folder.
    bool is_protected(const std::filesystem::path& resolved) const;

private:
    mutable std::shared_mutex mutex_;
    std::optional<std::filesystem::path> root_;
    std::optional<std::filesystem::path> protected_;
};

// A whole-component prefix test: `inner` is `outer` or lies below it.
bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

}  // namespace tolvar::tools
