// Files the person asks the app to write into a folder they picked (support
// notes, receipts): the database's clock for their names, a name that stays
// in the folder, and a write that is read back before it counts.
//
// One rule: a file is either written whole and verified or not there at all;
// a failed write leaves no temporary file behind.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "core_error.h"
#include "db/sqlite.h"

namespace tolvar::feedback {

struct Stamps {
    std::string utc;           // 2026-01-31T09:05:07Z
    std::string local_minute;  // 2026-01-31-0905
};
Result<Stamps> now_stamps(db::Connection& conn);

// folder / name, for a plain file name only: no separator, not "..", and
// not "" or "." (which name the folder itself).
Result<std::filesystem::path> place_in_folder(const std::filesystem::path& folder, std::string_view name);

// durable_file::place, mode 0600, its failures as this room's sentences.
Result<> write_verified(const std::filesystem::path& path, std::string_view bytes);
// The same into an open folder (durable_file::Folder's descriptor), for files
// that must land together in the one folder opened.
Result<> write_verified_in(int folder, const std::string& name, std::string_view bytes);

}  // namespace tolvar::feedback
