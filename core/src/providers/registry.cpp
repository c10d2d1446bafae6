/*
 * Keeps the providers in a vector behind a shared mutex: changes take it exclusively, while
 * lookups copy the vector and search the copy unlocked.
 */
#include "providers/registry.h"

#include <algorithm>
#include <mutex>

namespace tolvar::providers {

void ProviderRegistry::register_provider(SharedProvider provider) {
    std::unique_lock guard(lock_);
    const ProviderId& id = provider->provider_id();
    // Erasing and adding under one lock means no snapshot shows the id twice or missing. id stays
    // valid even when the same object is registered again, because the parameter still holds it.
    std::erase_if(providers_, [&](const SharedProvider& each) { return each->provider_id() == id; });
    providers_.push_back(std::move(provider));
}

bool ProviderRegistry::unregister(std::string_view id) {
    std::unique_lock guard(lock_);
    return std::erase_if(providers_, [&](const SharedProvider& each) { return each->provider_id().as_str() == id; }) >
           0;
}

std::vector<SharedProvider> ProviderRegistry::snapshot() const {
    std::shared_lock guard(lock_);
    return providers_;
}

std::optional<SharedProvider> ProviderRegistry::get(std::string_view id) const {
    for (auto& provider : snapshot()) {
        if (provider->provider_id().as_str() == id) return provider;
    }
    return std::nullopt;
}

std::vector<ProviderId> ProviderRegistry::provider_ids() const {
    std::vector<ProviderId> ids;
    for (const auto& provider : snapshot()) ids.push_back(provider->provider_id());
    return ids;
}

std::size_t unregister_cloud_providers(ProviderRegistry& registry) {
    std::size_t removed = 0;
    // Loops over a copied id list, since unregister needs the exclusive lock. A provider that
    // another thread removed in between is not counted.
    for (const auto& id : registry.provider_ids()) {
        if (id.as_str().starts_with("cloud:") && registry.unregister(id.as_str())) ++removed;
    }
    return removed;
}

}  // namespace tolvar::providers
