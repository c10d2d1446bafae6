// Knowledge folders: folders of the person's own files, indexed where they
// lie. One row per folder (knowledge_folder), one per file looked at
// (knowledge_file) and the file's text in passages with their vectors
// (knowledge_passage); the files on disk are never touched.
//
// One rule: no engine call runs with the store connection held. Reading,
// hashing, extracting and embedding happen outside the lock; the unchanged
// check and each file's rows are one transaction under it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core_error.h"
#include "db/chat_db.h"
#include "db/sqlite.h"
#include "engine/embedding.h"
#include "json.h"
#include "memory/ingest_request.h"
#include "regular_file.h"

namespace tolvar::knowledge {

inline constexpr std::string_view kCannotAddText = "That folder can't be added. Choose a folder that is on this device.";
// A name whose links go round and reach no folder: said as that, not as a
// folder elsewhere.
inline constexpr std::string_view kLinkLoopText =
    "That folder can't be added. Its name is a link that leads round in a loop, to no folder.";
inline constexpr std::string_view kNotInListText = "that folder is not in the list";
inline constexpr std::size_t kWalkEntryLimit = 50'000;
inline constexpr std::uint32_t kWalkFileLimit = 500;
inline constexpr std::size_t kPassageChars = 800;
// A paragraph longer than a passage is kept whole up to this, and cut beyond it.
inline constexpr std::size_t kLongestPassageChars = 4'000;

// Why a file of a folder was not indexed.
enum class FileSkip : std::uint8_t {
    none,        // indexed, or kept as it was
    not_read,    // of a kind that is not read, or past the walk's bound
    not_a_file,  // a FIFO, socket or device at the name
    too_large,
    unreadable,  // the system refused it, or its text could not be read
    too_slow,    // reading its text passed the time a file is given
    read_later,  // its reading ended for a reason outside its bytes: read again next time
};

// The entries of a folder that are not indexed: all of them, and those of
// each named reason (the rest were not read).
struct Skipped {
    std::uint32_t total = 0;
    std::uint32_t not_a_file = 0;
    std::uint32_t too_large = 0;
    std::uint32_t unreadable = 0;
    std::uint32_t too_slow = 0;
    std::uint32_t read_later = 0;
    friend bool operator==(const Skipped&, const Skipped&) = default;
};

struct KnowledgeFolder {
    std::string id;
    std::string name;
    std::string path;
    bool watching = false;
    bool gone = false;
    std::uint32_t file_count = 0;
    // As its walks and the changes since left them, one row per name.
    Skipped skipped;
};

// A folder as the page and the developer tool read it.
json::Value to_json(const KnowledgeFolder& folder);

struct AddedFolder {
    KnowledgeFolder folder;
    Skipped skipped;
};

std::optional<memory::IngestFormat> format_for_path(const std::filesystem::path& path);
std::uint64_t format_limit(memory::IngestFormat format);
std::vector<std::string> split_paragraphs(std::string_view text);

// The supported files under a folder, depth first, in path order: links
// neither followed nor counted, at most 50,000 entries; `skipped` holds the
// entries that are not candidates, by why (a FIFO, socket or device as not a
// file, whatever its name), none of them opened.
struct Walk {
    std::vector<std::filesystem::path> candidates;
    std::vector<std::pair<std::filesystem::path, FileSkip>> skipped;
};
Walk walk_folder(const std::filesystem::path& root);

// A read whose text could not be had, as the folder counts it: too slow
// (the document's own clock says so too), else waiting to be read again when
// the refusal says nothing of the bytes (a busy computer, a reader stopped or
// missing, no reading model, a stop), else unreadable.
FileSkip skip_of_read(const CoreError& error);

// Why the file was skipped, none when it was indexed or kept; its skip row
// says the same, and a name that can no longer be read loses its old text.
// Bytes whose text could not be had are refused once: the same bytes at the
// same name are passed over unread, whatever their time, until they change.
Result<FileSkip> index_file(db::ChatDb& db, std::string_view folder_id, const std::filesystem::path& folder_path,
                            const std::filesystem::path& file_path, std::string_view model_id, engine::Embed* engine);
// Walks `dir` under the folder at `root` (all of it when `rel` is empty),
// indexing its files and keeping a skip row for each entry left out under
// `rel`; answers the relative paths of the files it found.
Result<std::set<std::string, std::less<>>> index_walk(db::ChatDb& db, std::string_view folder_id,
                                                     const std::filesystem::path& root, const std::filesystem::path& dir,
                                                     std::string_view rel, engine::Embed* engine, bool hold_halfway);
// The folder's skipped entries once the whole folder was walked.
Result<Skipped> index_folder(db::ChatDb& db, std::string_view folder_id, const std::filesystem::path& folder_path,
                             engine::Embed* engine);

Result<AddedFolder> add_folder(db::ChatDb& db, std::string_view path, bool watching, engine::Embed* engine);
Result<KnowledgeFolder> get_folder(db::Connection& conn, std::string_view folder_id);
// Newest first, after marking the folders whose path vanished gone.
Result<std::vector<KnowledgeFolder>> list_folders(db::Connection& conn);
Result<KnowledgeFolder> set_watch(db::Connection& conn, std::string_view folder_id, bool watching, bool allowed);
Result<> mark_gone(db::Connection& conn, std::string_view folder_id);

// One changed or removed path under a watched folder. A path that lies
// outside the folder once links are resolved changes nothing; a directory
// that is gone takes every row under it, one that appeared is walked.
Result<> apply_file_event(db::ChatDb& db, std::string_view folder_id, const std::filesystem::path& path, bool deleted,
                          engine::Embed* engine);

// The whole folder walked again (after the watcher lost events): new and
// changed files indexed, rows of files no longer there removed.
Result<> rewalk_folder(db::ChatDb& db, std::string_view folder_id, engine::Embed* engine);

// The path relative to the folder with "/" separators (the whole path when
// it does not lie under it), each byte that is not UTF-8 written as \xHH.
std::string relative_path(const std::filesystem::path& folder, const std::filesystem::path& file);
// Whether every component of `folder` begins `path`.
bool lies_under(const std::filesystem::path& folder, const std::filesystem::path& path);

}  // namespace tolvar::knowledge
