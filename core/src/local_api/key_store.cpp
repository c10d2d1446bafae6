/*
 * Makes, lists, checks and revokes the keys of the local API, all in the local_api_key table.
 * create draws a random secret, stores its digest and returns the text; verify hashes a presented
 * text the same way and looks the digest up. Making and revoking a key each write an audit row in
 * the same transaction as the change. Scopes travel as enum values in memory and as a JSON array
 * of names in the table.
 */
#include "local_api/key_store.h"

#include <algorithm>

#include <fmt/format.h>

#include "db/sql_ids.h"
#include "db/tx.h"
#include "memory/records.h"
#include "utf8.h"

namespace tolvar::local_api {

namespace {

// read_view reads by position, so this order and its indexes must change together. verify selects
// the first five of these columns in the same order.
constexpr std::string_view view_columns = "id, name, scopes, prefix, created_ms, last_used_ms";

// The connection reports SqliteError while these methods return CoreError; this turns one into the
// other at each place where TRY is not used.
std::unexpected<CoreError> sql_failure(const db::SqliteError& error) {
    return std::unexpected(CoreError::from_sqlite(error));
}

// Both scopes give ["chat","memory:read"], the form that read_stored_scopes takes apart again.
std::string scopes_text(const std::vector<ApiScope>& scopes) {
    json::Value names = json::Value::array();
    for (auto scope : scopes) names.push_back(scope_name(scope));
    return json::dump(names);
}

ApiKeyView read_view(const db::Statement& row) {
    ApiKeyView view;
    view.id = row.text(0);
    view.name = row.text(1);
    view.scopes = read_stored_scopes(row.text(2));
    view.prefix = row.text(3);
    view.created_ms = row.int64(4);
    // list selects six columns and verify only five; with five, the last use stays empty here and
    // verify sets it.
    if (row.column_count() > 5) view.last_used_ms = row.optional_int64(5);
    return view;
}

}  // namespace

// Whatever is not chat gets the second name, so a further scope needs its own case here and in
// scope_from_name.
std::string_view scope_name(ApiScope scope) {
    return scope == ApiScope::chat ? "chat" : "memory:read";
}

std::optional<ApiScope> scope_from_name(std::string_view name) {
    if (name == "chat") return ApiScope::chat;
    if (name == "memory:read") return ApiScope::memory_read;
    return std::nullopt;
}

std::vector<ApiScope> read_stored_scopes(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_array()) return {};
    std::vector<ApiScope> out;
    for (const auto& item : *parsed) {
        // One item that is not a string voids the whole list, including scopes already collected:
        // ["chat", 7] gives none, while ["chat", "other"] gives chat. A damaged column thus grants
        // less, not more.
        if (!item.is_string()) return {};
        if (auto scope = scope_from_name(item.get<std::string>())) out.push_back(*scope);
    }
    return out;
}

bool ApiKeyView::can_read_memory() const {
    return std::find(scopes.begin(), scopes.end(), ApiScope::memory_read) != scopes.end();
}

json::Value to_json(const ApiKeyView& key) {
    json::Value scopes = json::Value::array();
    for (auto scope : key.scopes) scopes.push_back(scope_name(scope));
    json::Value out = json::Value::object();
    out["id"] = key.id;
    out["name"] = key.name;
    out["scopes"] = std::move(scopes);
    out["prefix"] = key.prefix;
    out["createdMs"] = key.created_ms;
    // A key never used is written as null, so the member is always present.
    out["lastUsedMs"] = key.last_used_ms ? json::Value(*key.last_used_ms) : json::Value(nullptr);
    return out;
}

// Newest first; the id settles the order of keys made in the same millisecond. An empty table
// gives an empty list.
Result<std::vector<ApiKeyView>> KeyStore::list() {
    auto stmt = conn_.prepare(fmt::format("SELECT {} FROM local_api_key ORDER BY created_ms DESC, id", view_columns));
    if (!stmt) return sql_failure(stmt.error());
    std::vector<ApiKeyView> out;
    while (true) {
        auto more = stmt->step();
        if (!more) return sql_failure(more.error());
        if (!*more) break;
        out.push_back(read_view(*stmt));
    }
    return out;
}

// Checks the name and scopes before taking the write lock, then counts, draws the secret, inserts
// and audits under it. A return before the commit leaves no key behind.
Result<NewKey> KeyStore::create(std::string_view raw_name, const std::vector<ApiScope>& given, std::int64_t now_ms) {
    // Text that is not valid UTF-8 becomes an empty name and is refused as missing, so the calls
    // below work on valid text only.
    const std::string name(utf8::is_valid(raw_name) ? utf8::trim(raw_name) : std::string_view{});
    if (name.empty()) return std::unexpected(CoreError::invalid_setting("name", "a key needs a name"));
    // Counts characters, not bytes: 60 two-byte letters take 120 bytes and still pass.
    if (utf8::char_count(name) > max_name_chars)
        return std::unexpected(
            CoreError::invalid_setting("name", fmt::format("a key name is at most {} characters", max_name_chars)));
    // The name is shown on the settings page, so it follows the rule of
    // every name a person types there.
    if (utf8::has_unshown(name))
        return std::unexpected(CoreError::invalid_setting(
            "name", "a key name cannot hold a control, direction or zero-width character"));
    if (std::find(given.begin(), given.end(), ApiScope::chat) == given.end())
        return std::unexpected(CoreError::invalid_setting("scopes", "every key can chat"));
    // Drops repeats and keeps the order of first mention: chat, memory_read, chat is stored as
    // chat, memory_read.
    std::vector<ApiScope> scopes;
    for (auto scope : given)
        if (std::find(scopes.begin(), scopes.end(), scope) == scopes.end()) scopes.push_back(scope);

    // The lock is taken before counting. Otherwise two callers could both count 19 keys and both
    // insert, ending with 21 where 20 is the limit.
    auto tx = TRY(db::Tx::immediate(conn_));
    auto count = conn_.query_value<std::int64_t>("SELECT count(*) FROM local_api_key");
    if (!count) return sql_failure(count.error());
    if (count->value_or(0) >= static_cast<std::int64_t>(max_keys))
        return std::unexpected(CoreError::invalid_setting(
            "keys", fmt::format("{} keys is the most Tolvar keeps; revoke one first", max_keys)));
    // SQLite's randomness comes from the system's through our VFS.
    auto secret = conn_.query_value<std::string>("SELECT 'tlv-' || lower(hex(randomblob(32)))");
    if (!secret) return sql_failure(secret.error());
    if (!*secret) return std::unexpected(CoreError::storage("no key secret was made"));
    const std::string& text = **secret;
    // "tlv-" and the first 8 of the 64 hex digits: enough to recognise a key in a list, with 56
    // digits left out.
    const std::string prefix = text.substr(0, 12);

    static const std::string insert = fmt::format(
        "INSERT INTO local_api_key (id, name, key_hash, prefix, scopes, created_ms, last_used_ms) VALUES ({}, ?1, ?2, "
        "?3, ?4, ?5, NULL) RETURNING id",
        db::uuid_v4_sql);
    // Only the digest, the prefix and the name are bound, not the secret. verify has to hash in
    // exactly this way, or no stored key would match.
    auto id = conn_.query_value<std::string>(insert, name, memory::sha256_hex(text), prefix, scopes_text(scopes), now_ms);
    if (!id) return sql_failure(id.error());
    if (!*id) return std::unexpected(CoreError::storage("the new key has no id"));
    TRY(memory::write_audit_event(conn_, "create_local_api_key", "local_api_key", **id));
    TRY(tx.commit());
    return NewKey{ApiKeyView{**id, name, scopes, prefix, now_ms, std::nullopt}, text};
}

// Returns false for an unknown id, without an audit row; the transaction then ends uncommitted
// with nothing changed.
Result<bool> KeyStore::revoke(std::string_view id) {
    auto tx = TRY(db::Tx::immediate(conn_));
    auto removed = conn_.execute("DELETE FROM local_api_key WHERE id = ?1", id);
    if (!removed) return sql_failure(removed.error());
    if (*removed == 0) return false;
    TRY(memory::write_audit_event(conn_, "revoke_local_api_key", "local_api_key", id));
    TRY(tx.commit());
    return true;
}

bool KeyStore::has_key_form(std::string_view key) {
    constexpr std::string_view lead = "tlv-";
    // 4 + 64 = 68 bytes, the length create produces from 32 random bytes in hex. Upper-case digits
    // fail, because the digest is taken over the lower-case text.
    if (key.size() != lead.size() + 64 || !key.starts_with(lead)) return false;
    return std::all_of(key.begin() + lead.size(), key.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// An unknown key gives an empty optional; an error means the database failed. Callers have to keep
// the two apart.
Result<std::optional<ApiKeyView>> KeyStore::verify(std::string_view key, std::int64_t now_ms) {
    // Digests are compared inside SQL: the secret itself is never compared,
    // so no comparison leaks how much of a guess was right.
    auto stmt = conn_.prepare("SELECT id, name, scopes, prefix, created_ms FROM local_api_key WHERE key_hash = ?1");
    if (!stmt) return sql_failure(stmt.error());
    if (auto b = stmt->bind_all(memory::sha256_hex(key)); !b) return sql_failure(b.error());
    auto found = stmt->step();
    if (!found) return sql_failure(found.error());
    if (!*found) return std::optional<ApiKeyView>{};
    // The row is read out before the reset below, after which the statement's columns can no
    // longer be read.
    ApiKeyView view = read_view(*stmt);
    // Ends the read before the UPDATE on the same table, so that no open statement holds it while
    // the stamp is written.
    stmt->reset();
    auto stamped = conn_.execute("UPDATE local_api_key SET last_used_ms = ?1 WHERE id = ?2", now_ms, view.id);
    if (!stamped) return sql_failure(stamped.error());
    // The SELECT left this column out, so the view is given the same time that was just stored.
    view.last_used_ms = now_ms;
    return std::optional<ApiKeyView>(std::move(view));
}

}  // namespace tolvar::local_api
