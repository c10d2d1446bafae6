#include "web_search/search_target.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "settings/text_rules.h"

namespace tolvar::web_search {

namespace {

std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view s) {
    std::array<std::uint8_t, 4> out{};
    std::size_t part = 0, i = 0;
    while (part < 4) {
        std::size_t start = i;
        unsigned value = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 4) value = value * 10 + (s[i++] - '0');
        std::size_t len = i - start;
        if (len == 0 || len > 3 || value > 255 || (len > 1 && s[start] == '0')) return std::nullopt;
        out[part++] = static_cast<std::uint8_t>(value);
        if (part < 4) {
            if (i >= s.size() || s[i] != '.') return std::nullopt;
            ++i;
        }
    }
    if (i != s.size()) return std::nullopt;
    return out;
}

bool own_network_v4(const std::uint8_t* a) {
    return a[0] == 127 || a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168);
}

bool own_network_v6(const std::uint8_t* a) {
    static constexpr std::uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(a, loopback, 16) == 0) return true;
    static constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(a, mapped, 12) == 0) return own_network_v4(a + 12);
    if ((a[0] & 0xFE) == 0xFC) {
        static constexpr std::uint8_t excluded[6] = {0xFD, 0x7A, 0x11, 0x5C, 0xA1, 0xE0};
        return std::memcmp(a, excluded, 6) != 0;
    }
    return false;
}

bool own_network_literal(std::string_view host) {
    if (auto v4 = parse_ipv4(host)) return own_network_v4(v4->data());
    std::string text(host);
    std::uint8_t v6[16];
    if (inet_pton(AF_INET6, text.c_str(), v6) == 1) return own_network_v6(v6);
    return false;
}

bool is_ip_literal(std::string_view host) {
    std::string text(host);
    std::uint8_t v6[16];
    return parse_ipv4(host) || inet_pton(AF_INET6, text.c_str(), v6) == 1;
}

// Every address the name resolves to must be on this device or the own network.
bool resolves_to_own_network(const std::string& host, unsigned port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) return false;
    bool all_own = true;
    for (auto* ai = found; ai; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
            auto* sin = reinterpret_cast<sockaddr_in*>(ai->ai_addr);
            all_own = all_own && own_network_v4(reinterpret_cast<std::uint8_t*>(&sin->sin_addr));
        } else if (ai->ai_family == AF_INET6) {
            auto* sin6 = reinterpret_cast<sockaddr_in6*>(ai->ai_addr);
            all_own = all_own && own_network_v6(sin6->sin6_addr.s6_addr);
        }
    }
    freeaddrinfo(found);
    return all_own;
}

bool is_local_name(std::string_view host) {
    return host == "localhost" || (host.size() >= 7 && host.ends_with(".local"));
}

}  // namespace

std::optional<SearchTarget> search_target(std::optional<std::string_view> endpoint) {
    if (!endpoint || settings::text::is_blank(*endpoint))
        return SearchTarget{std::string(default_endpoint), "html.duckduckgo.com"};
    std::string_view url = settings::text::trim(*endpoint);

    bool plain;
    std::string_view rest;
    if (url.starts_with("https://")) plain = false, rest = url.substr(8);
    else if (url.starts_with("http://")) plain = true, rest = url.substr(7);
    else return std::nullopt;

    if (url.find('\\') != std::string_view::npos || settings::text::has_space(url)) return std::nullopt;

    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;

    std::string_view host, port_text;
    bool has_port = false;
    if (authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos || close == 1) return std::nullopt;
        host = authority.substr(1, close - 1);
        if (close + 1 < authority.size() && authority[close + 1] == ':') {
            has_port = true;
            port_text = authority.substr(close + 2);
        }
    } else {
        auto colon = authority.rfind(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            has_port = true;
            port_text = authority.substr(colon + 1);
        }
        if (host.empty() || host.find(':') != std::string_view::npos) return std::nullopt;
    }
    unsigned port = 80;
    if (has_port) {
        std::string_view digits = port_text;
        if (digits.starts_with('+')) digits.remove_prefix(1);
        if (digits.empty() || digits.size() > 5) return std::nullopt;
        port = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            port = port * 10 + (c - '0');
        }
        if (port > 65535) return std::nullopt;
    }

    std::string lowered(host);
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    std::string checked = lowered;
    while (!checked.empty() && checked.back() == '.') checked.pop_back();
    if (checked.empty()) return std::nullopt;

    if (plain) {
        bool ok;
        if (is_ip_literal(lowered)) ok = own_network_literal(lowered);
        else if (lowered == "localhost") ok = true;
        else if (is_local_name(lowered)) ok = resolves_to_own_network(lowered, port);
        else ok = false;  // ordinary and numeric-looking names need https
        if (!ok) return std::nullopt;
    }
    return SearchTarget{std::string(url), checked};
}

}  // namespace tolvar::web_search
