/*
 * Turns a server's two flags into one sentence: with both set, only the switched-off one is told.
 */
#include "cloud/manager.h"

#include <fmt/format.h>

namespace tolvar::cloud {

std::optional<std::string> ProviderState::unusable_reason() const {
    if (!enabled) return fmt::format("{} is turned off.", label);
    if (token_rejected) return fmt::format("{} did not accept the saved token. Save a token again in Settings.", label);
    return std::nullopt;
}

}  // namespace tolvar::cloud
