// The log and document-export commands: the app log for the logs view, and
// saving the log or a rendered document to a place the person chose.
//
// One rule: nothing is written inside the app's data folder or through a
// symbolic link, and a save never leaves a partial file: the bytes go to a
// new temporary file in the chosen folder (opened by descriptor, so the
// folder checked is the folder written) and are renamed over the target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/host.h"

namespace tolvar::commands::logs {

inline constexpr std::size_t max_extra_lines = 600;
inline constexpr std::size_t max_extra_line_chars = 512;
inline constexpr std::size_t max_document_bytes = 33'554'432;

// Why a chosen place is refused; other saves outside the data folder give
// the same words.
inline constexpr std::string_view inside_own = "the place is inside Tolvar's own folder";
inline constexpr std::string_view no_folder = "the folder does not exist";
inline constexpr std::string_view through_link = "the file cannot be saved through a symbolic link";

// Tab, line feed and carriage return become a space; other control
// characters are dropped; at most 512 characters are kept.
std::string clean_extra_line(std::string_view line);

// Where a save goes: the chosen folder's real path and the file name.
struct Destination {
    std::filesystem::path folder;
    std::string name;
    std::filesystem::path target() const { return folder / name; }
};

using Checked = std::expected<Destination, std::string>;  // or the refusal sentence

Checked check_log_destination(const std::filesystem::path& data_dir, std::string_view chosen);
Checked check_doc_export_destination(const std::filesystem::path& data_dir, std::string_view chosen);

// Writes the bytes as the destination's file (mode before the process's
// mask); errors are the sentence or the system's error text.
std::expected<void, std::string> save_in_folder(const std::filesystem::path& data_dir, const Destination& destination,
                                                std::span<const std::uint8_t> bytes, unsigned mode);

// The body of "doc_export_save" after decoding: the path written, or the
// refusal reason.
std::expected<std::string, std::string> save_document(const std::filesystem::path& data_dir, std::string_view chosen,
                                                      std::span<const std::uint8_t> bytes);

void register_log_commands(ipc::BodyRegistry& registry);

}  // namespace tolvar::commands::logs
