// Statement helpers the chat stores share: run a query and read its rows
// into records, with every SQLite failure as a CoreError.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "chat/records.h"
#include "core_error.h"
#include "db/sqlite.h"
#include "records/checks.h"
#include "utf8.h"

namespace tolvar::chat::rows {

template <class Read>
using RowOf = typename std::invoke_result_t<Read, const db::Statement&>::value_type;

// The statement, prepared with its parameters bound.
template <class... Args>
Result<db::Statement> bound(db::Connection& conn, std::string_view sql, const Args&... args) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(CoreError::from_sqlite(stmt.error()));
    if (auto b = stmt->bind_all(args...); !b) return std::unexpected(CoreError::from_sqlite(b.error()));
    return std::move(*stmt);
}

inline Result<bool> step(db::Statement& stmt) {
    auto more = stmt.step();
    if (!more) return std::unexpected(CoreError::from_sqlite(more.error()));
    return *more;
}

// Every row of the query through read (a row → Result<T>), in order.
template <class Read, class... Args>
Result<std::vector<RowOf<Read>>> read_all(db::Connection& conn, std::string_view sql, Read read, const Args&... args) {
    auto stmt = TRY(bound(conn, sql, args...));
    std::vector<RowOf<Read>> out;
    while (TRY(step(stmt))) out.push_back(TRY(read(stmt)));
    return out;
}

// The first row through read, or none.
template <class Read, class... Args>
Result<std::optional<RowOf<Read>>> read_first(db::Connection& conn, std::string_view sql, Read read,
                                              const Args&... args) {
    auto stmt = TRY(bound(conn, sql, args...));
    if (!TRY(step(stmt))) return std::optional<RowOf<Read>>{};
    std::optional<RowOf<Read>> row(TRY(read(stmt)));
    // A writing statement (INSERT … RETURNING) commits only when it runs to
    // its end: a failed commit must fail the call, not vanish.
    if (!sqlite3_stmt_readonly(stmt.handle()))
        while (TRY(step(stmt))) {}
    return row;
}

// Runs one statement; answers the number of rows it changed.
template <class... Args>
Result<int> execute(db::Connection& conn, std::string_view sql, const Args&... args) {
    auto changed = conn.execute(sql, args...);
    if (!changed) return std::unexpected(CoreError::from_sqlite(changed.error()));
    return *changed;
}

// Runs a one-row update; `missing` is the error when it changed no row.
template <class... Args>
Result<> update_one(db::Connection& conn, const CoreError& missing, std::string_view sql, const Args&... args) {
    if (TRY(execute(conn, sql, args...)) == 0) return std::unexpected(missing);
    return {};
}

// Whether the query gives a row.
template <class... Args>
Result<bool> exists(db::Connection& conn, std::string_view sql, const Args&... args) {
    auto found = read_first(conn, sql, [](const db::Statement&) -> Result<bool> { return true; }, args...);
    if (!found) return std::unexpected(found.error());
    return found->has_value();
}

// TooLong when the text has more than max characters.
using tolvar::records::within;

// Two columns written together, or both NULL.
inline std::pair<std::optional<std::string>, std::optional<std::string>> pair_or_nulls(
    std::optional<std::pair<std::string, std::string>> both) {
    if (!both) return {};
    return {std::move(both->first), std::move(both->second)};
}

// A change the chat stores refuse, with the sentence the person sees.
inline CoreError refused(std::string reason) { return errors::InvalidChatOperation{std::move(reason)}; }
inline CoreError unknown_thread(std::string_view id) { return errors::UnknownThread{std::string(id)}; }

// A chat record's columns through the one check every writer of `table`
// uses: a text past its bound is TooLong, any other refusal
// InvalidChatOperation with its reason.
Result<> checked(const tolvar::records::Table& table, tolvar::records::Fields fields);

}  // namespace tolvar::chat::rows
