// memory::documents: a source document's row and its stored copy, the runs
// of extractors over it, the document's registry row and the claim that
// keeps one document from being read twice into one store at once.
//
// One rule: an id becomes a file name only when it is letters, digits, "-"
// and "_"; any other id never reaches the disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core_error.h"
#include "db/sqlite.h"
#include "inference/data_paths.h"
#include "memory/file_name_id.h"
#include "memory/ingest_request.h"

namespace tolvar::memory {

inline constexpr std::string_view chat_message_prefix = "chat message ";
inline constexpr std::string_view photo_prefix = "photo in message ";
inline constexpr std::string_view typed_prefix = "typed in Remember ";
inline constexpr std::string_view brought_prefix = "brought from ";
inline constexpr std::string_view instant_extractor = "chat-instant-1";

// The id and time expressions of the tables, as statement text.
const std::string& id_sql();
const std::string& now_sql();
// Inside the text (its end included) and not inside a character.
bool is_char_boundary(std::string_view text, std::size_t at);

bool is_chat_origin(std::string_view origin);
// The copy's path; StorageFailure for an id that cannot be a file name.
Result<std::filesystem::path> stored_copy_path(const inference::DataPaths& paths, std::string_view document_id);
// The most a stored copy holds: the limit of the kind its origin names.
std::uint64_t stored_copy_limit(std::string_view origin);

Result<std::string> new_row_id(db::Connection& conn);
// Folder, then the synced copy, then the row; a failed insert leaves the
// copy for the caller to remove.
Result<> write_stored_copy(db::Connection& conn, const inference::DataPaths& paths, std::string_view document_id,
                           const IngestRequest& request, std::string_view content_hash);
// Replaces the document's 'extraction_run' registry row; in the caller's
// transaction, if any.
Result<> record_extraction_step(db::Connection& conn, std::string_view document_id, std::string_view step);
Result<std::string> start_extraction_run(db::Connection& conn, std::string_view document_id,
                                         const IngestRequest& request);
Result<> mark_candidates_pending(db::Connection& conn, std::string_view document_id);
Result<> fail_extraction_run(db::Connection& conn, std::string_view run_id);
Result<> stop_extraction_run(db::Connection& conn, std::string_view run_id);
Result<bool> latest_run_is_instant(db::Connection& conn, std::string_view document_id);
Result<bool> document_has_instant_run(db::Connection& conn, std::string_view document_id);
Result<std::optional<std::string>> interrupted_extraction_origin(db::Connection& conn, std::string_view document_id);
Result<bool> origin_is_deleted(db::Connection& conn, std::string_view origin);

// A claim on (store file, content hash), held in one process-wide set;
// taken after the store's lock whenever both are held.
class ExtractionGuard {
public:
    // ExtractionInProgress when the pair is already claimed.
    static Result<ExtractionGuard> claim(const std::filesystem::path& store, std::string_view content_hash);
    // Whether an extraction holds the pair now.
    static bool claimed(const std::filesystem::path& store, std::string_view content_hash);
    ExtractionGuard(ExtractionGuard&& other) noexcept;
    ExtractionGuard& operator=(ExtractionGuard&&) = delete;
    ExtractionGuard(const ExtractionGuard&) = delete;
    ~ExtractionGuard();

private:
    ExtractionGuard(std::string store, std::string hash) : store_(std::move(store)), hash_(std::move(hash)) {}
    std::string store_;
    std::string hash_;
    bool live_ = true;
};

}  // namespace tolvar::memory
