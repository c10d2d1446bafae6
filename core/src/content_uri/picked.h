// The careful steps between a path the person picked in a file dialog and
// the service that uses it: reading a document within its size limits,
// checking a model file's header, making a file name safe, a private scratch
// folder, and refusing content URIs, which this desktop app never opens.
//
// One rule: a picked file is measured before it is read, and every refusal
// is a value; nothing here writes to standard error or the log.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core_error.h"
#include "memory/ingest_request.h"
#include "network/ledger.h"

namespace tolvar::content_uri {

inline constexpr std::string_view scheme = "content://";
inline constexpr std::uint64_t max_picked_bytes = 26'214'400;  // any file, before it is read
inline constexpr std::uint64_t max_docx_bytes = 20'971'520;
inline constexpr std::uint64_t max_audio_bytes = 26'214'400;
inline constexpr std::uint64_t max_other_bytes = 10'485'760;
inline constexpr std::size_t max_name_bytes = 240;
inline constexpr std::size_t max_kept_extension_bytes = 16;
inline constexpr std::string_view fallback_name = "picked-file";

bool is_content_uri(std::string_view path);

std::uint64_t format_limit(memory::IngestFormat format);

// Fills file_bytes, format and (when it is empty or just "document:") origin.
Result<> pick_document(memory::IngestRequest& request, std::string_view path);

// Success, or the sentence the model import shows.
std::expected<void, std::string> check_gguf_file(const std::filesystem::path& path);

std::string safe_name(std::string_view name);

// A new folder base/"{prefix}-{pid}-{ns}" that only this user can enter; a
// name that already exists is an error, never a folder shared with another.
std::expected<std::filesystem::path, std::string> working_dir(const std::filesystem::path& base,
                                                              std::string_view prefix);

// The app's cache folder: $XDG_CACHE_HOME/tolvar, else ~/.cache/tolvar.
std::optional<std::filesystem::path> app_cache_dir();

// A network export to a content URI: written to a scratch folder, removed
// again, and refused; the answer is an error in every case.
CoreError export_to_content_uri(network::LedgerStore& ledger, std::string_view destination, std::string_view kind,
                                const network::ExportFilter& filter);

}  // namespace tolvar::content_uri
