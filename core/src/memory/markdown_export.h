// The Markdown vault: the export snapshot rendered as one plain note per
// memory with front matter and [[links]], a commitments note and a README,
// written under a temporary name and moved into place with one rename.
#pragma once

#include <filesystem>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core_error.h"
#include "db/chat_db.h"
#include "inference/data_paths.h"
#include "memory/export/file.h"
#include "memory/export/folder.h"

namespace tolvar::memory::markdown_export {

inline constexpr std::string_view vault_prefix = "tolvar-markdown-";

using VaultFile = std::pair<std::string, std::string>;  // name inside the vault, whole text

// The store's connection is taken for the snapshot and barrier, the journal
// row and the audit event only. The temporary folder never outlives the call;
// after a crash the journal row lets the next start remove it.
Result<exports::ExportOutcome> export_markdown(db::ChatDb& store, const inference::DataPaths& paths,
                                               const std::string& destination, const exports::CancelCheck& cancel);

// Pure: one note per memory in snapshot order, then "Commitments.md", then "README.md".
std::vector<VaultFile> render_markdown_vault(const exports::ExportSnapshot& snapshot);

std::string note_title(const exports::ExportMemory& memory);
std::string quote_front_matter(std::string_view text);
std::string render_commitments(const exports::ExportSnapshot& snapshot,
                               const std::unordered_map<std::string, std::string>& note_of_version);

// Files of mode 0600 inside the open folder `folder`, each made new, unsynced;
// the caller syncs the folder once. Returns the bytes written.
Result<std::uint64_t> write_files(const std::vector<VaultFile>& files, int folder);

std::string temp_folder_name(std::string_view export_id);

}  // namespace tolvar::memory::markdown_export
