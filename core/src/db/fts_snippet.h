// db::fts_snippet: the FTS5 auxiliary function
// bounded_snippet(table, column, open, close, ellipsis, tokens), the same
// excerpt FTS5's own snippet() picks and marks, found in time linear in the
// row's matches (snippet() scores every match against every other, so one
// long message with a common word took minutes) and bounded in size: a
// stretch of the text longer than max_stretch_chars between two tokens shown
// keeps its two ends around the ellipsis.
//
// One rule: one column per call, and the answer never holds more than
// tokens × (2 × max_stretch_chars) characters of the row's own text.
#pragma once

#include <sqlite3.h>

#include <cstddef>

namespace tolvar::db::fts_snippet {

inline constexpr std::size_t max_stretch_chars = 240;

// Registers bounded_snippet on the connection; SQLITE_OK or the error.
int install(sqlite3* db);

}  // namespace tolvar::db::fts_snippet
