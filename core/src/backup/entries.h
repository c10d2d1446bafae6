// What goes into the everything export: its entries in archive order, the
// README, the JSON files (members sorted at every depth, two-space pretty
// form) and the counts the person is shown.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "assistants/records.h"
#include "core_error.h"
#include "inference/data_paths.h"
#include "json.h"
#include "memory/export/file.h"

namespace tolvar::backup::entries {

using Bytes = std::vector<std::uint8_t>;

// A stored document, read only when its entry is written, as `rel` under
// the data folder `root` through no link at any part.
struct StoredFile {
    std::filesystem::path root;
    std::filesystem::path rel;
    std::uint64_t limit = 0;  // the most its kind holds; a copy past it is refused, never read
    // What names the document when its copy is not on this device: the entry
    // is then left out, named among the records left out, never written empty.
    std::string id;
    std::string label;
};
using EntrySource = std::variant<Bytes, StoredFile>;

struct BackupEntry {
    std::string name;
    EntrySource source;
};

struct ExportCounts {
    std::uint64_t memories = 0;
    std::uint64_t chats = 0;
    std::uint64_t private_chats_excluded = 0;
    std::uint64_t commitments = 0;
    std::uint64_t documents = 0;
    // Files attached to the exported messages: their records travel, the files do not.
    std::uint64_t attachments_left_out = 0;
    bool operator==(const ExportCounts&) const = default;
};

// The six members, in their order, added to out.
void add_counts(json::Value& out, const ExportCounts& counts);

struct BuiltEntries {
    std::vector<BackupEntry> entries;
    std::vector<std::string> ids;  // what a Forget must wait for
    std::string date;              // YYYY-MM-DD, for the file name
    ExportCounts counts;
    std::vector<memory::exports::RepairedWording> repaired;  // carried with bad bytes replaced
    std::vector<memory::exports::RepairedWording> left_out;  // too damaged to carry
};

inline constexpr std::string_view format_version = "1";
inline constexpr std::string_view builtin_assistant_id = "tolvar";
inline constexpr std::string_view builtin_assistant_name = "Tolvar";
inline constexpr std::string_view builtin_assistant_avatar = "\U0001F33F";
// The instructions the built-in assistant ships with.
extern const std::string_view builtin_system_prompt;

// Marked built-in and every shipped value as it came.
bool untouched_builtin(const assistants::Assistant& assistant);

// The README, with the optional files' lines in their order.
std::string readme_text(std::uint64_t private_chats_excluded, const std::vector<std::string>& optional_lines);

// Sorted members, two-space indentation, no final line feed.
Result<Bytes> json_bytes(const json::Value& envelope, std::string_view file_name);

// Sampling settings widened from single precision, as the archive keeps them.
json::Value widened_params(const assistants::GenerationParams& params);

// Reads the store through a connection of its own.
Result<BuiltEntries> build_entries(const inference::DataPaths& paths);

}  // namespace tolvar::backup::entries
