// ProviderRegistry: the process-wide list of chat back-ends by provider id.
//
// One rule: an id is registered at most once; registering it again replaces
// the old provider and moves the id to the end. Lookups work on a snapshot
// taken under the read lock, so a provider handed out stays usable after it
// is unregistered.
#pragma once

#include <cstddef>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "providers/types.h"

namespace tolvar::providers {

class ProviderRegistry {
public:
    void register_provider(SharedProvider provider);
    bool unregister(std::string_view id);  // true when at least one was removed
    std::optional<SharedProvider> get(std::string_view id) const;
    std::vector<ProviderId> provider_ids() const;
    std::vector<SharedProvider> snapshot() const;

private:
    mutable std::shared_mutex lock_;
    std::vector<SharedProvider> providers_;
};

// The erase-all-data step: drops every provider whose id begins with
// "cloud:" (the local provider stays) and answers how many were removed.
std::size_t unregister_cloud_providers(ProviderRegistry& registry);

}  // namespace tolvar::providers
