// This device's sync identity and one row of state per paired device that
// syncs (`sync_peer`): both ends' switches, the key question, the cursors.
//
// One rule: the state lives only in the table; every operation is a few
// statements on the caller's connection and holds nothing in memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_error.h"
#include "db/sqlite.h"

namespace tolvar::sync {

struct SyncPeer {
    std::string peer_key;
    std::optional<std::string> device_id;
    std::string name;
    std::optional<std::string> kind;
    std::optional<std::string> role;
    bool allow = false;
    bool peer_allows = false;
    bool want = false;
    std::string key_state;
    std::optional<std::string> pending_offer;
    std::optional<std::int64_t> offer_expires_ms;
    std::int64_t pulled_seq = 0;
    std::int64_t pushed_seq = 0;
    std::optional<std::int64_t> first_sync_ms;
    std::optional<std::int64_t> last_ok_ms;
    std::optional<std::string> last_error;
    bool paused = false;
    std::optional<std::int64_t> check_requested_ms;
};

struct PairingPrompt {
    std::string peer_key;
    std::string name;
    std::optional<std::string> kind;  // always absent here
    std::string role;
};

Result<bool> is_enabled(db::Connection& conn);
Result<std::optional<std::string>> get_device_id(db::Connection& conn);
Result<std::string> local_device_id(db::Connection& conn);
Result<std::vector<SyncPeer>> list_peers(db::Connection& conn);
Result<std::optional<SyncPeer>> get_peer(db::Connection& conn, std::string_view peer_key);
Result<> upsert_peer(db::Connection& conn, std::string_view peer_key, std::string_view name,
                     std::optional<std::string_view> kind, std::optional<std::string_view> role,
                     std::string_view key_state);
// Each answers whether both ends now allow.
Result<bool> set_allow(db::Connection& conn, std::string_view peer_key, bool allow);
Result<bool> answer_prompt(db::Connection& conn, std::string_view peer_key, bool yes);
Result<> request_now(db::Connection& conn, std::string_view peer_key);
Result<> peer_hello(db::Connection& conn, std::string_view peer_key, bool allow_sync, bool declined);
Result<> record_peer_hello(db::Connection& conn, std::string_view peer_key, std::string_view device_id,
                           std::string_view name, std::optional<std::string_view> kind, bool allow_sync,
                           bool declined);
// The device is no longer paired: its row goes, and with it what this
// device kept for that peer alone (the rows it refused, the lanes it was
// sent without), unless the same device is still paired under another key.
Result<> forget_peer(db::Connection& conn, std::string_view peer_key);
Result<std::vector<std::string>> pending_key_prompts(db::Connection& conn);
Result<std::vector<PairingPrompt>> list_old_pairing_prompts(db::Connection& conn);

// The one reader of a device's sync id that another device or the tool
// names (a peer's, or the maker of a change): refused in words when it holds
// a byte that is not UTF-8, a NUL or another character a shown name never
// carries, since it is stored beside each change, compared to order them
// and shown.
Result<> check_device_id(std::string_view id);

// Unix milliseconds, 0 before 1970.
std::int64_t wall_now_ms();

}  // namespace tolvar::sync
