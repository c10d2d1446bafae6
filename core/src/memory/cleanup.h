// memory::cleanup: what documents leave behind — copies without a row,
// registry rows without a document, chat documents nothing remains of, and
// held-back candidates repeating a text the person turned down.
//
// One rule: a file is removed before the registry row that points at it, and
// an id that cannot be a file name is never turned into a path.
#pragma once

#include <cstdint>
#include <string_view>

#include "core_error.h"
#include "db/sqlite.h"
#include "inference/data_paths.h"

namespace tolvar::memory {

Result<> remove_orphaned_copy(db::Connection& conn, const inference::DataPaths& paths, std::string_view document_id);
Result<> clear_orphaned_extractions(db::Connection& conn, const inference::DataPaths& paths);
Result<bool> clear_gone_document_entry(db::Connection& conn, const inference::DataPaths& paths,
                                       std::string_view document_id);
// The copies of deleted chat documents; answers how many files went.
Result<std::uint64_t> remove_purged_record_copies(db::Connection& conn, const inference::DataPaths& paths);
// Both inside the caller's transaction.
Result<> retire_rejected_chat_document(db::Connection& conn, std::string_view document_id);
Result<> purge_quarantined_near_copies(db::Connection& conn, std::string_view document_id,
                                       std::string_view decided_text);

}  // namespace tolvar::memory
