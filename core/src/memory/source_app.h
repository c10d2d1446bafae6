// memory::SourceApp: the apps a conversation can be brought over from, as
// named after "brought from " in a source document's origin.
//
// One rule: keys compare exactly (case matters); an unknown key is no app,
// and its label is "another AI app".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvar::memory {

enum class SourceApp : std::uint8_t { chatgpt, claude, gemini, copilot, other };

std::optional<SourceApp> parse_source_app(std::string_view key);
std::string_view key_of(SourceApp app);
// "ChatGPT", "Claude", "Gemini", "Copilot"; "another AI app" for anything else.
std::string_view app_label(std::string_view key);
// The app named by the word after "brought from " (up to the next space).
std::optional<SourceApp> app_of_origin(std::string_view origin);

}  // namespace tolvar::memory
