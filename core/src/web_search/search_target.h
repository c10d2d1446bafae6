// Where a web search goes: the person's endpoint after its address check, or
// the built-in default. Used by the settings store to refuse a bad endpoint.
//
// This holds the part of the outbound address check that a search endpoint
// needs (scheme, authority, host and port; plain http only for this device or
// the person's own network). The list of AI-service hosts belongs to the
// egress module and is not consulted here yet.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvar::web_search {

struct SearchTarget {
    std::string url;   // as configured, trimmed; or the built-in default
    std::string host;  // lower-cased, trailing dots removed
};

inline constexpr std::string_view default_endpoint = "https://html.duckduckgo.com/html/";

// none or blank → the default; otherwise the trimmed address when acceptable, else none.
std::optional<SearchTarget> search_target(std::optional<std::string_view> endpoint);

}  // namespace tolvar::web_search
