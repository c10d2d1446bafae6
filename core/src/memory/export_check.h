// Whether a folder the page is about to write into is synced by a file-sync
// service, so a file saved there may leave this computer: by the names the
// common services give their folders, and on Linux by the file system the
// folder is mounted from (FUSE or a network file system).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvar::memory::export_check {

// The lower-cased path names a known file-sync folder.
bool named_as_synced(std::string_view path);

// The type of the file system that holds path (an absolute, resolved path),
// as the mount table text of /proc/self/mountinfo gives it.
std::optional<std::string> mount_type(std::string_view mountinfo, const std::filesystem::path& path);

// FUSE (not a local block device) or a network file system.
bool is_remote_type(std::string_view type);

// Both checks on the folder; a folder that does not exist yet is judged by
// its nearest existing parent. Never fails: an unreadable table counts as local.
bool destination_is_cloud_synced(const std::filesystem::path& destination);

}  // namespace tolvar::memory::export_check
