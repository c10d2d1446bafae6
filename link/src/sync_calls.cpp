/*
 * Gives the link its database calls for sync, each of which borrows the store's connection through
 * with_conn for one piece of work and hands back a plain result or the error. Two names for the
 * other device run through them: peer_key picks the row in sync_peer that holds positions, key
 * state and last error, while peer_device_id goes with the change log and the refused and withheld
 * records. Calls that keep or release such records write inside an immediate transaction and
 * commit last. The pulled position moves only after the rows before it were applied, and the next
 * hello reports it.
 */
#include "sync_calls.h"

#include "db/tx.h"
#include "sync/enable.h"

namespace tolvar::link::sync_calls {

namespace {

// Drops whatever execute yields on success, so an UPDATE that matches no row counts as done: a
// caller with an unknown peer_key gets no error from the calls built on this.
Result<> statement(db::Connection& conn, std::string_view sql, const auto&... args) {
    auto done = conn.execute(sql, args...);
    if (!done) return std::unexpected(CoreError::from_sqlite(done.error()));
    return {};
}

}  // namespace

Result<std::vector<sync::SyncPeer>> list_peers_call(db::ChatDb& store) {
    return store.with_conn([](db::Connection& conn) { return sync::list_peers(conn); });
}

Result<std::string> local_device_id_call(db::ChatDb& store) {
    return store.with_conn([](db::Connection& conn) { return sync::local_device_id(conn); });
}

Result<std::vector<sync::sqlite_store::TombstoneRecord>> read_tombstones_call(db::ChatDb& store) {
    return store.with_conn([](db::Connection& conn) { return sync::sqlite_store::read_tombstones(conn); });
}

// A peer without a row is no error: its fields keep the defaults of HelloFacts, and only device_id
// and highest are filled in.
Result<HelloFacts> hello_facts_call(db::ChatDb& store, std::string_view peer_key) {
    return store.with_conn([&](db::Connection& conn) -> Result<HelloFacts> {
        HelloFacts facts;
        facts.device_id = TRY(sync::local_device_id(conn));
        if (auto peer = TRY(sync::get_peer(conn, peer_key))) {
            // A negative stored position is reported as 0, so -1 and 0 look the same to the other
            // side.
            facts.pulled = std::max<std::int64_t>(peer->pulled_seq, 0);
            // Pausing withdraws the permission without erasing it: allow set and paused set gives
            // false here, and the stored allow counts again once paused is cleared. `want` is
            // passed on even while paused.
            facts.allow = peer->allow && !peer->paused;
            facts.want = peer->want;
            facts.last_sync = peer->last_ok_ms;
        }
        facts.highest = std::max<std::int64_t>(TRY(sync::sqlite_store::max_log_seq(conn)), 0);
        return facts;
    });
}

Result<> record_peer_hello_call(db::ChatDb& store, std::string_view peer_key, std::string_view device_id,
                                std::string_view name, std::optional<std::string_view> kind, bool allow_sync,
                                bool declined) {
    return store.with_conn([&](db::Connection& conn) {
        return sync::record_peer_hello(conn, peer_key, device_id, name, kind, allow_sync, declined);
    });
}

Result<> enable_sync_call(db::ChatDb& store) {
    return store.with_conn([](db::Connection& conn) -> Result<> {
        TRY(sync::enable::enable(conn));
        return {};
    });
}

// The other device's time comes first and this device's second; both are plain integers, so the
// compiler won't notice a swap.
Result<bool> rewind_clock_call(db::ChatDb& store, std::int64_t peer_now_ms, std::int64_t now_ms) {
    return store.with_conn(
        [&](db::Connection& conn) { return sync::sqlite_store::rewind_clock(conn, peer_now_ms, now_ms); });
}

// An empty optional stores NULL and so clears the error; record_sync_ok_call clears it as well.
Result<> set_last_error_call(db::ChatDb& store, std::string_view peer_key, std::optional<std::string_view> text) {
    return store.with_conn([&](db::Connection& conn) {
        return statement(conn, "UPDATE sync_peer SET last_error = ?2 WHERE peer_key = ?1", peer_key, text);
    });
}

// The state and the offer's two columns change in one UPDATE, so no reader sees a shared key with
// its offer still pending.
Result<> mark_key_shared_call(db::ChatDb& store, std::string_view peer_key) {
    return store.with_conn([&](db::Connection& conn) {
        return statement(conn,
                         "UPDATE sync_peer SET key_state = ?2, pending_offer = NULL, offer_expires_ms = NULL WHERE "
                         "peer_key = ?1",
                         peer_key, std::string_view("shared"));
    });
}

// COALESCE keeps the stored position where the argument is empty: with 40 pulled and 12 pushed, a
// call with pulled 55 and no pushed leaves 55 and 12. first_sync_ms is written only while it is
// NULL, so it keeps the time of the first success, while last_ok_ms moves with each one.
Result<> record_sync_ok_call(db::ChatDb& store, std::string_view peer_key, std::optional<std::int64_t> pulled,
                             std::optional<std::int64_t> pushed, std::int64_t now_ms) {
    return store.with_conn([&](db::Connection& conn) {
        return statement(conn,
                         "UPDATE sync_peer SET pulled_seq = COALESCE(?2, pulled_seq), pushed_seq = COALESCE(?3, "
                         "pushed_seq), first_sync_ms = COALESCE(first_sync_ms, ?4), last_ok_ms = ?4, last_error = "
                         "NULL, check_requested_ms = NULL WHERE peer_key = ?1",
                         peer_key, pulled, pushed, now_ms);
    });
}

// The position is written as given, without a comparison with the stored one, so a lower value
// moves it back.
Result<> set_pushed_call(db::ChatDb& store, std::string_view peer_key, std::int64_t position) {
    return store.with_conn([&](db::Connection& conn) {
        return statement(conn, "UPDATE sync_peer SET pushed_seq = ?2 WHERE peer_key = ?1", peer_key, position);
    });
}

// One transaction covers the whole list, and a row that fails returns before the commit. All
// refusals of a call are filed under the same `upto`. An empty list never borrows the connection.
Result<> keep_refused_call(db::ChatDb& store, std::string_view peer_device_id,
                           const std::vector<sync::apply::Refusal>& refused, std::int64_t upto, bool kept_here) {
    if (refused.empty()) return {};
    return store.with_conn([&](db::Connection& conn) -> Result<> {
        auto tx = TRY(db::Tx::immediate(conn));
        for (const auto& r : refused)
            TRY(sync::sqlite_store::keep_refused_by(conn, peer_device_id, r.table, r.pk, upto, r.reason, kept_here));
        return tx.commit();
    });
}

Result<> keep_withheld_call(db::ChatDb& store, std::string_view peer_device_id,
                            const std::vector<sync::sqlite_store::WithheldLane>& withheld) {
    if (withheld.empty()) return {};
    return store.with_conn([&](db::Connection& conn) -> Result<> {
        auto tx = TRY(db::Tx::immediate(conn));
        for (const auto& w : withheld) TRY(sync::sqlite_store::keep_withheld(conn, peer_device_id, w));
        return tx.commit();
    });
}

// Answers what release_withheld reports, and 0 when no names are given or none of them is held.
// The count is handed back only once the commit went through.
Result<std::int64_t> release_withheld_call(db::ChatDb& store, std::string_view peer_device_id,
                                           const std::vector<std::string>& named) {
    if (named.empty()) return 0;
    return store.with_conn([&](db::Connection& conn) -> Result<std::int64_t> {
        // Every session start asks; almost none has anything to release, and
        // a write transaction for nothing would wait on any other writer.
        if (!TRY(sync::sqlite_store::holds_withheld(conn, peer_device_id, named))) return 0;
        // The look above ran outside this transaction, so its answer only decides whether to open
        // one; the release itself works on what is held by now.
        auto tx = TRY(db::Tx::immediate(conn));
        auto released = TRY(sync::sqlite_store::release_withheld(conn, peer_device_id, named));
        TRY(tx.commit());
        return released;
    });
}

Result<std::vector<sync::sqlite_store::StandingRefusal>> standing_refusals_call(db::ChatDb& store,
                                                                               std::string_view peer_device_id) {
    return store.with_conn([&](db::Connection& conn) { return sync::sqlite_store::standing_refusals(conn, peer_device_id); });
}

// Has no shortcut for an empty `now`, unlike the keep calls above: the stored list is still wanted
// then. It is read after the commit, so the answer includes what this call has just kept.
Result<std::vector<sync::apply::Refusal>> refused_here_call(db::ChatDb& store, std::string_view peer_device_id,
                                                            const std::vector<sync::apply::Refusal>& now) {
    return store.with_conn([&](db::Connection& conn) -> Result<std::vector<sync::apply::Refusal>> {
        auto tx = TRY(db::Tx::immediate(conn));
        TRY(sync::sqlite_store::keep_refused_here(conn, peer_device_id, now));
        TRY(tx.commit());
        return sync::sqlite_store::refused_here(conn, peer_device_id);
    });
}

Result<sync::sqlite_store::ChangePage> changes_after_call(db::ChatDb& store, std::int64_t after,
                                                          std::string_view peer_device_id, std::uint64_t limit) {
    return store.with_conn([&](db::Connection& conn) {
        return sync::sqlite_store::read_changes_after(conn, after, peer_device_id, limit);
    });
}

// The order matters: if applying fails, TRY returns before the position moves. With 100 stored and
// a batch up to 120, a failure leaves 100, and hello_facts_call goes on reporting 100. A batch
// without rows still moves the position.
Result<sync::apply::BatchOutcome> apply_batch_call(db::ChatDb& store, std::string_view origin, std::int64_t now_ms,
                                                   const std::vector<sync::apply::IncomingRow>& rows,
                                                   std::string_view peer_key, std::int64_t position) {
    return store.with_conn([&](db::Connection& conn) -> Result<sync::apply::BatchOutcome> {
        auto report = TRY(sync::sqlite_store::apply_incoming_batch(conn, origin, now_ms, rows));
        TRY(statement(conn, "UPDATE sync_peer SET pulled_seq = ?2 WHERE peer_key = ?1", peer_key, position));
        return report;
    });
}

// Takes the same way in as apply_batch_call but leaves pulled_seq alone, so it has no peer_key or
// position to ask for.
Result<sync::apply::BatchOutcome> apply_tombs_call(db::ChatDb& store, std::string_view origin, std::int64_t now_ms,
                                                   const std::vector<sync::apply::IncomingRow>& rows) {
    return store.with_conn([&](db::Connection& conn) {
        return sync::sqlite_store::apply_incoming_batch(conn, origin, now_ms, rows);
    });
}

}  // namespace tolvar::link::sync_calls
