// memory::corrections: changing the wording of an active memory without
// losing its history — the current version retired, a 'user_correction'
// version superseding it, and a correction_event saying when and why.
//
// One rule: the commitments relying on the superseded version are
// snapshotted once, inside the correction's own transaction, and a review is
// opened for them; nothing recomputes that set later.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_error.h"
#include "db/sqlite.h"
#include "memory/records.h"

namespace tolvar::memory {

// The new version's id. The effective-from text is accepted and unused: a
// correction takes effect when it is made.
Result<std::string> correct(db::Connection& conn, std::string_view memory_id, std::string_view content, MemoryKind kind,
                            std::string_view effective_from, std::optional<std::string_view> reason,
                            std::string_view request_id);
// Keeps an edited wording in place of the current one (reason "replaced").
Result<MemoryOutcome> keep_edited_version(db::Connection& conn, std::string_view memory_id, std::string_view text,
                                          std::string_view request_id);
// Puts back the wording a "replaced" correction superseded (reason "undone").
Result<std::string> undo_replacement(db::Connection& conn, std::string_view memory_id);

Result<std::optional<std::string>> find_open_correction_review(db::Connection& conn, std::string_view memory_id);
// Open commitments with no live link to the memory whose newest link to it
// is 'superseded-by'.
Result<std::vector<std::string>> find_unchecked_commitments(db::Connection& conn, std::string_view memory_id);

}  // namespace tolvar::memory
