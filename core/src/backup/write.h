// The everything export written into a folder the person chose: through a
// ".part" file that is synced and read back before it takes its final name,
// so a name in that folder is always a whole, checked archive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "at_rest/protected_files.h"
#include "backup/entries.h"
#include "core_error.h"
#include "inference/data_paths.h"

namespace tolvar::backup::write {

struct ExportWritten {
    std::string path;  // invalid UTF-8 replaced
    std::string file_name;
    entries::ExportCounts counts;
    std::uint64_t size_bytes = 0;
    // The rows carried with bad bytes replaced (see the memory snapshot).
    std::vector<memory::exports::RepairedWording> repaired;
    // The rows too damaged to carry, left out.
    std::vector<memory::exports::RepairedWording> left_out;
};

json::Value to_json(const ExportWritten& written);

using Progress = std::function<void(std::uint32_t done, std::uint32_t total)>;
using Cancelled = std::function<bool()>;

Result<ExportWritten> export_everything(const inference::DataPaths& paths, const std::filesystem::path& destination,
                                        const Progress& progress, const Cancelled& cancelled);

// One line on standard error; the person gets a sentence chosen by the
// error's kind only.
CoreError write_failure(std::string_view step, const at_rest::FileError& error);
// The size limit's own text, or a write failure.
CoreError archive_failure(std::string_view step, const at_rest::FileError& error);

}  // namespace tolvar::backup::write
