// The secret-refusal scan: private keys, access tokens, payment card numbers
// and government identifiers that must never be stored or sent.
//
// One rule: a pure function of the text; the first detector that fires
// decides, and positions count characters, not bytes.
#pragma once

#include <optional>
#include <string_view>

#include "core_error.h"

namespace tolvar::tier1 {

struct Finding {
    std::string_view detector;  // "pem_private_key_block", "known_credential_prefix", …
    SensitiveKind kind{};
    friend bool operator==(const Finding&, const Finding&) = default;
};

std::optional<Finding> scan(std::string_view text);

}  // namespace tolvar::tier1
