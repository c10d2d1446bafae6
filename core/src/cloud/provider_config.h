// CloudProviderConfig: one chat server the person added, in its stored form.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json.h"

namespace tolvar::cloud {

struct CloudProviderConfig {
    std::string id;
    std::string label;
    std::string base_url;
    std::vector<std::string> models;
    bool enabled = true;
    std::int64_t added_ms = 0;
    friend bool operator==(const CloudProviderConfig&, const CloudProviderConfig&) = default;
};

// Members "id", "label", "baseUrl", "models", "enabled", "addedMs".
json::Value to_json(const CloudProviderConfig& config);
// Requires id, label, baseUrl and models; enabled defaults to true, addedMs to 0.
json::Parsed<CloudProviderConfig> read_provider_config(const json::Value& value);

}  // namespace tolvar::cloud
