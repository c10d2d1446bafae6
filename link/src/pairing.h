// Pairing: the 12-character code and its typed forms, the computer's one
// open offer, the QR text, the proofs both ends compute, the LAN tag, and the
// test of which addresses count as the person's own network.
//
// One rule: the code never travels; each side proves it knows the code with
// a digest bound to both endpoint ids, compared in constant time, and an
// offer is redeemed at most once.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core_error.h"

namespace tolvar::link::pairing {

inline constexpr std::string_view alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr std::string_view payload_prefix = "tolvar-link/1";
inline constexpr std::chrono::seconds offer_lifetime{300};
inline constexpr std::uint32_t wrong_proofs_allowed = 4;

using Instant = std::chrono::steady_clock::time_point;

Result<std::string> new_code();
std::optional<std::string> normalize_code(std::string_view text);
// The first 8 digest bytes, in digest order.
std::array<std::uint8_t, 8> discovery_tag_bytes(std::string_view code);
// Those bytes read as a little-endian number.
std::uint64_t discovery_tag(std::string_view code);
std::string client_proof(std::string_view code, std::string_view computer_id, std::string_view joiner_id);
std::string server_confirm(std::string_view code, std::string_view computer_id, std::string_view joiner_id);

// An IPv4 or IPv6 address; v4-mapped v6 addresses are judged as IPv4.
struct IpAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
    static std::optional<IpAddress> parse(std::string_view text);
};
bool is_local_ip(const IpAddress& address, bool allow_loopback);

// "a.b.c.d:port" or "[v6]:port" in their standard printed form, or none.
std::optional<std::string> standard_socket_addr(std::string_view text, IpAddress* address = nullptr,
                                                std::uint16_t* port = nullptr);

struct Payload {
    std::string code;
    std::string id;
    std::vector<std::string> addrs;
    static std::optional<Payload> parse_with(std::string_view text, bool allow_loopback);
};
std::string payload_text(std::string_view code, std::string_view id, const std::vector<std::string>& addrs);

struct Redeemed { std::string code; };
struct Wrong {};
struct Closed {};
using Redeem = std::variant<Redeemed, Wrong, Closed>;

struct Opened {
    std::string code;
    Instant expiry;
};

class Offers {
public:
    Result<Opened> open(Instant now);
    void close();
    bool is_open(Instant now) const;
    bool tag_matches(Instant now, std::string_view tag) const;
    Redeem redeem(Instant now, std::string_view computer_id, std::string_view joiner_id, std::string_view proof);

private:
    struct Offer {
        std::string code;
        Instant expiry;
        std::uint32_t wrong = 0;
    };
    mutable std::mutex mutex_;
    std::optional<Offer> offer_;
};

}  // namespace tolvar::link::pairing
