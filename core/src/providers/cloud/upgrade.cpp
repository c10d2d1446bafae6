/*
 * Works in two stages over the settings, the secret store and the live provider registry. First
 * the stored servers are split by host into kept and dropped, and the saved keys are deleted. Only
 * when no key is left behind do the other settings change, ending with the mark that makes later
 * runs return early. The providers of dropped servers leave the registry last, once the settings
 * writes have succeeded.
 */
#include "providers/cloud/upgrade.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app_log.h"
#include "egress/address.h"
#include "providers/cloud/base_url.h"
#include "providers/cloud/manager.h"
#include "settings/store.h"

namespace tolvar::providers::cloud::upgrade {
namespace {

constexpr std::string_view old_builtins[] = {"openai", "anthropic", "gemini",     "mistral",   "groq",
                                             "qwen",   "moonshot",  "minimax",    "openrouter"};

bool kept_host(std::string_view host) {
    if (is_local_host(host)) return true;
    // The size check rules out a bare ".local": some name must stand before the suffix.
    if (host.size() > 5 && host.ends_with(".local")) return true;
    auto ip = egress::parse_ip(host);
    if (!ip) return false;
    const auto& b = ip->bytes;
    if (!ip->v6) return b[0] == 100 && (b[1] & 0xC0) == 64;  // 100.64.0.0/10
    return b[0] == 0xfd && b[1] == 0x7a && b[2] == 0x11 && b[3] == 0x5c && b[4] == 0xa1 && b[5] == 0xe0;
}

}  // namespace

Result<> run(db::Connection& conn, secrets::SecretStore* secrets, ProviderRegistry& registry,
             const std::optional<std::string>& local_default_model) {
    settings::SettingsStore s(conn);
    // A mark that cannot be read ends the run like any failed read: only this
    // upgrade writes it, so it ran, and running again would delete local_only,
    // sending what the person chose since to keep on this computer.
    auto migrated = TRY(s.get_json("local_only_migrated"));
    if (migrated && !migrated->is_boolean())
        return std::unexpected(CoreError::invalid_setting(
            "local_only_migrated", fmt::format("{}{} is not a boolean", settings::unreadable_prefix, json::dump(*migrated))));
    // A stored false counts like a missing mark, and the run goes on.
    if (migrated && migrated->get<bool>()) return {};
    auto entries = TRY(s.cloud_providers());
    std::vector<tolvar::cloud::CloudProviderConfig> kept, dropped;
    for (auto& e : entries) {
        // An address that fails this check is dropped, just like one whose host is not kept.
        auto checked = egress::check_address(e.base_url, egress::system_lookup, egress::CheckMode::Stored);
        (checked && kept_host(checked->host) ? kept : dropped).push_back(std::move(e));
    }
    // Kept servers are listed too, so their saved keys also go. Once its key is deleted, an id
    // that appears twice finds none and is passed over.
    std::vector<std::string> ids;
    for (const auto& e : kept) ids.push_back(e.id);
    for (const auto& e : dropped) ids.push_back(e.id);
    for (auto id : old_builtins) ids.emplace_back(id);

    std::vector<std::string> left;
    std::size_t deleted = 0;
    for (const auto& id : ids) {
        if (!secrets) break;
        auto got = secrets->get(token_key(id));
        if (!got) {
            left.push_back(id);
            continue;
        }
        if (!*got) continue;
        if (secrets->remove(token_key(id))) ++deleted;
        else left.push_back(id);
    }
    // Returns success but leaves the mark unset, so the next start goes through all ids again.
    // Servers and default model stay untouched until then.
    if (!left.empty()) {
        TRY(s.put_json("local_only_keys_left", json::string_list_json(left)));
        app_log::write(app_log::Category::Gate,
                       fmt::format("the upgrade could not delete the key of {} and will try again at the next start",
                                   fmt::join(left, ", ")));
        return {};
    }

    // These are read before clear_cloud_era_settings runs, because changed must reflect what was
    // stored beforehand.
    auto profile_ok = TRY(s.cloud_profile_ok());
    auto rejected = TRY(s.cloud_key_rejected());
    const bool local_only = TRY(s.local_only());
    auto default_model = TRY(s.default_model());
    bool replaced = false;
    if (default_model && default_model->size() >= 6 && default_model->starts_with("cloud:")) {
        std::string rest = default_model->substr(6);
        // "cloud:abc/some-model" gives the id "abc". Without a slash, find returns npos and the
        // whole rest is the id.
        std::string id = rest.substr(0, rest.find('/'));
        bool gone = std::ranges::any_of(dropped, [&](const auto& e) { return e.id == id; }) ||
                    std::ranges::find(old_builtins, std::string_view(id)) != std::end(old_builtins);
        if (gone) {
            if (local_default_model) {
                TRY(s.set_default_model(*local_default_model));
                replaced = true;
            } else {
                TRY(s.set_default_model(std::nullopt));
            }
        }
    }
    if (!dropped.empty()) TRY(s.set_cloud_providers(kept));
    TRY(s.clear_cloud_era_settings());
    const bool changed =
        !dropped.empty() || deleted > 0 || !profile_ok.empty() || local_only || replaced || !rejected.empty();
    // A failed write above returns before this point, so the mark stays unset and the next start
    // runs the upgrade again.
    TRY(s.put_json("local_only_migrated", true));
    // Empties the list that an earlier, incomplete run may have stored.
    TRY(s.put_json("local_only_keys_left", json::Value::array()));
    if (changed) TRY(s.put_json("local_only_notice", true));
    for (const auto& e : dropped) registry.unregister(fmt::format("cloud:{}", e.id));
    return {};
}

Result<> run_on_start(db::ChatDb& store, secrets::SecretStore* secrets, ProviderRegistry& registry,
                      const std::optional<std::string>& local_default_model) {
    return store.with_conn_mut(
        [&](db::Connection& conn) { return run(conn, secrets, registry, local_default_model); });
}

}  // namespace tolvar::providers::cloud::upgrade
