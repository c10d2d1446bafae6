// Local keys: what lets another program on this computer use the local API.
//
// One rule: the secret leaves `create` once, in its result, and is never
// stored; the table keeps its SHA-256 digest and a 12-character prefix, so a
// lost key can only be revoked. Every operation runs on the caller's locked
// connection and holds no state of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_error.h"
#include "db/sqlite.h"
#include "json.h"

namespace tolvar::local_api {

enum class ApiScope : std::uint8_t { chat, memory_read };

std::string_view scope_name(ApiScope scope);  // "chat", "memory:read"
std::optional<ApiScope> scope_from_name(std::string_view name);
// The stored column, read leniently: unknown names skipped, anything that is
// not an array of strings gives no scopes.
std::vector<ApiScope> read_stored_scopes(std::string_view text);

inline constexpr std::size_t max_keys = 20;
inline constexpr std::size_t max_name_chars = 60;

struct ApiKeyView {
    std::string id;
    std::string name;
    std::vector<ApiScope> scopes;
    std::string prefix;
    std::int64_t created_ms = 0;
    std::optional<std::int64_t> last_used_ms;

    bool can_read_memory() const;
    friend bool operator==(const ApiKeyView&, const ApiKeyView&) = default;
};

json::Value to_json(const ApiKeyView& key);

struct NewKey {
    ApiKeyView key;
    std::string secret;
};

class KeyStore {
public:
    explicit KeyStore(db::Connection& conn) : conn_(conn) {}

    Result<std::vector<ApiKeyView>> list();
    // The key row and its audit row are written together or not at all: a
    // row whose secret was never handed out would take a slot for nothing.
    Result<NewKey> create(std::string_view name, const std::vector<ApiScope>& scopes, std::int64_t now_ms);
    Result<bool> revoke(std::string_view id);
    // The text exactly as presented; a match stamps the key's last use.
    Result<std::optional<ApiKeyView>> verify(std::string_view key, std::int64_t now_ms);
    // Whether the text has the form every made key has ("tlv-" and 64
    // lowercase hex digits); one that has not can be refused without the store.
    static bool has_key_form(std::string_view key);

private:
    db::Connection& conn_;
};

}  // namespace tolvar::local_api
