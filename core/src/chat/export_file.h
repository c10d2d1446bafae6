// chat::export_file: a saved chat on disk — its file name made from the
// title and the id, and the write that puts it in place.
//
// One rule: an export is a file that matters and holds the chat in clear:
// it is written whole through a temporary and renamed over the old one,
// then read back and compared, so a failed save leaves the earlier file
// untouched; new folders are the person's alone (0700), the file too (0600).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core_error.h"

namespace tolvar::chat {

// ASCII capitals lowered, other letters and digits of any script kept, every
// other character a separator; runs of separators one "-", none at the
// ends; cut to 40 characters; "chat" when nothing is left.
std::string export_slug(std::string_view title);

// "{slug}-{first 8 characters of the id}.{json|md}".
std::string export_file_name(std::string_view title, std::string_view thread_id, bool json);

// Makes `folder` and its missing parents, writes `text` to `folder/name`
// and answers the file's path; StorageFailure with the system's words.
Result<std::filesystem::path> write_export(const std::filesystem::path& folder, std::string_view name,
                                           std::string_view text);
// The same into the data folder's own exports folder, which a link at its
// name never stands in for (own_folder.h).
Result<std::filesystem::path> write_own_export(const std::filesystem::path& exports, std::string_view name,
                                               std::string_view text);

// A folder the file picker answered: trimmed; a "file://" address loses its
// scheme and is percent-decoded, invalid UTF-8 replaced; empty means none.
std::string folder_from_picker(std::string_view picked);

}  // namespace tolvar::chat
