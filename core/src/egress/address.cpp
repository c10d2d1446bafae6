/*
 * Decides from an address's text, and where needed from the IP addresses behind it, whether a
 * connection may use it. check_address splits the text, refuses provider hosts under either scheme
 * and passes plain http hosts on to classify_plain_http_host, which judges a literal address by
 * its bytes and a .local name through the lookup it is given. Redirects take a separate path
 * through https_host and redirect_hop_allowed, and judge_dial judges a single resolved address.
 * Host names are compared exactly, so callers of the provider and model host tests lower-case them
 * first.
 */
#include "egress/address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "network/deployment.h"
#include "network/vocab.h"
#include "privacy/chars.h"
#include "utf8.h"

namespace tolvar::egress {

// Read line by line by is_provider_host. Entries must be lower case, and a remark needs a line of
// its own, because '#' is recognised only at the start of a line. A "*.suffix" entry also covers
// the bare suffix.
const std::string_view PROVIDER_HOSTS = R"(# One host or `*.suffix` per line. Refused as a server address and at the gate,
# and scanned for in every release artifact.
api.openai.com
api.anthropic.com
generativelanguage.googleapis.com
api.mistral.ai
api.cohere.com
api.groq.com
api.together.xyz
api.deepseek.com
openrouter.ai
api-inference.huggingface.co
router.huggingface.co
*.openai.azure.com
*.aiplatform.googleapis.com
)";

namespace {

using network::build_hosts;

// The dot before the domain is what separates a subdomain from a lookalike: for "example.com",
// "myexample.com" is refused because the character before the match is 'y'. The length test
// demands at least one character ahead of that dot.
bool ends_as_subdomain(std::string_view host, std::string_view domain) {
    return host.size() > domain.size() + 1 && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

// A backslash counts too, although it is no white space.
bool has_white_space(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t len = 1;
        char32_t cp = privacy::decode(text, i, len);
        if (cp == '\\' || utf8::is_white_space(cp)) return true;
        // Moves on by at least one byte even if the decoder reports a length of 0, so the loop
        // ends.
        i += len ? len : 1;
    }
    return false;
}

std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view s) {
    std::array<std::uint8_t, 4> out{};
    std::size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        std::size_t start = i;
        unsigned value = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 4) value = value * 10 + (s[i++] - '0');
        std::size_t len = i - start;
        if (len == 0 || len > 3 || value > 255 || (len > 1 && s[start] == '0')) return std::nullopt;
        out[part] = static_cast<std::uint8_t>(value);
        if (part < 3) {
            if (i >= s.size() || s[i] != '.') return std::nullopt;
            ++i;
        }
    }
    if (i != s.size()) return std::nullopt;
    return out;
}

// Loopback 127/8 and the private ranges 10/8, 172.16/12 and 192.168/16. The mask keeps the upper
// half of the second byte, so 172.16 to 172.31 match and 172.32 does not.
bool own_v4(const std::uint8_t* a) {
    return a[0] == 127 || a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168);
}
bool special_v4(const std::uint8_t* a) {
    return (a[0] == 169 && a[1] == 254) || (a[0] & 0xF0) == 224 || (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0) ||
           (a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255);
}
bool v4_mapped(const IpAddress& ip) {
    static constexpr std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return ip.v6 && std::memcmp(ip.bytes.data(), prefix, 12) == 0;
}

// One leading '+' is accepted, so "+8080" gives 8080. Five digits at most keep the value under
// 100000, well inside unsigned, before the 65535 limit is applied; "65536" and an empty text give
// none.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + unsigned(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::string_view trim_space(std::string_view s) {
    auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!s.empty() && sp(s.front())) s.remove_prefix(1);
    while (!s.empty() && sp(s.back())) s.remove_suffix(1);
    return s;
}

// Matches the text before the first star at the start, each middle piece at its earliest place
// after the previous one, and the last piece at the end. A star may stand for nothing.
bool wildcard_match(std::string_view host, std::string_view pattern) {
    std::size_t star = pattern.find('*');
    if (star == std::string_view::npos) return host == pattern;
    std::string_view first = pattern.substr(0, star);
    if (!host.starts_with(first)) return false;
    std::size_t at = first.size();
    std::string_view rest = pattern.substr(star + 1);
    while (true) {
        std::size_t next = rest.find('*');
        if (next == std::string_view::npos) {
            // The length test keeps the last piece from reusing characters already matched: with
            // the pattern "ab*ba", the host "aba" has at = 2 and needs 4 characters, so it fails.
            return host.size() >= at + rest.size() && host.ends_with(rest);
        }
        std::string_view piece = rest.substr(0, next);
        std::size_t found = host.find(piece, at);
        if (found == std::string_view::npos) return false;
        at = found + piece.size();
        rest = rest.substr(next + 1);
    }
}

}  // namespace

std::optional<IpAddress> parse_ip(std::string_view text) {
    IpAddress ip;
    if (auto v4 = parse_ipv4(text)) {
        std::memcpy(ip.bytes.data(), v4->data(), 4);
        return ip;
    }
    // inet_pton needs a terminated string, which a string_view does not promise.
    std::string copy(text);
    if (inet_pton(AF_INET6, copy.c_str(), ip.bytes.data()) == 1) {
        ip.v6 = true;
        return ip;
    }
    return std::nullopt;
}

bool is_own_network_ip(const IpAddress& ip) {
    const auto* b = ip.bytes.data();
    if (!ip.v6) return own_v4(b);
    static constexpr std::uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(b, loopback, 16) == 0) return true;
    // Has to come before the plain IPv6 tests, as the verdict lies in the embedded IPv4 bytes.
    if (v4_mapped(ip)) return own_v4(b + 12);
    // Masking the lowest bit lets both 0xFC and 0xFD through, the unique local range fc00::/7.
    // Addresses that begin with the six bytes below are not counted as own network although they
    // lie in that range.
    if ((b[0] & 0xFE) == 0xFC) {
        static constexpr std::uint8_t excluded[6] = {0xFD, 0x7A, 0x11, 0x5C, 0xA1, 0xE0};
        return std::memcmp(b, excluded, 6) != 0;
    }
    return false;
}

bool is_special_address(const IpAddress& ip) {
    const auto* b = ip.bytes.data();
    if (!ip.v6) return special_v4(b);
    if (v4_mapped(ip)) return special_v4(b + 12);
    // Link-local fe80::/10, so a second byte from 0x80 to 0xBF. Below it come multicast ff00::/8
    // and the all-zero address.
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;
    if (b[0] == 0xFF) return true;
    return std::all_of(ip.bytes.begin(), ip.bytes.end(), [](std::uint8_t x) { return x == 0; });
}

// No lookup is made, so a ".local" name gives false here.
bool is_own_network_host(std::string_view host) {
    if (auto ip = parse_ip(host)) return is_own_network_ip(*ip);
    return network::ascii_lower(host) == "localhost";
}

bool is_local_name(std::string_view host) {
    std::string lower = network::ascii_lower(host);
    // ".local" is 6 characters long, so a minimum of 7 demands something in front of it.
    return lower == "localhost" || (lower.size() >= 7 && lower.ends_with(".local"));
}

bool is_provider_host(std::string_view host) {
    std::string_view list = PROVIDER_HOSTS;
    while (!list.empty()) {
        std::size_t feed = list.find('\n');
        std::string_view line = trim_space(list.substr(0, feed));
        list = feed == std::string_view::npos ? std::string_view() : list.substr(feed + 1);
        if (line.empty() || line.starts_with('#')) continue;
        // Lets the bare suffix match as well: "*.openai.azure.com" also refuses
        // "openai.azure.com", which the wildcard alone would miss for want of the leading dot.
        if (line.starts_with("*.") && host == line.substr(2)) return true;
        if (wildcard_match(host, line)) return true;
    }
    return false;
}

std::optional<std::vector<IpAddress>> system_lookup(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps the resolver from listing the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) return std::nullopt;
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
    // A result without a usable IPv4 or IPv6 address counts as a failed lookup, so a returned list
    // has at least one entry.
    if (out.empty()) return std::nullopt;
    return out;
}

// An empty result means allowed. A host passes if it is an own-network address, "localhost", or a
// ".local" name that is either stored or resolves to own-network addresses alone. A public literal
// is told to use https, while a special one is reported as not local.
Fetched<> classify_plain_http_host(std::string_view host, std::uint16_t port, const Lookup& lookup, CheckMode mode) {
    if (auto ip = parse_ip(host)) {
        if (is_own_network_ip(*ip)) return {};
        if (is_special_address(*ip)) return std::unexpected(FetchError::NotLocalAddress);
        return std::unexpected(FetchError::NonHttpsUrl);
    }
    std::string lower = network::ascii_lower(host);
    if (lower == "localhost") return {};
    if (is_local_name(lower)) {
        // A stored address is accepted without a lookup, so it stays valid while its server is
        // unreachable.
        if (mode == CheckMode::Stored) return {};
        auto found = lookup ? lookup(lower, port) : std::nullopt;
        if (!found || found->empty())
            return std::unexpected(mode == CheckMode::Fetch ? FetchError::Unreachable : FetchError::NotLocalAddress);
        bool public_seen = false;
        for (const auto& ip : *found) {
            if (is_own_network_ip(ip)) continue;
            if (is_special_address(ip)) return std::unexpected(FetchError::NotLocalAddress);
            public_seen = true;
        }
        if (public_seen) return std::unexpected(FetchError::NameResolvesPublic);
        return {};
    }
    // From here on the host is refused in every case; the rest picks the error. Trailing dots are
    // dropped first, so "localhost." is recognised by its label and reported as NotLocalAddress.
    std::string_view name = lower;
    while (name.ends_with('.')) name.remove_suffix(1);
    std::vector<std::string_view> labels;
    for (std::size_t at = 0;;) {
        std::size_t dot = name.find('.', at);
        labels.push_back(name.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
        if (dot == std::string_view::npos) break;
        at = dot + 1;
    }
    for (auto label : labels)
        if (label == "localhost" || label == "local") return std::unexpected(FetchError::NotLocalAddress);
    // Catches a name that begins with a dotted IPv4 address, such as "127.0.0.1.example.com": the
    // first four labels and three dots make 9 characters, which parse. The longest dotted address
    // has 15, hence the limit.
    if (labels.size() > 4) {
        std::size_t len = labels[0].size() + labels[1].size() + labels[2].size() + labels[3].size() + 3;
        if (len < 16 && parse_ipv4(name.substr(0, len))) return std::unexpected(FetchError::NotLocalAddress);
    }
    for (auto label : labels) {
        // Tested before the digits, because all_of is true for an empty label.
        if (label.empty()) return std::unexpected(FetchError::NonHttpsUrl);
        bool digits = std::all_of(label.begin(), label.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (digits) continue;
        if (label.size() > 1 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) continue;
        return std::unexpected(FetchError::NonHttpsUrl);
    }
    // Reached when each label is a number or starts with 0x, as in "127.1" or "0x7f000001": forms
    // a resolver may read as an IP address although parse_ip refuses them.
    return std::unexpected(FetchError::NotLocalAddress);
}

Fetched<CheckedAddress> check_address(std::string_view address, const Lookup& lookup, CheckMode mode) {
    bool plain;
    std::string_view rest;
    if (address.starts_with("https://")) plain = false, rest = address.substr(8);
    else if (address.starts_with("http://")) plain = true, rest = address.substr(7);
    else return std::unexpected(FetchError::NonHttpsUrl);
    if (has_white_space(address)) return std::unexpected(FetchError::HostNotAllowed);

    // The host part ends at the first '/', '?' or '#'. An '@' in it is refused, as the text before
    // it would be user information and the real host would come after.
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.empty() || authority.find('@') != std::string_view::npos)
        return std::unexpected(FetchError::HostNotAllowed);
    std::string_view host;
    std::optional<std::string_view> port_text;
    if (authority.front() == '[') {
        std::size_t close = authority.find(']');
        // "[]" holds no host. For "[::1]:8080", close is 4, the host is "::1" and the port text
        // "8080".
        if (close == std::string_view::npos || close == 1) return std::unexpected(FetchError::HostNotAllowed);
        host = authority.substr(1, close - 1);
        if (close + 1 < authority.size() && authority[close + 1] == ':') port_text = authority.substr(close + 2);
    } else {
        std::size_t colon = authority.rfind(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
        // Splitting at the last colon leaves another one in the host when an IPv6 address comes
        // without brackets, and that is refused.
        if (host.empty() || host.find(':') != std::string_view::npos) return std::unexpected(FetchError::HostNotAllowed);
    }
    // The port goes only into the lookup for plain http, hence the default of 80; with https a
    // given port is still checked for form.
    std::uint16_t port = 80;
    if (port_text) {
        auto parsed = parse_port(*port_text);
        if (!parsed) return std::unexpected(FetchError::HostNotAllowed);
        port = *parsed;
    }
    std::string lowered = network::ascii_lower(host);
    // Two forms are kept. The provider test and the result use the one without trailing dots, so
    // "api.openai.com." is still recognised; the plain http check gets the host with its dots.
    std::string checked = lowered;
    while (!checked.empty() && checked.back() == '.') checked.pop_back();
    if (checked.empty()) return std::unexpected(FetchError::HostNotAllowed);
    if (is_provider_host(checked)) return std::unexpected(FetchError::ProviderHost);
    if (plain) {
        if (auto verdict = classify_plain_http_host(lowered, port, lookup, mode); !verdict)
            return std::unexpected(verdict.error());
    }
    return CheckedAddress{checked, plain};
}

Fetched<std::pair<std::string, std::string>> https_host(std::string_view address) {
    if (!address.starts_with("https://")) return std::unexpected(FetchError::NonHttpsUrl);
    std::string_view rest = address.substr(8);
    std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    // Refusing ':' rules out ports and IPv6 literals as well as passwords.
    if (authority.empty() || authority.find_first_of("@:") != std::string_view::npos)
        return std::unexpected(FetchError::HostNotAllowed);
    std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (path.size() < 2 || path.front() != '/') return std::unexpected(FetchError::HostNotAllowed);
    return std::pair{network::ascii_lower(authority), std::string(path)};
}

bool is_model_host(std::string_view host) {
    // The hub's main domain is accepted itself and with its subdomains; of the short domain only
    // subdomains are.
    return host == build_hosts.download_server || host == build_hosts.model_hub_domain ||
           ends_as_subdomain(host, build_hosts.model_hub_domain) ||
           ends_as_subdomain(host, build_hosts.model_hub_short_domain);
}

Fetched<> redirect_hop_allowed(std::string_view address) {
    auto target = https_host(address);
    // A hop that leaves https is reported as a cross-host redirect; the other errors of https_host
    // pass through unchanged.
    if (!target)
        return std::unexpected(target.error() == FetchError::NonHttpsUrl ? FetchError::CrossHostRedirect : target.error());
    if (is_provider_host(target->first)) return std::unexpected(FetchError::CrossHostRedirect);
    if (is_model_host(target->first)) return {};
    return std::unexpected(FetchError::CrossHostRedirect);
}

std::optional<std::string> address_refusal_sentence(FetchError error, std::string_view device_word) {
    switch (error) {
        case FetchError::NonHttpsUrl:
            return "Use https://. Plain http:// is allowed only for this " + std::string(device_word) +
                   " or a server on your own network.";
        case FetchError::HostNotAllowed:
        case FetchError::NotLocalAddress: return "That address is not on your own network.";
        case FetchError::ProviderHost:
            return "This address is an AI service, and Tolvar does not send your messages to one. Add a server you "
                   "run yourself.";
        case FetchError::NameResolvesPublic: return "That name points to an address on the internet. Use https://.";
        // Errors without a sentence here give none, so the caller needs its own wording for them.
        default: return std::nullopt;
    }
}

// Keeps the order and any duplicates; the result may be empty.
std::vector<IpAddress> keep_own_network(const std::vector<IpAddress>& addresses) {
    std::vector<IpAddress> out;
    for (const auto& ip : addresses)
        if (is_own_network_ip(ip)) out.push_back(ip);
    return out;
}

std::optional<DialRefusal> judge_dial(DialRule rule, const IpAddress& address) {
    switch (rule) {
        case DialRule::System: return std::nullopt;
        case DialRule::LocalName:
            if (is_own_network_ip(address)) return std::nullopt;
            return DialRefusal::NotOwnNetwork;
        case DialRule::PublicOnly:
            if (web_search::target::is_public(address)) return std::nullopt;
            return DialRefusal::NonPublic;
    }
    // A rule value outside the enum ends in a refusal.
    return DialRefusal::NonPublic;
}

bool leads_off_internet(std::string_view host, std::uint16_t port, const Lookup& lookup) {
    std::string lower = network::ascii_lower(host);
    while (lower.ends_with('.')) lower.pop_back();
    if (is_local_name(lower) || lower.ends_with(".localhost")) return true;
    if (auto ip = parse_ip(lower)) return judge_dial(DialRule::PublicOnly, *ip).has_value();
    auto found = lookup ? lookup(lower, port) : std::nullopt;
    if (!found) return false;
    // One non-public address among several is enough, since a connection might pick that one.
    return std::any_of(found->begin(), found->end(),
                       [](const IpAddress& ip) { return judge_dial(DialRule::PublicOnly, ip).has_value(); });
}

}  // namespace tolvar::egress
