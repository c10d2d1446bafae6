// The one-time upgrade of older cloud settings: keeps the servers on this
// computer or the own network, drops the rest with their registrations,
// deletes every saved key of the old entries and built-in services, moves the
// default model off a provider that is gone and leaves a notice when
// anything changed. Runs at every start until it has completed once.
#pragma once

#include <optional>
#include <string>

#include "core_error.h"
#include "db/chat_db.h"
#include "providers/registry.h"
#include "secrets/store.h"

namespace tolvar::providers::cloud::upgrade {

Result<> run(db::Connection& conn, secrets::SecretStore* secrets, ProviderRegistry& registry,
             const std::optional<std::string>& local_default_model);

// The same inside one closure on the store.
Result<> run_on_start(db::ChatDb& store, secrets::SecretStore* secrets, ProviderRegistry& registry,
                      const std::optional<std::string>& local_default_model);

}  // namespace tolvar::providers::cloud::upgrade
