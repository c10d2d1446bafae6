/*
 * Keeps two choices as stored preferences, what to sync and what may use a metered connection, and
 * combines them into the scope of a session. Setting a choice runs in a savepoint, and a step up
 * to "all" also resets the peer cursors and logs messages with files again. without_files then
 * strips a single row for a session in which files do not travel.
 */
#include "sync/scope.h"

#include <algorithm>
#include <string>

#include "device_link/store.h"
#include "sync/peers.h"

namespace tolvar::sync::scope {

namespace {

constexpr std::string_view scope_what_key = "sync_what";
constexpr std::string_view scope_mobile_key = "sync_mobile_data";
constexpr std::string_view scope_files_lane = "files";

Result<> scope_sql(db::SqlResult<int> r) {
    if (!r) return std::unexpected(CoreError::from_sqlite(r.error()));
    return {};
}

// Both directions start over: every peer is pulled from the start again,
// and every message with files is entered at the end of the log, so the
// peers' next pull brings its files lane too.
Result<> start_scope_over(db::Connection& conn) {
    // Read first, because the new log entries name this device as their origin, also for messages
    // written elsewhere.
    auto device = TRY(local_device_id(conn));
    TRY(scope_sql(conn.execute("UPDATE sync_peer SET pulled_seq = 0")));
    constexpr auto with_files =
        "SELECT id FROM message WHERE attachments_json IS NOT NULL AND attachments_json NOT IN ('', '[]')";
    // The old entries go before the new ones are added, which keeps one entry per message and
    // gives each a fresh place at the end. from_peer stays NULL, so read_changes_after offers them
    // to every peer.
    TRY(scope_sql(conn.execute(std::string("DELETE FROM sync_log WHERE tbl = 'message' AND pk IN (") + with_files + ")")));
    TRY(scope_sql(conn.execute(std::string("INSERT INTO sync_log (tbl, pk, origin) SELECT 'message', id, ?1 FROM (") +
                             with_files + ")",
                         device)));
    return {};
}

// The choice and what it starts, together or not at all.
template <class Run>
Result<> scope_savepoint(db::Connection& conn, Run&& run) {
    auto sp = db::Savepoint::begin(conn, "sync_scope");
    if (!sp) return std::unexpected(CoreError::from_sqlite(sp.error()));
    // A failing run returns here before the commit, so the preference is not kept without the
    // restart it calls for.
    TRY(run());
    auto committed = sp->commit();
    if (!committed) return std::unexpected(CoreError::from_sqlite(committed.error()));
    return {};
}

}  // namespace

std::string_view name_of(WhatToSync what) { return what == WhatToSync::all ? "all" : "chats_memory"; }

std::string_view name_of(MobileData mobile) {
    switch (mobile) {
        case MobileData::all: return "all";
        case MobileData::wifi_only: return "wifi_only";
        case MobileData::chats_memory: break;
    }
    return "chats_memory";
}

std::optional<WhatToSync> what_from(std::string_view text) {
    if (text == "chats_memory") return WhatToSync::chats_memory;
    if (text == "all") return WhatToSync::all;
    return std::nullopt;
}

std::optional<MobileData> mobile_from(std::string_view text) {
    if (text == "chats_memory") return MobileData::chats_memory;
    if (text == "all") return MobileData::all;
    if (text == "wifi_only") return MobileData::wifi_only;
    return std::nullopt;
}

Result<WhatToSync> read_what(db::Connection& conn) {
    auto stored = TRY(device_link::read_pref(conn, scope_what_key));
    // Both an unset preference and a text what_from does not know fall back to the narrower
    // choice, so files do not travel by default.
    return stored ? what_from(*stored).value_or(WhatToSync::chats_memory) : WhatToSync::chats_memory;
}

Result<MobileData> read_mobile(db::Connection& conn) {
    auto stored = TRY(device_link::read_pref(conn, scope_mobile_key));
    return stored ? mobile_from(*stored).value_or(MobileData::chats_memory) : MobileData::chats_memory;
}

Result<> set_what(db::Connection& conn, WhatToSync what) {
    return scope_savepoint(conn, [&]() -> Result<> {
        const auto before = TRY(read_what(conn));
        TRY(device_link::write_pref(conn, scope_what_key, name_of(what)));
        // Only the step to "all" from something else starts over; storing "all" a second time
        // leaves cursors and log alone.
        if (before != WhatToSync::all && what == WhatToSync::all) TRY(start_scope_over(conn));
        return {};
    });
}

Result<> set_mobile(db::Connection& conn, MobileData mobile) {
    return scope_savepoint(conn, [&]() -> Result<> {
        const auto before = TRY(read_mobile(conn));
        TRY(device_link::write_pref(conn, scope_mobile_key, name_of(mobile)));
        // Files held back on a metered connection may travel now.
        if (before != MobileData::all && mobile == MobileData::all) TRY(start_scope_over(conn));
        return {};
    });
}

// Off a metered connection the mobile choice plays no part. On one, "all" with chats_memory gives
// no files and no hold, "all" with all gives files, and wifi_only holds everything back whatever
// the first choice is.
Scope scope_of(WhatToSync what, MobileData mobile, bool metered) {
    if (!metered) return {what == WhatToSync::all, false};
    if (mobile == MobileData::wifi_only) return {false, true};
    return {what == WhatToSync::all && mobile == MobileData::all, false};
}

Result<Scope> read_scope(db::Connection& conn, bool metered) {
    return scope_of(TRY(read_what(conn)), TRY(read_mobile(conn)), metered);
}

void without_files(merge::IncomingRow& row) {
    auto* live = std::get_if<merge::StoredRow>(&row.body);
    if (!live || !row.table) return;
    for (const auto& lane : row.table->lanes) {
        if (lane.name != scope_files_lane) continue;
        // Columns and stamp go together: a stamp left behind would speak for values that no longer
        // travel. Deletions have no lanes and pass through unchanged.
        for (auto column : lane.columns) live->cols.erase(std::string(column));
        live->stamps.erase(std::string(scope_files_lane));
    }
}

}  // namespace tolvar::sync::scope
