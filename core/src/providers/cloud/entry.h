// The rules a chat-server entry and its token must meet before anything is
// stored or built from them.
#pragma once

#include <string_view>

#include "cloud/provider_config.h"
#include "core_error.h"

namespace tolvar::providers::cloud {

// The normalised entry (label trimmed, address in its normal form). With
// `stored` the address is judged without a name lookup.
Result<tolvar::cloud::CloudProviderConfig> validate(tolvar::cloud::CloudProviderConfig entry, bool stored);

// Visible ASCII only, bytes 33 to 126.
bool token_is_visible_ascii(std::string_view token);
// Trimmed of ASCII white space, as a token is stored.
std::string_view trim_token(std::string_view token);

inline constexpr std::string_view token_reason = "must be non-empty visible ASCII with no spaces";

}  // namespace tolvar::providers::cloud
