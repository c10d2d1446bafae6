// search_fold: one folding of search text for both sides of a LIKE — the
// typographic quotes mapped to their plain forms, then lower-cased.
//
// One rule: fold_text, the SQL function every connection gets, folds with the
// program's full Unicode lower-case, so a stored "Über" meets a query folded
// by fold_query; fold_sql (SQLite's ASCII-only lower) stays for the callers
// that compare with it.
#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>

namespace tolvar::search_fold {

// The quote mapping and full lower-case of a text, as the program folds it.
std::string fold_query(std::string_view text);

// The expression wrapped in the eleven quote replaces and SQLite's lower.
std::string fold_sql(std::string_view expression);

// Registers fold_text(x) (NULL stays NULL) on the connection; SQLITE_OK or the error.
int install(sqlite3* db);

}  // namespace tolvar::search_fold
