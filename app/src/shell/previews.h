// Pages the chat previews (an answer's HTML, a cleaned SVG) are served from
// addresses of their own, "tolvar-preview://TOKEN/", each with a policy of
// its own: scripts may run, nothing may be fetched, and the app's page is
// another origin. The page hands the text over and gets the token back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvar::shell::previews {

inline constexpr const char* scheme = "tolvar-preview";
inline constexpr std::size_t max_bytes = 8u << 20;
// Only the newest previews stay servable; an older frame shows nothing.
inline constexpr std::size_t kept = 32;

// The policy every preview is served with.
inline constexpr const char* policy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data: blob:; "
    "font-src data:; media-src data: blob:; frame-src 'none'; form-action 'none'; base-uri 'none'; sandbox allow-scripts";

// nullopt when the text is too long.
std::optional<std::string> put(std::string html);
std::optional<std::string> find(std::string_view token);

}  // namespace tolvar::shell::previews
