// Where a web search goes: the person's endpoint after its address check, or
// the built-in default. Used by the settings store to refuse a bad endpoint.
//
// The endpoint is judged by the one outbound address check (egress).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "egress/interfaces.h"

namespace tolvar::web_search {

struct SearchTarget {
    std::string url;   // as configured, trimmed; or the built-in default
    std::string host;  // lower-cased, trailing dots removed
};

inline constexpr std::string_view default_endpoint = "https://html.duckduckgo.com/html/";

// none or blank → the default; otherwise the trimmed address when acceptable.
std::expected<SearchTarget, egress::FetchError> search_target(std::optional<std::string_view> endpoint);

// "q={query}", form-encoded: the body or query of a search request.
std::string form_fields(std::string_view query);

}  // namespace tolvar::web_search
