// The main file of a memory export folder, "tolvar-export.json": one
// ExportSnapshot in the fixed pretty layout, no final line break.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/export/records.h"

namespace tolvar::memory::exports {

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
    // The rows whose wording was carried with bad bytes replaced, each as
    // "table id column"; said to the person, never written to the file.
    std::vector<std::string> repaired;
    bool operator==(const ExportSnapshot&) const = default;
};

std::string encode_export_file(const ExportSnapshot& snapshot);
// The error is the reader's message with " at line {} column {}".
json::Parsed<ExportSnapshot> decode_export_file(std::string_view bytes);

}  // namespace tolvar::memory::exports
