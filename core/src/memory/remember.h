// memory::remember: a fact the person typed or asked to keep becomes a new
// memory with one 'user_entry' version, behind three guards — the request
// id that makes a retry repeat its first answer, the secret refusal, and the
// duplicate check.
//
// One rule: two wordings are the same when normalize_wording makes them
// equal; find_duplicate is the one place that asks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core_error.h"
#include "db/sqlite.h"

namespace tolvar::memory {

inline constexpr std::size_t max_remember_chars = 500;

struct Remembered {
    std::string memory_id;
    bool replaced = false;  // on a replay: a "replaced" correction made the current wording
};

Result<std::string> remember(db::Connection& conn, std::string_view content, MemoryKind kind,
                             std::string_view request_id);
Result<Remembered> remember_replacing(db::Connection& conn, std::string_view content, MemoryKind kind,
                                      std::string_view request_id);

// The rows of one typed memory: the memory, its one 'user_entry' version
// and the audit event. No guard and no profile rebuild: remember runs it
// after its guards, the tool's bulk seeding runs it many times in one
// transaction and rebuilds the profile once.
Result<std::string> insert_typed_memory(db::Connection& conn, std::string_view content, MemoryKind kind);

struct DuplicateOf {
    std::string memory_id;
    std::string effective_from;
};
// An active memory whose current wording normalises to the same text (use
// in answers does not matter). Reads only; callers run it in their own
// transaction.
Result<std::optional<DuplicateOf>> find_duplicate(db::Connection& conn, std::string_view text);

// Lower-cased, curly apostrophes made straight, words trimmed of marks,
// contractions expanded, then everything but letters, digits and "#$%+€£"
// (and a minus sign before a digit) dropped, runs of dropped characters
// becoming one space. Pure.
std::string normalize_wording(std::string_view text);

}  // namespace tolvar::memory
