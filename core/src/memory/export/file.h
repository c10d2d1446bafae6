// The main file of a memory export folder, "tolvar-export.json": one
// ExportSnapshot in the fixed pretty layout, no final line break.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/export/records.h"

namespace tolvar::memory::exports {

// A stored wording whose bytes were not UTF-8 (an older build or a damaged
// store may leave them), carried with each bad sequence as U+FFFD: its row
// (the table, the row's id, the column) and a label short enough for a list,
// cut from the repaired wording on one line, with nothing that draws nothing.
struct RepairedWording {
    std::string table;
    std::string id;
    std::string column;
    std::string label;
    bool operator==(const RepairedWording&) const = default;
};

struct ExportSnapshot {
    std::string format_version = "1";
    std::string export_id;
    std::optional<std::string> folder_name;  // set only by the folder stamp
    std::string generated_at;
    std::vector<ExportMemory> memories;
    std::vector<ExportCorrection> corrections;
    std::vector<ExportDocument> documents;
    std::vector<ExportCommitment> commitments;
    std::vector<ExportPersonAlias> person_aliases;
    std::vector<ExportExtractionRun> importer_runs;
    // The rows whose wording was carried with bad bytes replaced; said to
    // the person, never written to the file.
    std::vector<RepairedWording> repaired;
    // The rows left out whole, named the same way: one damaged row costs the
    // person that row, never the rest of the export.
    std::vector<RepairedWording> left_out;
    bool operator==(const ExportSnapshot&) const = default;
};

// What every export says of its repaired rows, and of the rows it left out,
// the tool and the page alike: [{"table", "id", "column", "label"}, …] in
// snapshot order.
json::Value repaired_json(const std::vector<RepairedWording>& repaired);

std::string encode_export_file(const ExportSnapshot& snapshot);
// The error is the reader's message with " at line {} column {}".
json::Parsed<ExportSnapshot> decode_export_file(std::string_view bytes);

}  // namespace tolvar::memory::exports
