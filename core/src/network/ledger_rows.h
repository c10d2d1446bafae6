// Shared by the ledger's sources: the id expression, the column list and the
// one way a network_event row is read back.
#pragma once

#include <string_view>
#include <vector>

#include "core_error.h"
#include "db/sqlite.h"
#include "network/ledger.h"

namespace tolvar::network::rows {

// A random UUID version 4, made by the database.
inline constexpr std::string_view uuid_expression =
    "(lower(hex(randomblob(4)) || '-' || hex(randomblob(2)) || '-4' || substr(hex(randomblob(2)), 2) || '-' || "
    "substr('89ab', (abs(random()) % 4) + 1, 1) || substr(hex(randomblob(2)), 2) || '-' || hex(randomblob(6))))";

inline constexpr std::string_view event_columns =
    "id, at_ms, session_id, host, purpose, category, bytes_out, bytes_in, outcome, detail, confirmed_text, "
    "redirect_hops";

// One row in the order of event_columns. A purpose, category or outcome that
// is not a known name (case matters) fails the read.
Result<NetworkEvent> read_event(const db::Statement& row);

// Every row of a query over event_columns; the first unreadable row fails
// the whole call.
template <class... Args>
Result<std::vector<NetworkEvent>> read_events(db::Connection& conn, std::string_view sql, const Args&... args) {
    std::vector<NetworkEvent> out;
    std::optional<CoreError> failure;
    auto done = conn.for_each(
        sql,
        [&](db::Statement& row) {
            if (failure) return;
            auto event = read_event(row);
            if (!event) failure = std::move(event).error();
            else out.push_back(std::move(*event));
        },
        args...);
    if (!done) return std::unexpected(CoreError(done.error()));
    if (failure) return std::unexpected(std::move(*failure));
    return out;
}

}  // namespace tolvar::network::rows
