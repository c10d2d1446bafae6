// The chat servers the person runs, as the chat service reads them: a
// server's state (is it usable, which models it offers) and its label.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_error.h"
#include "db/sqlite.h"

namespace tolvar::cloud {

struct ProviderState {
    std::string id;
    std::string label;
    std::vector<std::string> models;
    bool enabled = true;
    bool token_rejected = false;
    std::string host;  // as the outbound address check gives it

    // A sentence when the server cannot answer now; the switch is tested first.
    std::optional<std::string> unusable_reason() const;
};

class CloudManager {
public:
    virtual ~CloudManager() = default;
    // None for an unknown id.
    virtual Result<std::optional<ProviderState>> state(db::Connection& conn, std::string_view id) = 0;
    // None when the server has no label, is unknown or cannot be read.
    virtual std::optional<std::string> label_of(db::Connection& conn, std::string_view id) = 0;
};

}  // namespace tolvar::cloud
