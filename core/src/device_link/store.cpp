#include "device_link/store.h"

#include <algorithm>
#include <chrono>

#include "device_link/primitives.h"
#include "json.h"

namespace tolvar::device_link {

namespace {

constexpr std::string_view select_rows = "SELECT key, name, paired_at, addr, role, kind FROM device_link_peer";

PairedDevice read_row(const db::Statement& s) {
    PairedDevice d;
    d.key = s.text(0);
    d.name = s.text(1);
    d.paired_at = s.int64(2);
    d.addr = s.optional_text(3);
    d.role = s.text(4) == "server" ? DeviceRole::server : DeviceRole::client;
    auto kind = s.optional_text(5);
    d.kind = kind_from_text(kind ? std::optional<std::string_view>(*kind) : std::nullopt);
    return d;
}

template <class T>
Result<T> sql(db::SqlResult<T> r) {
    if (!r) return std::unexpected(CoreError::from_sqlite(r.error()));
    return std::move(*r);
}

Result<> sql(db::SqlResult<> r) {
    if (!r) return std::unexpected(CoreError::from_sqlite(r.error()));
    return {};
}

Result<> done(db::SqlResult<int> r) {
    if (!r) return std::unexpected(CoreError::from_sqlite(r.error()));
    return {};
}

}  // namespace

std::int64_t wall_ms() {
    using namespace std::chrono;
    return std::max<std::int64_t>(0, duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

DeviceStore::DeviceStore(db::SharedChatDb db, WallClock clock) : db_(std::move(db)), clock_(std::move(clock)) {}

Result<std::optional<PairedDevice>> DeviceStore::get(std::string_view key, DeviceRole role) const {
    return db_->with_conn([&](db::Connection& conn) -> Result<std::optional<PairedDevice>> {
        std::optional<PairedDevice> found;
        TRY(sql(conn.for_each(std::string(select_rows) + " WHERE key = ?1 AND role = ?2",
                              [&](const db::Statement& s) { found = read_row(s); }, key, name_of(role))));
        return found;
    });
}

Result<std::vector<PairedDevice>> DeviceStore::list(std::optional<DeviceRole> role) const {
    return db_->with_conn([&](db::Connection& conn) -> Result<std::vector<PairedDevice>> {
        std::vector<PairedDevice> out;
        std::optional<std::string_view> bound;
        if (role) bound = name_of(*role);
        TRY(sql(conn.for_each(std::string(select_rows) +
                                  " WHERE (?1 IS NULL OR role = ?1) ORDER BY paired_at, key, role",
                              [&](const db::Statement& s) { out.push_back(read_row(s)); }, bound)));
        return out;
    });
}

Result<PairedDevice> DeviceStore::add_kind(std::string_view key, DeviceRole role, std::string_view name,
                                           std::optional<std::string_view> addr,
                                           std::optional<DeviceKind> kind) const {
    const auto cleaned = clean_name(name);
    const auto now = clock_();
    std::optional<std::string_view> kind_text;
    if (kind) kind_text = name_of(*kind);
    TRY(db_->with_conn([&](db::Connection& conn) -> Result<> {
        return done(conn.execute(
                       "INSERT INTO device_link_peer (key, role, name, paired_at, addr, kind) VALUES (?1, ?2, ?3, ?4, "
                       "?5, ?6) ON CONFLICT(key, role) DO UPDATE SET name = excluded.name, addr = "
                       "COALESCE(excluded.addr, device_link_peer.addr), kind = COALESCE(excluded.kind, "
                       "device_link_peer.kind)",
                       key, name_of(role), cleaned, now, addr, kind_text));
    }));
    auto stored = TRY(get(key, role));
    if (!stored) return std::unexpected(CoreError(errors::StoreUnavailable{}));
    return std::move(*stored);
}

Result<> DeviceStore::set_addr(std::string_view key, DeviceRole role, std::string_view addr) const {
    return db_->with_conn([&](db::Connection& conn) -> Result<> {
        return done(conn.execute("UPDATE device_link_peer SET addr = ?3 WHERE key = ?1 AND role = ?2", key,
                                name_of(role), addr));
    });
}

Result<bool> DeviceStore::is_paired(std::string_view key, DeviceRole role) const {
    auto found = TRY(get(key, role));
    return found.has_value();
}

Result<bool> DeviceStore::remove(std::string_view key, DeviceRole role) const {
    return db_->with_conn([&](db::Connection& conn) -> Result<bool> {
        auto n = TRY(sql(conn.execute("DELETE FROM device_link_peer WHERE key = ?1 AND role = ?2", key, name_of(role))));
        return n > 0;
    });
}

Result<std::optional<std::string>> read_pref(db::Connection& conn, std::string_view key) {
    return sql(conn.query_value<std::string>("SELECT value FROM device_link_pref WHERE key = ?1", key));
}

Result<> write_pref(db::Connection& conn, std::string_view key, std::string_view value) {
    return done(conn.execute("INSERT INTO device_link_pref (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO "
                            "UPDATE SET value = excluded.value",
                            key, value));
}

Result<std::optional<std::string>> read_pref(db::ChatDb& db, std::string_view key) {
    return db.with_conn([&](db::Connection& conn) { return read_pref(conn, key); });
}

Result<> write_pref(db::ChatDb& db, std::string_view key, std::string_view value) {
    return db.with_conn([&](db::Connection& conn) { return write_pref(conn, key, value); });
}

namespace {
constexpr std::string_view paused_key = "paused_clients";

std::vector<std::string> paused_list(const std::optional<std::string>& text) {
    std::vector<std::string> out;
    if (!text) return out;
    auto parsed = json::parse(*text);
    if (!parsed || !parsed->is_array()) return out;
    for (const auto& v : *parsed)
        if (v.is_string() && !v.get<std::string>().empty() && std::ranges::find(out, v.get<std::string>()) == out.end())
            out.push_back(v.get<std::string>());
    return out;
}
}  // namespace

Result<std::vector<std::string>> paused_clients(db::ChatDb& db) {
    return paused_list(TRY(read_pref(db, paused_key)));
}

Result<> set_client_paused(db::ChatDb& db, std::string_view key, bool paused) {
    return db.with_conn([&](db::Connection& conn) -> Result<> {
        auto list = paused_list(TRY(read_pref(conn, paused_key)));
        std::erase(list, std::string(key));
        if (paused && !key.empty()) list.emplace_back(key);
        if (list.empty()) return done(conn.execute("DELETE FROM device_link_pref WHERE key = ?1", paused_key));
        return write_pref(conn, paused_key, json::dump(json::string_list_json(list)));
    });
}

bool client_paused(db::ChatDb& db, std::string_view key) {
    auto list = paused_clients(db);
    return !list || std::ranges::find(*list, std::string(key)) != list->end();
}

bool switch_on(db::ChatDb& db) {
    auto value = read_pref(db, "enabled");
    return value && *value && **value == "1";
}

}  // namespace tolvar::device_link
