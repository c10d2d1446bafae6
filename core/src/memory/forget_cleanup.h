// memory::forget_cleanup: what runs after a Forget's purge committed. The
// stored copies go, the keyword indexes are rebuilt, the log is truncated and
// the file vacuumed, and a residue check writes "purged" or "residue found"
// into the deletion record. Each step records its progress in the Forget's
// registry row, so a clean-up that stopped is continued by the next Forget of
// the same target or at the next start.
//
// One rule: the store's lock is taken per step, never across the clean-up,
// so replies keep being stored while it runs; VACUUM waits until no reply is
// streaming, up to a limit, and stops the clean-up quietly past it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core_error.h"
#include "db/chat_db.h"
#include "db/sqlite.h"
#include "inference/data_paths.h"
#include "memory/forget.h"
#include "startup/disk_space.h"

namespace tolvar::memory {

struct CleanupOptions {
    // The real probe when null.
    startup::disk_space::SpaceProbe* space = nullptr;
    // True while a reply is streaming; VACUUM waits for false.
    std::function<bool()> replies_streaming;
    std::chrono::milliseconds streaming_wait{std::chrono::minutes(10)};
    // True once the clean-up should stop at its next step (the app quits).
    std::function<bool()> stop_requested;
};

// Success also covers an orderly early stop; the row and the record then
// keep their pending step and result.
Result<> complete_forget(db::ChatDb& db, const inference::DataPaths& paths, EntityKind kind, std::string_view id,
                         std::string_view row_id, std::string_view step, std::string_view record_id,
                         const CleanupOptions& options = {});
Result<> complete_forget(db::Connection& conn, const inference::DataPaths& paths, EntityKind kind,
                         std::string_view id, std::string_view row_id, std::string_view step,
                         std::string_view record_id, const CleanupOptions& options = {});

// Deletes the saved prompt-cache slot of every thread with a reply citing a
// deleted memory. Errors are ignored.
void clear_forgotten_slots(db::Connection& conn, const std::filesystem::path& root);

// "PRAGMA wal_checkpoint(TRUNCATE)"; false when another connection blocked it.
Result<bool> checkpoint_truncate(db::Connection& conn);

// The residue of a forgotten target still in its rows (0 when clean).
Result<std::int64_t> residue_count(db::Connection& conn, EntityKind kind, std::string_view id);

// A forgotten document's stored copy removed: gone, or never there, is true;
// present, unremovable or an id that names no file, false.
bool remove_stored_copy(const inference::DataPaths& paths, std::string_view id);
// The copies of the documents the store holds as deleted (forgotten here, or
// retired by a paired device or a restore) removed as a forget removes its
// own, of `ids` when given, else of every one; the count still on disk after.
Result<std::uint64_t> remove_forgotten_copies(db::Connection& conn, const inference::DataPaths& paths,
                                              std::span<const std::string> ids = {});

// Continues every Forget past its purge; the deletion record ids, in order.
Result<std::vector<std::string>> resume_forgets(db::Connection& conn, const inference::DataPaths& paths,
                                                const CleanupOptions& options = {});

}  // namespace tolvar::memory
