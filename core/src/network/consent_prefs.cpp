#include "network/consent_prefs.h"

#include <fmt/format.h>

#include "network/ledger.h"
#include "network/pref_table.h"
#include "settings/store.h"

namespace tolvar::network {

bool never_silent(NetPurpose p) {
    return p == NetPurpose::cloud_provider || p == NetPurpose::web_search || p == NetPurpose::page_fetch;
}

namespace {

template <class T>
Result<T> sql(db::SqlResult<T> r) {
    if (!r) return std::unexpected(CoreError(r.error()));
    return std::move(*r);
}
inline Result<> sql(db::SqlResult<> r) {
    if (!r) return std::unexpected(CoreError(r.error()));
    return {};
}

#define TRY_JSON(expr)                                                  \
    ({                                                                  \
        auto&& json_result_ = (expr);                                   \
        if (!json_result_) return std::unexpected(json_result_.error()); \
        std::move(json_result_).value();                                \
    })

json::Parsed<std::optional<ConsentMode>> optional_mode(const json::Value& v) {
    if (v.is_null()) return std::optional<ConsentMode>{};
    auto mode = mode_from_json(v);
    if (!mode) return std::unexpected(mode.error());
    return std::optional<ConsentMode>(*mode);
}

}  // namespace

ConsentMode effective_mode(const NetworkPrefs& prefs, NetPurpose purpose) {
    auto it = prefs.per_purpose.find(purpose);
    ConsentMode mode = it != prefs.per_purpose.end() ? it->second : prefs.consent_mode;
    if (mode == ConsentMode::never_ask && never_silent(purpose)) return ConsentMode::ask_once;
    return mode;
}

json::Value prefs_json(const NetworkPrefs& p) {
    json::Value j = json::Value::object();
    j["consentMode"] = name(p.consent_mode);
    json::Value per = json::Value::object();
    for (const auto& [purpose, mode] : p.per_purpose) per[std::string(json_name(purpose))] = name(mode);
    j["perPurpose"] = per;
    j["keepSearchText"] = p.keep_search_text;
    j["blockAll"] = p.block_all;
    j["neverAskConfirmed"] = p.never_ask_confirmed;
    j["recordsStartSeen"] = p.records_start_seen;
    return j;
}

json::Value grants_json(const std::vector<NetworkGrant>& grants) {
    json::Value list = json::Value::array();
    for (const auto& g : grants) {
        json::Value j = json::Value::object();
        j["host"] = g.host;
        j["purpose"] = json_name(g.purpose);
        j["grantedMs"] = g.granted_ms;
        list.push_back(std::move(j));
    }
    return list;
}

json::Parsed<PurposeModePatch> purpose_mode_patch_from_json(const json::Value& value) {
    PurposeModePatch patch;
    if (value.is_array()) {
        if (value.size() != 2)
            return std::unexpected(json::JsonError{
                fmt::format("invalid length {}, expected struct PurposeModePatch with 2 elements", value.size())});
        patch.purpose = TRY_JSON(purpose_from_json(value[0]));
        patch.mode = TRY_JSON(optional_mode(value[1]));
        return patch;
    }
    if (!value.is_object()) return std::unexpected(json::invalid_type(value, "struct PurposeModePatch"));
    auto purpose = TRY_JSON(json::required_member(value, "purpose"));
    patch.purpose = TRY_JSON(purpose_from_json(*purpose));
    if (auto it = value.find("mode"); it != value.end()) patch.mode = TRY_JSON(optional_mode(*it));
    return patch;
}

json::Parsed<NetworkPrefsPatch> prefs_patch_from_json(const json::Value& value) {
    if (!value.is_object()) return std::unexpected(json::invalid_type(value, "struct NetworkPrefsPatch"));
    NetworkPrefsPatch patch;
    if (auto it = value.find("consentMode"); it != value.end() && !it->is_null())
        patch.consent_mode = TRY_JSON(mode_from_json(*it));
    if (auto it = value.find("perPurpose"); it != value.end() && !it->is_null())
        patch.per_purpose = TRY_JSON(purpose_mode_patch_from_json(*it));
    patch.keep_search_text = TRY_JSON(json::optional_bool(value, "keepSearchText"));
    patch.block_all = TRY_JSON(json::optional_bool(value, "blockAll"));
    patch.never_ask_confirmed = TRY_JSON(json::optional_bool(value, "neverAskConfirmed"));
    patch.records_start_seen = TRY_JSON(json::optional_bool(value, "recordsStartSeen"));
    return patch;
}

Result<NetworkPrefs> LedgerStore::prefs() {
    return db_->with_conn([](db::Connection& conn) -> Result<NetworkPrefs> {
        NetworkPrefs p;
        auto mode = TRY(sql(pref::read_text(conn, "consent_mode")));
        if (mode == std::optional<std::string>("always_ask")) p.consent_mode = ConsentMode::always_ask;
        else if (mode == std::optional<std::string>("never_ask")) p.consent_mode = ConsentMode::never_ask;
        // Rows a newer or older build wrote in a form this one does not know
        // are left out rather than failing every connection.
        TRY(sql(conn.for_each("SELECT purpose, mode FROM network_purpose_mode", [&](db::Statement& row) {
            auto purpose = purpose_from_stored(row.text(0));
            auto m = mode_from_name(row.text(1));
            if (purpose && m) p.per_purpose[*purpose] = *m;
        })));
        p.keep_search_text = TRY(sql(pref::read_flag(conn, "keep_search_text")));
        p.block_all = TRY(sql(pref::read_flag(conn, "block_all")));
        p.never_ask_confirmed = TRY(sql(pref::read_flag(conn, "never_ask_confirmed")));
        p.records_start_seen = TRY(sql(pref::read_flag(conn, "records_start_seen")));
        return p;
    });
}

Result<NetworkPrefs> LedgerStore::set_prefs(const NetworkPrefsPatch& patch) {
    if (patch.per_purpose) {
        const auto& pp = *patch.per_purpose;
        if (pp.purpose == NetPurpose::cloud_provider && pp.mode == ConsentMode::never_ask)
            return std::unexpected(
                CoreError::invalid_setting("perPurpose", "chat text sent to a cloud provider always needs a yes"));
        if (pp.purpose == NetPurpose::local_api)
            return std::unexpected(
                CoreError::invalid_setting("perPurpose", "local apps never connect out; there is nothing to ask"));
    }
    std::int64_t now = clock_->now_ms();
    auto flag = [](bool on) { return on ? "1" : "0"; };
    TRY(db_->with_conn_mut([&](db::Connection& conn) -> Result<> {
        auto tx = TRY(sql(db::Transaction::begin(conn, "BEGIN IMMEDIATE")));
        if (patch.consent_mode) TRY(sql(pref::write(conn, "consent_mode", name(*patch.consent_mode))));
        if (patch.per_purpose) {
            const auto& pp = *patch.per_purpose;
            if (pp.mode)
                TRY(sql(conn.execute("INSERT INTO network_purpose_mode (purpose, mode, changed_ms) VALUES (?1, ?2, ?3) "
                                     "ON CONFLICT(purpose) DO UPDATE SET mode = excluded.mode, changed_ms = "
                                     "excluded.changed_ms",
                                     stored_name(pp.purpose), name(*pp.mode), now)));
            else
                TRY(sql(conn.execute("DELETE FROM network_purpose_mode WHERE purpose = ?1", stored_name(pp.purpose))));
        }
        if (patch.keep_search_text) {
            TRY(sql(pref::write(conn, "keep_search_text", flag(*patch.keep_search_text))));
            if (!*patch.keep_search_text) TRY(sql(conn.execute("UPDATE network_event SET confirmed_text = NULL")));
        }
        if (patch.block_all) TRY(sql(pref::write(conn, "block_all", flag(*patch.block_all))));
        if (patch.never_ask_confirmed) TRY(sql(pref::write(conn, "never_ask_confirmed", flag(*patch.never_ask_confirmed))));
        if (patch.records_start_seen) TRY(sql(pref::write(conn, "records_start_seen", flag(*patch.records_start_seen))));
        return sql(tx.commit());
    }));
    return prefs();
}

Result<std::vector<NetworkGrant>> LedgerStore::grants() {
    return db_->with_conn([](db::Connection& conn) -> Result<std::vector<NetworkGrant>> {
        std::vector<NetworkGrant> out;
        TRY(sql(conn.for_each("SELECT host, purpose, granted_ms FROM network_grant ORDER BY granted_ms DESC, host ASC",
                              [&](db::Statement& row) {
                                  auto purpose = purpose_from_stored(row.text(1));
                                  if (purpose) out.push_back({row.text(0), *purpose, row.int64(2)});
                              })));
        return out;
    });
}

Result<> LedgerStore::add_grant(std::string_view host, NetPurpose purpose) {
    std::int64_t now = clock_->now_ms();
    std::string lowered = ascii_lower(host);
    return db_->with_conn([&](db::Connection& conn) -> Result<> {
        TRY(sql(conn.execute("INSERT INTO network_grant (host, purpose, granted_ms) VALUES (?1, ?2, ?3) ON "
                             "CONFLICT(host, purpose) DO UPDATE SET granted_ms = excluded.granted_ms",
                             lowered, stored_name(purpose), now)));
        return {};
    });
}

Result<bool> LedgerStore::has_grant(std::string_view host, NetPurpose purpose) {
    std::string lowered = ascii_lower(host);
    return db_->with_conn([&](db::Connection& conn) -> Result<bool> {
        auto row = TRY(sql(conn.query_value<std::int64_t>("SELECT 1 FROM network_grant WHERE host = ?1 AND purpose = ?2",
                                                          lowered, stored_name(purpose))));
        return row.has_value();
    });
}

Result<> LedgerStore::revoke_grant(std::string_view host, NetPurpose purpose) {
    std::int64_t now = clock_->now_ms();
    std::string lowered = ascii_lower(host);
    return db_->with_conn([&](db::Connection& conn) -> Result<> {
        TRY(sql(conn.execute("DELETE FROM network_grant WHERE host = ?1 AND purpose = ?2", lowered,
                             stored_name(purpose))));
        TRY(sql(pref::write(conn, "last_grant_removed_ms", std::to_string(now))));
        return {};
    });
}

Result<bool> LedgerStore::local_only() {
    return db_->with_conn([](db::Connection& conn) -> Result<bool> {
        return settings::SettingsStore(conn).local_only();
    });
}

Result<bool> LedgerStore::keep_search_text() {
    return db_->with_conn([](db::Connection& conn) { return sql(pref::read_flag(conn, "keep_search_text")); });
}

Result<bool> LedgerStore::web_search_enabled() {
    return db_->with_conn([](db::Connection& conn) -> Result<bool> {
        return settings::SettingsStore(conn).web_search_enabled();
    });
}

Result<bool> LedgerStore::web_search_unmasked() {
    return db_->with_conn([](db::Connection& conn) -> Result<bool> {
        return settings::SettingsStore(conn).web_search_unmasked();
    });
}

Result<std::optional<std::string>> LedgerStore::web_search_endpoint() {
    return db_->with_conn([](db::Connection& conn) -> Result<std::optional<std::string>> {
        return settings::SettingsStore(conn).web_search_endpoint();
    });
}

}  // namespace tolvar::network
