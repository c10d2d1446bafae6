/*
 * Keeps the `sync_peer` rows, one per paired key, and settles which id this device goes by. A row
 * is made from the pairing record by ensure_row or directly by upsert_peer. After that, a hello
 * from the other device writes its side (`peer_allows`), while set_allow and answer_prompt write
 * this side (`allow` and `want`). The two sides meet in `key_state`, where a hello can raise the
 * question that pending_key_prompts lists and answer_prompt settles. Statement results pass
 * through peer_sql, so a SQLite failure leaves each function early as a CoreError.
 */
#include "sync/peers.h"

#include <fmt/format.h>

#include <chrono>

#include "db/tx.h"
#include "device_link/primitives.h"
#include "utf8.h"

namespace tolvar::sync {

namespace {

// read_peer reads these by position, from `peer_key` at 0 to `check_requested_ms` at 17. A column
// added, dropped or moved here must change the indexes there too, or fields silently take each
// other's values.
constexpr std::string_view peer_columns =
    "peer_key, device_id, name, kind, role, allow, peer_allows, want, key_state, pending_offer, offer_expires_ms, "
    "pulled_seq, pushed_seq, first_sync_ms, last_ok_ms, last_error, paused, check_requested_ms";

constexpr std::string_view not_paired_text = "This device is not paired.";

// Turns a SQLite error into a CoreError so that TRY can pass it up. A void result has no value to
// move out, hence the separate branch.
template <class T>
Result<T> peer_sql(db::SqlResult<T> r) {
    if (!r) return std::unexpected(CoreError::from_sqlite(r.error()));
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*r);
}

SyncPeer read_peer(const db::Statement& s) {
    SyncPeer p;
    p.peer_key = s.text(0);
    p.device_id = s.optional_text(1);
    p.name = s.text(2);
    p.kind = s.optional_text(3);
    p.role = s.optional_text(4);
    p.allow = s.int64(5) != 0;
    p.peer_allows = s.int64(6) != 0;
    p.want = s.int64(7) != 0;
    p.key_state = s.text(8);
    p.pending_offer = s.optional_text(9);
    p.offer_expires_ms = s.optional_int64(10);
    p.pulled_seq = s.int64(11);
    p.pushed_seq = s.int64(12);
    p.first_sync_ms = s.optional_int64(13);
    p.last_ok_ms = s.optional_int64(14);
    p.last_error = s.optional_text(15);
    p.paused = s.int64(16) != 0;
    p.check_requested_ms = s.optional_int64(17);
    return p;
}

// The other end's switch as its last hello left it. A key with no row counts as not allowing.
Result<bool> peer_allows(db::Connection& conn, std::string_view peer_key) {
    auto v = TRY(peer_sql(conn.query_value<std::int64_t>("SELECT peer_allows FROM sync_peer WHERE peer_key = ?1", peer_key)));
    return v.value_or(0) != 0;
}

// Copies name and role from the newest pairing of this key and leaves an existing row as it is. A
// key that was never paired selects nothing, so no row is made and the call still succeeds;
// callers find that out from their next statement.
Result<> ensure_row(db::Connection& conn, std::string_view peer_key) {
    TRY(peer_sql(conn.execute("INSERT INTO sync_peer (peer_key, name, role, created_ms) SELECT key, name, role, ?2 FROM "
                         "device_link_peer WHERE key = ?1 ORDER BY paired_at DESC LIMIT 1 ON CONFLICT(peer_key) DO NOTHING",
                         peer_key, wall_now_ms())));
    return {};
}

CoreError not_paired() { return errors::DeviceLink{"not_paired", std::string(not_paired_text)}; }

}  // namespace

// The UTF-8 test comes first, so has_unshown is asked only about well-formed text.
Result<> check_device_id(std::string_view id) {
    if (utf8::is_valid(id) && !utf8::has_unshown(id)) return {};
    return std::unexpected(CoreError(errors::DeviceLink{
        "bad_device_id", "A device id holds a byte that is not UTF-8 or a character no device id carries (a NUL or "
                         "another control, a direction or zero-width character)."}));
}

std::int64_t wall_now_ms() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return ms < 0 ? 0 : ms;
}

// Looks at `sync_self` alone. An id that local_device_id took from or saved in `device_link_pref`
// does not make sync count as enabled.
Result<bool> is_enabled(db::Connection& conn) {
    auto n = TRY(peer_sql(conn.query_value<std::int64_t>(
        "SELECT count(*) FROM sync_self WHERE device_id IS NOT NULL AND device_id != ''")));
    return n.value_or(0) > 0;
}

Result<std::optional<std::string>> get_device_id(db::Connection& conn) {
    return peer_sql(conn.query_value<std::string>("SELECT device_id FROM sync_self WHERE id = 1"));
}

// Tries the sync id, then the saved device link id, and only then makes a new one: 16 random bytes
// written as 32 lowercase hex digits. The new id is saved before it is returned, so the next call
// finds the same one.
Result<std::string> local_device_id(db::Connection& conn) {
    if (auto id = TRY(get_device_id(conn)); id && !id->empty()) return *id;
    auto stored = TRY(peer_sql(conn.query_value<std::string>("SELECT value FROM device_link_pref WHERE key = 'device_id'")));
    if (stored && !stored->empty()) return *stored;
    auto made = TRY(peer_sql(conn.query_value<std::string>("SELECT lower(hex(randomblob(16)))")));
    // The key may already exist with an empty value, which the check above passes over, so a
    // conflict must overwrite it rather than fail.
    TRY(peer_sql(conn.execute("INSERT INTO device_link_pref (key, value) VALUES ('device_id', ?1) ON CONFLICT(key) DO "
                         "UPDATE SET value = excluded.value",
                         *made)));
    return *made;
}

Result<std::vector<SyncPeer>> list_peers(db::Connection& conn) {
    std::vector<SyncPeer> out;
    TRY(peer_sql(conn.for_each(fmt::format("SELECT {} FROM sync_peer ORDER BY name", peer_columns),
                          [&](db::Statement& s) { out.push_back(read_peer(s)); })));
    return out;
}

Result<std::optional<SyncPeer>> get_peer(db::Connection& conn, std::string_view peer_key) {
    std::optional<SyncPeer> out;
    TRY(peer_sql(conn.for_each(fmt::format("SELECT {} FROM sync_peer WHERE peer_key = ?1", peer_columns),
                          [&](db::Statement& s) { out = read_peer(s); }, peer_key)));
    return out;
}

// On an existing row the name is always replaced, but a null kind or role keeps the stored one.
// The key state is taken only over 'none': passing 'offered' turns 'none' into 'offered' and
// leaves 'accepted' alone, so a repeated call cannot set a key exchange back.
Result<> upsert_peer(db::Connection& conn, std::string_view peer_key, std::string_view name,
                     std::optional<std::string_view> kind, std::optional<std::string_view> role,
                     std::string_view key_state) {
    TRY(peer_sql(conn.execute(
        "INSERT INTO sync_peer (peer_key, name, kind, role, key_state, created_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
        "ON CONFLICT(peer_key) DO UPDATE SET name = excluded.name, kind = COALESCE(excluded.kind, kind), "
        "role = COALESCE(excluded.role, role), key_state = CASE WHEN key_state = 'none' THEN excluded.key_state "
        "ELSE key_state END",
        peer_key, name, kind, role, key_state, wall_now_ms())));
    return {};
}

// Turning on keeps 'accepted' and 'shared' and makes any other state 'offered', even 'declined'.
// Turning off keeps 'declined' and makes any other state 'none'. So 'accepted' survives a second
// on, but off and on again brings it to 'offered'.
Result<bool> set_allow(db::Connection& conn, std::string_view peer_key, bool allow) {
    const std::string target = allow ? "offered" : "none";
    auto changed = TRY(peer_sql(conn.execute(
        "UPDATE sync_peer SET allow = ?2, want = ?2, key_state = CASE WHEN key_state = 'declined' AND ?2 = 0 THEN "
        "'declined' WHEN key_state IN ('accepted', 'shared') AND ?2 = 1 THEN key_state ELSE ?3 END WHERE peer_key = ?1",
        peer_key, allow, target)));
    // SQLite counts a matched row as changed even when its values stay the same, so zero means the
    // key has no row, not that the switch was already set.
    if (changed == 0) return std::unexpected(not_paired());
    return allow && TRY(peer_allows(conn, peer_key));
}

// Makes the row first, since a prompt from list_old_pairing_prompts is for a key that has none
// yet. A no is stored as 'declined', not the 'none' that set_allow would write, and that is what
// keeps later hellos from asking again. Either answer drops the pending offer.
Result<bool> answer_prompt(db::Connection& conn, std::string_view peer_key, bool yes) {
    TRY(ensure_row(conn, peer_key));
    auto changed = TRY(peer_sql(conn.execute("UPDATE sync_peer SET allow = ?2, want = ?2, key_state = ?3, pending_offer = "
                                        "NULL, offer_expires_ms = NULL WHERE peer_key = ?1",
                                        peer_key, yes, std::string(yes ? "offered" : "declined"))));
    if (changed == 0) return std::unexpected(not_paired());
    return yes && TRY(peer_allows(conn, peer_key));
}

// Leaves a time mark on the row and nothing more. An unknown key matches no row and still
// succeeds.
Result<> request_now(db::Connection& conn, std::string_view peer_key) {
    TRY(peer_sql(conn.execute("UPDATE sync_peer SET check_requested_ms = ?2 WHERE peer_key = ?1", peer_key, wall_now_ms())));
    return {};
}

Result<> peer_hello(db::Connection& conn, std::string_view peer_key, bool allow_sync, bool declined) {
    auto peer = TRY(get_peer(conn, peer_key));
    if (!peer) return std::unexpected(CoreError(errors::NotImplemented{"sync_peer_hello for an unpaired key"}));
    // This text is also the mark by which a later hello knows its own error: it clears
    // `last_error` only when it equals these words, so an error from elsewhere stays.
    constexpr std::string_view refused = "did not turn it on";
    auto last_error = peer->last_error;
    auto key_state = peer->key_state;
    if (declined) {
        last_error = std::string(refused);
    } else {
        if (last_error == refused) last_error.reset();
        // Asks only when the other end allows, this end does not, and the user has not already
        // said no. A later hello with sync off leaves 'prompted' in place; pending_key_prompts
        // hides it by testing `peer_allows` as well.
        if (allow_sync && !peer->allow && key_state != "declined") key_state = "prompted";
    }
    TRY(peer_sql(conn.execute("UPDATE sync_peer SET peer_allows = ?2, key_state = ?3, last_error = ?4 WHERE peer_key = ?1",
                         peer_key, allow_sync, key_state, last_error)));
    return {};
}

// The id is checked before anything is written, so a refused one leaves no row behind. A paired
// device's first hello makes its row here; for an unpaired key the update matches nothing and
// peer_hello returns the error.
Result<> record_peer_hello(db::Connection& conn, std::string_view peer_key, std::string_view device_id,
                           std::string_view name, std::optional<std::string_view> kind, bool allow_sync,
                           bool declined) {
    TRY(check_device_id(device_id));
    TRY(ensure_row(conn, peer_key));
    // The first device id recorded for a key stays, and a different one in a later hello is
    // ignored. Name and kind follow the newest hello, except that an absent kind keeps the stored
    // one.
    TRY(peer_sql(conn.execute("UPDATE sync_peer SET device_id = COALESCE(device_id, ?2), name = ?3, kind = COALESCE(?4, "
                         "kind) WHERE peer_key = ?1",
                         peer_key, device_id, device_link::clean_name(name), kind)));
    return peer_hello(conn, peer_key, allow_sync, declined);
}

Result<> forget_peer(db::Connection& conn, std::string_view peer_key) {
    auto tx = TRY(db::Tx::immediate(conn));
    // Read before the delete, because the id is needed afterwards to find what was kept for that
    // device.
    const auto device =
        TRY(peer_sql(conn.query_value<std::string>("SELECT device_id FROM sync_peer WHERE peer_key = ?1", peer_key)));
    TRY(peer_sql(conn.execute("DELETE FROM sync_peer WHERE peer_key = ?1", peer_key)));
    // Runs after the delete, so a row found here belongs to another key of the same device, and
    // the lists are kept for it. Those lists go by device id, not peer key, so without an id
    // nothing is cleared.
    if (device && !TRY(peer_sql(conn.query_value<std::int64_t>("SELECT 1 FROM sync_peer WHERE device_id = ?1", *device))))
        for (auto sql : {"DELETE FROM sync_withheld WHERE peer = ?1", "DELETE FROM sync_refused WHERE peer = ?1",
                         "DELETE FROM sync_refused_here WHERE peer = ?1"})
            TRY(peer_sql(conn.execute(sql, *device)));
    return tx.commit();
}

Result<std::vector<std::string>> pending_key_prompts(db::Connection& conn) {
    std::vector<std::string> out;
    TRY(peer_sql(conn.for_each("SELECT peer_key FROM sync_peer WHERE peer_allows = 1 AND allow = 0 AND key_state = "
                          "'prompted' ORDER BY name",
                          [&](db::Statement& s) { out.push_back(s.text(0)); })));
    return out;
}

// Pairings that have no sync row yet. A key paired twice, at 100 and at 200, gives one prompt:
// with a lone max(), SQLite takes the bare name and role from the row that holds the maximum, here
// the one at 200.
Result<std::vector<PairingPrompt>> list_old_pairing_prompts(db::Connection& conn) {
    std::vector<PairingPrompt> out;
    TRY(peer_sql(conn.for_each("SELECT key, name, role, max(paired_at) AS newest FROM device_link_peer d WHERE NOT EXISTS "
                          "(SELECT 1 FROM sync_peer p WHERE p.peer_key = d.key) GROUP BY key ORDER BY newest DESC",
                          [&](db::Statement& s) { out.push_back({s.text(0), s.text(1), std::nullopt, s.text(2)}); })));
    return out;
}

}  // namespace tolvar::sync
