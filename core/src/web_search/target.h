// Which page addresses may be fetched: https pages with a path, on hosts
// whose every address is public.
//
// One rule: a page target is decided from a fresh lookup and never kept; the
// transport resolves again when it connects. (The least form so far: the
// refusal is a yes or no; the transport's outcome and reason codes come with
// the gated transport.)
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvar::web_search::target {

struct IpAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};  // the first 4 for IPv4, network order
};

struct PageTarget {
    std::string host;  // ASCII lower-cased
    std::string path;  // from the first "/" after the host, query included
};

// The addresses of a host (port 443); none when the lookup fails.
using Resolver = std::function<std::optional<std::vector<IpAddress>>(const std::string& host)>;
Resolver system_resolver();

bool is_public(const IpAddress& address);

// None when the page may not be fetched.
std::optional<PageTarget> page_target(std::string_view address, const Resolver& resolve);
std::optional<PageTarget> page_target(std::string_view address);

}  // namespace tolvar::web_search::target
