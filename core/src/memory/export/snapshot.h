// The export snapshot: everything an export carries, read on a connection of
// its own inside one read transaction, so the export shows the store at one
// moment while the app keeps writing.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core_error.h"
#include "memory/export/file.h"

namespace tolvar::memory::exports {

// Never creates a missing database file.
Result<ExportSnapshot> snapshot(const std::filesystem::path& database, const std::string& export_id);

// The ids a Forget must wait for while the snapshot is written out: memories,
// versions, the candidates behind extracted versions, documents and
// commitments; each once, ascending by bytes.
std::vector<std::string> exported_ids(const ExportSnapshot& snapshot);

}  // namespace tolvar::memory::exports
