// The data folder's own subfolders (exports, logs, source-documents,
// attachments, pictures, models, updates, ...) are this program's alone. Each
// is reached from the data folder's descriptor, made there when missing, and
// opened refusing a link (O_NOFOLLOW | O_DIRECTORY): a link at one, wherever
// it leads, is refused as it stands, never followed, replaced or removed, so
// nothing meant for the data folder is written anywhere else.
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

#include "durable_file.h"

namespace tolvar::own_folder {

// `subfolder` is one of the data folder's own folders, `root / name`; the
// root itself is made when missing and followed as the person set it. A link
// at `name`, like anything else there that is no folder, gives ENOTDIR.
std::expected<durable_file::Folder, std::error_code> open(const std::filesystem::path& subfolder);
// The folder `name` inside the open folder `parent`, one of the data
// folder's own deeper down (models/speech): made there when missing, and
// opened from it refusing a link at the name, as above.
std::expected<durable_file::Folder, std::error_code> open_in(int parent, const std::string& name);
// `rel`, plain parts under the data folder `root` (models/active): the root
// made when missing and followed as the person set it, then each part made
// and opened from its parent's descriptor as open_in does.
std::expected<durable_file::Folder, std::error_code> open_path(const std::filesystem::path& root,
                                                               const std::filesystem::path& rel);
// The same without making anything: for a reader or a sweep, where a
// missing folder is ENOENT and stays missing.
std::expected<durable_file::Folder, std::error_code> open_existing(const std::filesystem::path& subfolder);

}  // namespace tolvar::own_folder
