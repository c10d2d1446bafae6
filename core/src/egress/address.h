// Server address policy: which addresses a connection may use at all.
// https goes to any host that is not a hosted AI service; plain http only to
// this device or the person's own network; a model download's redirect only
// to the maker's download host or the model hub.
//
// One rule: every verdict is a FetchError value; lookups are passed in, so
// the same rules judge a typed address, a stored one and the address dialled.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "egress/interfaces.h"
#include "web_search/target.h"

namespace tolvar::egress {

using IpAddress = web_search::target::IpAddress;

struct CheckedAddress {
    std::string host;  // lower-cased, brackets and trailing dots removed
    bool plain_http = false;
    friend bool operator==(const CheckedAddress&, const CheckedAddress&) = default;
};

enum class CheckMode : std::uint8_t { Entry, Stored, Fetch };

// The addresses of host for port, in the resolver's order; none on failure.
using Lookup = std::function<std::optional<std::vector<IpAddress>>(const std::string& host, std::uint16_t port)>;
std::optional<std::vector<IpAddress>> system_lookup(const std::string& host, std::uint16_t port);

// The hosted AI services' programming endpoints, one host or "*.suffix" a line.
extern const std::string_view PROVIDER_HOSTS;

Fetched<CheckedAddress> check_address(std::string_view address, const Lookup& lookup, CheckMode mode);
// (host lower-cased, path) of an "https://host/path" address without port or user.
Fetched<std::pair<std::string, std::string>> https_host(std::string_view address);
Fetched<> redirect_hop_allowed(std::string_view address);
// The sentence shown for a refused server address; none for other errors.
std::optional<std::string> address_refusal_sentence(FetchError error, std::string_view device_word);

std::optional<IpAddress> parse_ip(std::string_view text);  // IPv4 (no leading zeros) or IPv6 without brackets
bool is_own_network_ip(const IpAddress& address);
bool is_own_network_host(std::string_view host);
bool is_special_address(const IpAddress& address);
bool is_local_name(std::string_view host);
bool is_provider_host(std::string_view host);
Fetched<> classify_plain_http_host(std::string_view host, std::uint16_t port, const Lookup& lookup, CheckMode mode);
std::vector<IpAddress> keep_own_network(const std::vector<IpAddress>& addresses);

// Whether a redirect target is the maker's download host or on the model hub.
bool is_model_host(std::string_view host);

// What may be dialled, judged where the connection is opened (the address
// the client is about to connect to, so a name cannot rebind in between).
enum class DialRule : std::uint8_t {
    System,      // anything the system resolves
    LocalName,   // plain http to a local name: own-network addresses only
    PublicOnly,  // public addresses only
};
// nullopt when the address may be dialled, else why not.
enum class DialRefusal : std::uint8_t { NotOwnNetwork, NonPublic };
std::optional<DialRefusal> judge_dial(DialRule rule, const IpAddress& address);
// Whether host leads anywhere but the internet: a local name, or any address
// the lookup gives (which reads every spelling of a number, "127.1" and
// "0x7f000001" too) that PublicOnly would refuse. A name that does not
// resolve leads nowhere yet; the dial rule judges it when it does.
bool leads_off_internet(std::string_view host, std::uint16_t port, const Lookup& lookup);

}  // namespace tolvar::egress
