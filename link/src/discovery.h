// LAN discovery: before a QUIC connection, a device asks the local network
// by small UDP datagrams which device has an endpoint id, or which one shows
// the pairing code with a tag; a serving device's responder answers with its
// id and the addresses its endpoint listens on.
//
// One rule: everything in a datagram comes from the network and is checked
// before use: a query must have its exact length, magic and kind, and come
// from a local address; a reply must be one JSON object with one "id" and
// one "addrs". The addresses a reply names are dial hints only: the caller
// keeps those that are local, with a nonzero port.
//
// The responder binds without SO_REUSEADDR, so a second responder on the
// same port (another instance, another program) fails to bind instead of
// silently sharing the queries.
#pragma once

#include <asio.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "pairing.h"

namespace tolvar::link::discovery {

using asio::ip::udp;

inline constexpr std::string_view magic = "TLVL";
inline constexpr std::uint16_t port = 41874;
inline constexpr std::string_view multicast_group = "239.192.109.114";
inline constexpr std::size_t max_reply_bytes = 1400;
inline constexpr std::size_t query_buffer_bytes = 64;

struct Query {
    struct ById { std::array<std::uint8_t, 32> key{}; };
    struct ByTag { std::array<std::uint8_t, 8> tag{}; };
    std::variant<ById, ByTag> v;

    std::string encode() const;
    // None unless the bytes are exactly one well-formed query.
    static std::optional<Query> decode(std::string_view bytes);
};

struct Reply {
    std::string id;
    std::vector<std::string> addrs;

    // None when the datagram would pass 1,400 bytes: such a reply is not sent.
    std::optional<std::string> encode() const;
    static std::optional<Reply> decode(std::string_view bytes);
};

using ReplyHandler = std::function<std::optional<Reply>(const Query&)>;

// Where queries go, where the responder listens, and whether loopback
// addresses count as local.
struct Settings {
    std::vector<udp::endpoint> targets;
    udp::endpoint responder;
    bool allow_loopback = false;
};

// The app's values: the multicast group, then the limited broadcast, on
// port 41874; the responder on 0.0.0.0:41874; loopback not local. A
// test-hook build reads its replacements from TOLVAR_TEST_LINK_DISCOVERY
// (addresses joined by ","), TOLVAR_TEST_LINK_RESPONDER and
// TOLVAR_TEST_LINK_LOOPBACK ("1"), and nothing else.
Settings settings();

// A socket bound to `address` and, on 0.0.0.0, joined to the multicast
// group (a failed join leaves broadcast and unicast queries working).
std::expected<udp::socket, std::error_code> bind_responder(const asio::any_io_executor& executor, const udp::endpoint& address);

// Answers queries one at a time until a receive error or cancellation.
asio::awaitable<void> respond(udp::socket socket, bool allow_loopback, ReplyHandler handler);

// Asks every target once and waits up to `timeout` (from after the sends)
// for the first matching reply. Runs on a strand (every runtime body and
// task does): its timer and its socket share it.
// The bytes a lookup put on the network and took from it, for its ledger row.
struct Traffic {
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
};
asio::awaitable<std::optional<Reply>> ask(std::chrono::milliseconds timeout, Query query, std::vector<udp::endpoint> targets,
                                          Traffic* traffic = nullptr);

// What a serving device answers: a tag query while its open offer has that
// tag, an id query for its own id, each with `own_id` and the addresses
// `addresses` gives at that moment. `offers` outlives the handler.
// Whether this device answers a query by a pairing code: for a while after
// the person makes it discoverable (or shows a code), then no longer, so
// devices not paired with it do not find it on the network. A query by
// this device's own id comes from a device that already knows it, and is
// answered either way.
class Visibility {
public:
    using Clock = std::chrono::steady_clock;
    void show_for(std::chrono::seconds span, Clock::time_point now);
    void hide();
    // Whole seconds, rounded up; 0 when hidden.
    std::chrono::seconds left(Clock::time_point now) const;
    bool visible(Clock::time_point now) const { return left(now).count() > 0; }

private:
    mutable std::mutex mutex_;
    std::optional<Clock::time_point> until_;
};

// No visibility: always visible.
ReplyHandler reply_handler(std::string own_id, const pairing::Offers& offers, std::function<std::vector<std::string>()> addresses,
                           std::shared_ptr<const Visibility> visibility = nullptr);

// "a.b.c.d:port" or "[v6]:port" as an endpoint, or none.
std::optional<udp::endpoint> parse_endpoint(std::string_view text);

}  // namespace tolvar::link::discovery
