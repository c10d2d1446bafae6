// The sync link's store calls: each is one closure on the app's shared
// connection that runs one core sync operation or one statement on the
// peer's `sync_peer` row. The link never opens the database itself.
//
// One rule: a call's closure runs once under the connection's lock and
// holds nothing after it; no call takes the session's state lock, so the
// order is always state lock, then connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_error.h"
#include "db/chat_db.h"
#include "sync/apply.h"
#include "sync/peers.h"
#include "sync/sqlite_store.h"

namespace tolvar::link::sync_calls {

// What a Hello needs from the store, in one call.
struct HelloFacts {
    std::string device_id;
    std::int64_t pulled = 0;   // the peer row's pulled_seq, never below 0
    std::int64_t highest = 0;  // this device's change log, never below 0
    bool allow = false;        // allow and not paused
    bool want = false;
    std::optional<std::int64_t> last_sync;
};

Result<std::vector<sync::SyncPeer>> list_peers_call(db::ChatDb& store);
Result<std::string> local_device_id_call(db::ChatDb& store);
Result<std::vector<sync::sqlite_store::TombstoneRecord>> read_tombstones_call(db::ChatDb& store);
Result<HelloFacts> hello_facts_call(db::ChatDb& store, std::string_view peer_key);
Result<> record_peer_hello_call(db::ChatDb& store, std::string_view peer_key, std::string_view device_id,
                                std::string_view name, std::optional<std::string_view> kind, bool allow_sync,
                                bool declined);
Result<> enable_sync_call(db::ChatDb& store);
Result<bool> rewind_clock_call(db::ChatDb& store, std::int64_t peer_now_ms, std::int64_t now_ms);
Result<> set_last_error_call(db::ChatDb& store, std::string_view peer_key, std::optional<std::string_view> text);
Result<> mark_key_shared_call(db::ChatDb& store, std::string_view peer_key);
Result<> record_sync_ok_call(db::ChatDb& store, std::string_view peer_key, std::optional<std::int64_t> pulled,
                             std::optional<std::int64_t> pushed, std::int64_t now_ms);
Result<> set_pushed_call(db::ChatDb& store, std::string_view peer_key, std::int64_t position);
// The rows of ours the peer named refused in its ack, each kept aside at the
// version it pulled (up to `upto`), so that version is not sent to it again.
// `kept_here`: this device keeps them itself (their text is not UTF-8).
Result<> keep_refused_call(db::ChatDb& store, std::string_view peer_device_id,
                           const std::vector<sync::apply::Refusal>& refused, std::int64_t upto, bool kept_here = false);
Result<std::vector<sync::sqlite_store::StandingRefusal>> standing_refusals_call(db::ChatDb& store,
                                                                               std::string_view peer_device_id);
// Keeps this session's refusals of the peer's rows, then answers every one
// that still stands.
Result<std::vector<sync::apply::Refusal>> refused_here_call(db::ChatDb& store, std::string_view peer_device_id,
                                                            const std::vector<sync::apply::Refusal>& now);
// The lanes left out of what the peer was sent, kept until it names them;
// then the rows kept for the lanes it now names go into the log again.
Result<> keep_withheld_call(db::ChatDb& store, std::string_view peer_device_id,
                            const std::vector<sync::sqlite_store::WithheldLane>& withheld);
Result<std::int64_t> release_withheld_call(db::ChatDb& store, std::string_view peer_device_id,
                                           const std::vector<std::string>& named);
Result<sync::sqlite_store::ChangePage> changes_after_call(db::ChatDb& store, std::int64_t after,
                                                          std::string_view peer_device_id, std::uint64_t limit);
// The rows, then the peer's cursor; a failed cursor fails the call although
// the rows are in.
Result<sync::apply::BatchOutcome> apply_batch_call(db::ChatDb& store, std::string_view origin, std::int64_t now_ms,
                                                   const std::vector<sync::apply::IncomingRow>& rows,
                                                   std::string_view peer_key, std::int64_t position);
// Tombstones never move a cursor.
Result<sync::apply::BatchOutcome> apply_tombs_call(db::ChatDb& store, std::string_view origin, std::int64_t now_ms,
                                                   const std::vector<sync::apply::IncomingRow>& rows);

}  // namespace tolvar::link::sync_calls
