#include "web_search/target.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "network/vocab.h"

namespace tolvar::web_search::target {
namespace {

bool v4_public(const std::uint8_t* a) {
    struct Range {
        std::uint32_t net;
        int bits;
    };
    static constexpr Range refused[] = {
        {0x00000000, 8},  {0x0A000000, 8},  {0x64400000, 10}, {0x7F000000, 8},  {0xA9FE0000, 16},
        {0xAC100000, 12}, {0xC0000200, 24}, {0xC0A80000, 16}, {0xC6120000, 15}, {0xC6336400, 24},
        {0xCB007100, 24}, {0xE0000000, 4},  {0xFFFFFFFF, 32},
    };
    const std::uint32_t v =
        (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) | a[3];
    return std::none_of(std::begin(refused), std::end(refused), [&](const Range& r) {
        return (v & (~std::uint32_t{0} << (32 - r.bits))) == r.net;
    });
}

}  // namespace

bool is_public(const IpAddress& address) {
    const auto& b = address.bytes;
    if (!address.v6) return v4_public(b.data());
    auto zero = [&](int from, int to) { return std::all_of(b.begin() + from, b.begin() + to, [](auto x) { return x == 0; }); };
    if (zero(0, 10) && b[10] == 0xFF && b[11] == 0xFF) return v4_public(b.data() + 12);
    if (zero(0, 12)) return false;  // ::, ::1 and the IPv4-compatible ::/96
    if (b[0] == 0xFF) return false;
    if ((b[0] & 0xFE) == 0xFC) return false;
    if (b[0] == 0xFE && (b[1] & 0x80) == 0x80) return false;
    if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B) {
        if (zero(4, 12)) return false;
        if (b[4] == 0x00 && b[5] == 0x01) return false;
    }
    if (b[0] == 0x01 && b[1] == 0x00 && zero(2, 8)) return false;
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8) return false;
    if (zero(0, 8) && b[8] == 0xFF && b[9] == 0xFF && b[10] == 0 && b[11] == 0) return false;
    return true;
}

Resolver system_resolver() {
    return [](const std::string& host) -> std::optional<std::vector<IpAddress>> {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (::getaddrinfo(host.c_str(), "443", &hints, &found) != 0) return std::nullopt;
        std::vector<IpAddress> out;
        for (addrinfo* it = found; it; it = it->ai_next) {
            IpAddress ip;
            if (it->ai_family == AF_INET) {
                std::memcpy(ip.bytes.data(), &reinterpret_cast<sockaddr_in*>(it->ai_addr)->sin_addr, 4);
            } else if (it->ai_family == AF_INET6) {
                ip.v6 = true;
                std::memcpy(ip.bytes.data(), &reinterpret_cast<sockaddr_in6*>(it->ai_addr)->sin6_addr, 16);
            } else {
                continue;
            }
            out.push_back(ip);
        }
        ::freeaddrinfo(found);
        return out;
    };
}

std::optional<PageTarget> page_target(std::string_view address, const Resolver& resolve) {
    constexpr std::string_view scheme = "https://";
    if (!address.starts_with(scheme)) return std::nullopt;
    std::string_view rest = address.substr(scheme.size());
    std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 >= rest.size()) return std::nullopt;
    std::string_view host = rest.substr(0, slash);
    if (host.find_first_of("@:?#") != std::string_view::npos) return std::nullopt;
    std::string lowered = network::ascii_lower(host);
    auto addresses = resolve(lowered);
    if (!addresses || addresses->empty()) return std::nullopt;
    if (!std::all_of(addresses->begin(), addresses->end(), is_public)) return std::nullopt;
    return PageTarget{lowered, std::string(rest.substr(slash))};
}

std::optional<PageTarget> page_target(std::string_view address) { return page_target(address, system_resolver()); }

}  // namespace tolvar::web_search::target
