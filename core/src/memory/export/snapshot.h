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
// A stored wording as an export carries it: bytes an older build or a damaged
// store left other than UTF-8 become U+FFFD, and the row is named in
// `repaired` by its table, id, column and first words. Only what a person
// wrote is carried so; a record whose id, time or stored list holds such
// bytes is left out, named in `left_out` the same way.
// A row's name in a list of rows repaired or left out: the first words of
// its wording (UTF-8) on one line, with nothing that draws nothing.
std::string row_label(std::string_view wording);

std::string carried_wording(std::string_view value, std::string_view table, std::string_view id,
                            std::string_view column, std::vector<RepairedWording>& repaired);

}  // namespace tolvar::memory::exports
