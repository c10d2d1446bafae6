// The memory export folder: written in a temporary folder beside its final
// place, read back and compared with its snapshot, moved into place, stamped
// with its own name and audited. Each reached step is journalled in an
// interrupted_operation row so the next start can finish or discard it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "core_error.h"
#include "db/chat_db.h"
#include "inference/data_paths.h"
#include "json.h"
#include "memory/export/file.h"

namespace tolvar::memory::exports {

struct ExportOutcome {
    std::string export_id;
    std::string destination;  // the finished folder
    std::uint64_t memories = 0;
    std::uint64_t versions = 0;
    std::uint64_t documents = 0;
    std::uint64_t commitments = 0;
    std::uint64_t size_bytes = 0;  // 0 when measuring failed
    std::vector<RepairedWording> repaired;  // carried with bad bytes replaced
    std::vector<RepairedWording> left_out;  // too damaged to carry
};

json::Value to_json(const ExportOutcome& outcome);

using CancelCheck = std::function<bool()>;

inline constexpr std::string_view folder_prefix = "tolvar-export-";
inline constexpr std::string_view main_file = "tolvar-export.json";
// The most a main file is read to: it holds the store's records, never a
// document's content (each goes in a file of its own beside it), and a store
// whose records pass this is no store a person keeps. A larger one is named.
inline constexpr std::uint64_t main_file_limit = 256ull << 20;
inline constexpr std::string_view documents_folder = "documents";
inline constexpr std::string_view readme_file = "README.md";

// The store's connection is taken only while the snapshot is read and the
// barrier entered (so no Forget lands between them), then per journal step
// and for the audit event: replies keep writing during the copy.
Result<ExportOutcome> export_cancellable(db::ChatDb& store, const inference::DataPaths& paths,
                                         const std::string& destination, const CancelCheck& cancel);

std::string readme_text();
std::string temp_folder_name(std::string_view export_id);
// "export {context}: {error}" on stderr, then the sentence for the person.
CoreError user_write_error(std::string_view context, std::error_code error);
Result<std::filesystem::path> free_folder_name(const std::filesystem::path& destination, std::string_view prefix,
                                               std::string_view date);
std::string audit_entity_id(const ExportSnapshot& snapshot);
Result<std::uint64_t> folder_size(const std::filesystem::path& folder);
// "YYYY-MM-DD" from the database clock, "1970-01-01" when that fails.
std::string today_utc(db::Connection& conn);
// Rewrites the finished folder's main file with its own folder name.
Result<> stamp_folder_name(const std::filesystem::path& folder);
// Mode 0600, the bytes written whole and flushed; errno kept.
std::error_code write_synced_file(const std::filesystem::path& path, std::string_view bytes);
// The same without the flush: many files, then one sync_file_system.
std::error_code write_private_file(const std::filesystem::path& path, std::string_view bytes);
// The same for `name` inside the open folder `folder`: made new, so a name
// planted there is replaced, never written through.
std::error_code write_private_file_in(int folder, const std::string& name, std::string_view bytes);
// One flush of the file system that holds folder, by its path or its open descriptor.
std::error_code sync_file_system(const std::filesystem::path& folder);
std::error_code sync_file_system(int folder);
// The first of "{prefix}{date}", "{prefix}{date}-2", ... that nothing inside
// the open folder `folder` holds, a link to nothing included.
Result<std::string> free_folder_name_in(int folder, std::string_view prefix, std::string_view date);
// mkdir -p, 0700 for each folder it makes; errno kept.
std::error_code make_private_folders(const std::filesystem::path& path);

}  // namespace tolvar::memory::exports
