/*
 * Translates between an app's key, its SourceApp value and its label, using the enum value as the
 * index into two parallel arrays.
 */
#include "memory/source_app.h"

#include <array>

namespace tolvar::memory {

namespace {
// The order has to match SourceApp and labels, because positions are cast straight to the enum and
// back.
constexpr std::array<std::string_view, 5> keys{"chatgpt", "claude", "gemini", "copilot", "other"};
constexpr std::array<std::string_view, 5> labels{"ChatGPT", "Claude", "Gemini", "Copilot", "another AI app"};
}  // namespace

std::optional<SourceApp> parse_source_app(std::string_view key) {
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (keys[i] == key) return static_cast<SourceApp>(i);
    return std::nullopt;
}

std::string_view key_of(SourceApp app) { return keys[static_cast<std::size_t>(app)]; }

std::string_view app_label(std::string_view key) {
    auto app = parse_source_app(key);
    return app ? labels[static_cast<std::size_t>(*app)] : labels.back();
}

std::optional<SourceApp> app_of_origin(std::string_view origin) {
    constexpr std::string_view prefix = "brought from ";
    if (!origin.starts_with(prefix)) return std::nullopt;
    auto rest = origin.substr(prefix.size());
    // "brought from claude x" yields "claude"; with no further space, the whole rest is the key.
    return parse_source_app(rest.substr(0, rest.find(' ')));
}

}  // namespace tolvar::memory
