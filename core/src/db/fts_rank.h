// db::fts_rank: the FTS5 auxiliary function
// cached_bm25(table, table_name, expression), the very score FTS5's bm25()
// gives (k1 = 1.2, b = 0.75, every column weighted 1), for a query whose
// match expression is passed again as its third argument and whose table
// lies in the main database under table_name.
//
// bm25() weighs each phrase by the number of rows of the whole table that
// hold it, and counts them again on every query: for a word most rows hold
// that count is the query's whole cost. Here a phrase's count is kept on the
// connection, by table and phrase, in blocks of rowids. The connection's own
// writes mark the blocks they touch (its update hook sees each row the index
// adds or drops), and a later query counts those blocks again through the
// index itself, so a write costs the next query one block, not the table.
// Another connection's commit (the data version moves), a change of schema,
// or an index whose row count the rows seen do not explain (emptied in one
// statement) drops the kept counts; inside a transaction, and for a table
// without its shadow table of row sizes, the counts are taken as bm25()
// takes them. Counting stops at half the table's rows, where the phrase's
// weight reaches its floor whatever the rest would be.
//
// One rule: the same value as bm25() for every row, bit for bit; an
// expression whose phrases cannot be read off it (anything but quoted
// phrases, a "*" after one, OR and AND) is counted on every query.
#pragma once

#include <sqlite3.h>

#include <cstddef>

namespace tolvar::db::fts_rank {

// Phrase counts kept per connection at most; past it they are dropped.
inline constexpr std::size_t max_kept_counts = 1024;

// Registers cached_bm25 on the connection, and the hook that follows its
// writes: SQLite keeps one update hook per connection, and another set in
// its place costs the kept counts (the next query takes its own back).
// SQLITE_OK or the error.
int install(sqlite3* db);

}  // namespace tolvar::db::fts_rank
