// Manager: the person's chat servers, kept consistent across their three
// places: the entry in the setting cloud_providers, the token in the secret
// store under "provider-key:{id}", and the provider registered as
// "cloud:{id}".
//
// One rule: the setting is the only copy of the entries; every operation
// reads it afresh on the caller's connection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cloud/manager.h"
#include "cloud/provider_config.h"
#include "core_error.h"
#include "db/chat_db.h"
#include "egress/interfaces.h"
#include "json.h"
#include "network/ledger.h"
#include "providers/cloud/provider.h"
#include "providers/registry.h"
#include "secrets/store.h"
#include "settings/store.h"

namespace tolvar::providers::cloud {

using tolvar::cloud::CloudProviderConfig;

struct NewProvider {
    std::string label;
    std::optional<std::string> token;
    std::string base_url;
    std::vector<std::string> models;
};
// The providers_add argument: requires label, baseUrl and models.
json::Parsed<NewProvider> read_new_provider(const json::Value& value);

enum class TokenState : std::uint8_t { none, saved, rejected };
std::string_view wire_name(TokenState state);

struct ProviderView {
    CloudProviderConfig entry;
    bool has_token = false;
    TokenState token_state = TokenState::none;
    bool answered = false;  // its last check or reply came back
};
json::Value to_json(const ProviderView& view);
// {"providers":[…]}
json::Value providers_list_json(const std::vector<ProviderView>& views);

enum class ProviderProblem : std::uint8_t {
    key_rejected, offline, rate_limited, not_found, server_error, timeout, consent_denied, local_only,
    provider_off, not_openai_compatible,
};
std::string_view wire_name(ProviderProblem problem);

struct ProviderTestResult {
    bool ok = false;
    std::optional<ProviderProblem> reason;
    std::optional<std::uint64_t> retry_after_s;
    std::optional<std::vector<std::string>> models;
};
json::Value to_json(const ProviderTestResult& result);

inline constexpr std::string_view token_key_prefix = "provider-key:";
std::string token_key(std::string_view id);

// What a server check learnt: the model list, no list, or the failure.
struct NoModelList {};
using CheckOutcome = std::variant<std::vector<std::string>, NoModelList, ProviderError>;

class Manager final : public tolvar::cloud::CloudManager {
public:
    Manager(std::shared_ptr<ProviderRegistry> registry, egress::SharedTransport transport,
            secrets::SharedSecretStore secrets, network::SharedLedgerStore ledger, Limits limits = {});

    Result<ProviderView> add(db::Connection& conn, NewProvider form);
    Result<ProviderView> save(db::Connection& conn, CloudProviderConfig entry);
    Result<ProviderView> set_token(db::Connection& conn, std::string_view id, std::string_view token);
    Result<> remove(db::ChatDb& store, std::string_view id);
    Result<std::size_t> load(db::Connection& conn);
    Result<CloudProviderConfig> config_of(db::Connection& conn, std::string_view id);
    Result<ProviderTestResult> test(db::ChatDb& store, std::string_view id, const CancelPair& cancel);

    Result<std::optional<tolvar::cloud::ProviderState>> state(db::Connection& conn, std::string_view id) override;
    std::optional<std::string> label_of(db::Connection& conn, std::string_view id) override;

    // Every stored entry in list order; one whose address the rules now
    // refuse is shown switched off, so it can still be removed.
    Result<std::vector<ProviderView>> provider_views(db::Connection& conn);

    CheckOutcome check_server(const CloudProviderConfig& entry, const CancelPair& cancel);
    Result<ProviderTestResult> problem_of(db::ChatDb& store, std::string_view id, const ProviderError& error);

    std::optional<std::string> stored_token(std::string_view id) const;
    Result<ProviderView> provider_view(db::Connection& conn, const CloudProviderConfig& entry) const;
    bool has_secret_store() const { return secrets_ != nullptr; }

private:
    std::shared_ptr<ProviderRegistry> registry_;
    egress::SharedTransport transport_;
    secrets::SharedSecretStore secrets_;
    network::SharedLedgerStore ledger_;
    Limits limits_;
};

// The id a new entry gets from its trimmed label, unique among `entries`.
std::string id_from_label(std::string_view label, const std::vector<CloudProviderConfig>& entries);
// The host of a stored entry's address, without a name lookup.
Result<std::string> valid_host(const CloudProviderConfig& entry);
std::optional<std::string> host_of(std::string_view address);
std::string authority_of(std::string_view address);

}  // namespace tolvar::providers::cloud
