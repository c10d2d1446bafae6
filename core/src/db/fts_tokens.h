// db::fts_tokens: the connection's FTS5 interface, and the tokens FTS5's
// default tokenizer (unicode61 with its default options) gives a text: the
// terms an FTS5 table declared without a tokenizer option indexes for it,
// read without writing the text anywhere.
//
// One rule: a token is cut to FTS5's longest term (32,768 bytes), as the
// index cuts it.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <functional>
#include <span>
#include <string_view>

namespace tolvar::db::fts_tokens {

// The connection's FTS5 interface, or nullptr without FTS5.
fts5_api* fts5_of(sqlite3* db);

// Calls token(i, term) for each token of texts[i] in order, repeats kept;
// SQLITE_OK or the error.
int tokens_each(sqlite3* db, std::span<const std::string_view> texts,
                const std::function<void(std::size_t, std::string_view)>& token);

}  // namespace tolvar::db::fts_tokens
