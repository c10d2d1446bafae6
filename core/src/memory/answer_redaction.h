// memory::answer_redaction: chat replies that quoted something forgotten.
// A reply citing a deleted memory loses its text, reasoning and the deleted
// memories' snippets (its thread's rolling summary goes with them); a
// citation of a deleted document loses its quote. Lists are written back as
// compact JSON with sorted members; one that does not parse becomes "[]".
//
// None of these opens a transaction: they run in the caller's.
#pragma once

#include <string>
#include <string_view>

#include "core_error.h"
#include "db/sqlite.h"

namespace tolvar::memory {

inline constexpr std::string_view forgotten_answer_text =
    "A memory used in this answer was forgotten, so the answer text was removed.";

// A reference to a deleted memory, or one already marked forgotten.
Result<bool> message_cites_forgotten(db::Connection& conn, std::string_view message_id);
// Rewrites one finished reply when it cites something forgotten; true then.
Result<bool> redact_answer(db::Connection& conn, std::string_view message_id);
// Every reply that still shows a snippet of a deleted memory.
Result<> redact_forgotten_answers(db::Connection& conn);
// Every citation of a deleted document that still has its quote.
Result<> mark_forgotten_citations(db::Connection& conn);

}  // namespace tolvar::memory
