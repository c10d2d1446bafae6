// Which page addresses may be fetched: https pages with a path, on hosts
// whose every address is public.
//
// One rule: a page target is decided from a fresh lookup and never kept; the
// transport judges again the address it dials.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "egress/interfaces.h"
#include "network/consent.h"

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

// Why a page may not be fetched: the transport's error and the ledger's reason.
struct PageRefusal {
    egress::FetchError error{};
    network::ConsentReason reason{};
    friend bool operator==(const PageRefusal&, const PageRefusal&) = default;
};
using Page = std::expected<PageTarget, PageRefusal>;
Page page_target(std::string_view address, const Resolver& resolve);
Page page_target(std::string_view address);

}  // namespace tolvar::web_search::target
