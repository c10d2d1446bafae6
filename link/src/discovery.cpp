/*
 * Finds devices on the local network over UDP. `ask` sends one encoded query to its targets and
 * takes the first reply that matches. On the other side `respond` reads from the socket
 * `bind_responder` made, drops whatever does not decode or has no local sender, and sends back
 * what its handler returns. `reply_handler` builds that handler from the device's id, its pairing
 * offers and a `Visibility`, whose own mutex lets another thread change it while queries are
 * answered. `settings` gives the addresses for both sides.
 */
#include "discovery.h"

#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "device_link/primitives.h"

namespace tolvar::link::discovery {

namespace {

// The decoders rely on fixed offsets: 4 bytes of magic, 2 of header and, in a query, 1 of kind. A
// header of another length would need new offsets there. The differing second character keeps a
// query from being read as a reply.
constexpr std::string_view query_header = "1?";
constexpr std::string_view reply_header = "1!";
constexpr std::uint8_t kind_id = 1, kind_tag = 2;

bool sender_is_local(const udp::endpoint& sender, bool allow_loopback) {
    auto ip = pairing::IpAddress::parse(sender.address().to_string());
    return ip && pairing::is_local_ip(*ip, allow_loopback);
}

// `ask` and `reply_handler` compare ids as text in this form, so an id given to either must be
// spelt the same way to match.
std::string hex_of(const std::array<std::uint8_t, 32>& key) {
    return device_link::hex(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

#ifdef TOLVAR_TEST_HOOKS
// Only a test names the addresses to ask.
std::vector<udp::endpoint> parse_list(std::string_view text) {
    std::vector<udp::endpoint> out;
    while (!text.empty()) {
        const auto comma = text.find(',');
        // Without a comma `find` gives npos and `substr` takes the rest. An entry that does not
        // parse is skipped and the others still count.
        if (auto endpoint = parse_endpoint(text.substr(0, comma))) out.push_back(*endpoint);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return out;
}
#endif

}  // namespace

std::string Query::encode() const {
    std::string out(magic);
    out += query_header;
    std::visit(
        [&](const auto& q) {
            using Q = std::decay_t<decltype(q)>;
            out.push_back(static_cast<char>(std::is_same_v<Q, ById> ? kind_id : kind_tag));
            // Each alternative has only one of the two members, so the choice must be made at
            // compile time. The lambda returns a reference into `q`, not a copy.
            const auto& bytes = [&]() -> const auto& {
                if constexpr (std::is_same_v<Q, ById>) return q.key;
                else return q.tag;
            }();
            out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        },
        v);
    return out;
}

std::optional<Query> Query::decode(std::string_view bytes) {
    // Magic 4 + header 2 + kind 1. An id query is therefore exactly 7 + 32 = 39 bytes and a tag
    // query 7 + 8 = 15; one byte more or less is no query.
    constexpr std::size_t head = 7;
    if (bytes.size() < head || bytes.substr(0, 4) != magic || bytes.substr(4, 2) != query_header) return std::nullopt;
    const auto kind = static_cast<std::uint8_t>(bytes[6]);
    const auto body = bytes.substr(head);
    if (kind == kind_id && body.size() == 32) {
        ById q;
        std::memcpy(q.key.data(), body.data(), 32);
        return Query{q};
    }
    if (kind == kind_tag && body.size() == 8) {
        ByTag q;
        std::memcpy(q.tag.data(), body.data(), 8);
        return Query{q};
    }
    return std::nullopt;
}

std::optional<std::string> Reply::encode() const {
    nlohmann::ordered_json body;
    body["id"] = id;
    body["addrs"] = addrs;
    std::string out(magic);
    out += reply_header;
    // `replace` turns invalid UTF-8 in an address or id into the replacement character; the
    // default handler would throw.
    out += body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // The limit includes the 6 bytes of magic and header, which leaves 1,394 for the JSON.
    if (out.size() > max_reply_bytes) return std::nullopt;
    return out;
}

std::optional<Reply> Reply::decode(std::string_view bytes) {
    if (bytes.size() < 6 || bytes.substr(0, 4) != magic || bytes.substr(4, 2) != reply_header) return std::nullopt;
    // The parser keeps the last of repeated keys; the callback sees each one,
    // so a repeat of "id" or "addrs" is caught before it can hide the first.
    int ids = 0, addrs = 0;
    // Depth 1 is a key of the outermost object, so an "id" nested inside some other value is not
    // counted. Returning true keeps every parsed value.
    auto count_keys = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed.is_string()) {
            if (parsed == "id") ++ids;
            if (parsed == "addrs") ++addrs;
        }
        return true;
    };
    const auto body = bytes.substr(6);
    auto json = nlohmann::json::parse(body.begin(), body.end(), count_keys, /*allow_exceptions=*/false);
    // With exceptions off, a syntax error shows up as a discarded value. Counts of exactly one
    // also prove that both keys exist, so the `[]` lookups below cannot insert nulls.
    if (json.is_discarded() || !json.is_object() || ids != 1 || addrs != 1) return std::nullopt;
    const auto& id = json["id"];
    const auto& list = json["addrs"];
    if (!id.is_string() || !list.is_array()) return std::nullopt;
    Reply out{id.get<std::string>(), {}};
    for (const auto& a : list) {
        // One entry that is not text rejects the whole reply; nothing is returned in part.
        if (!a.is_string()) return std::nullopt;
        out.addrs.push_back(a.get<std::string>());
    }
    return out;
}

Settings settings() {
    const auto group = asio::ip::make_address_v4(std::string(multicast_group));
    Settings out{{udp::endpoint(group, port), udp::endpoint(asio::ip::address_v4::broadcast(), port)},
                 udp::endpoint(asio::ip::address_v4::any(), port),
                 false};
#ifdef TOLVAR_TEST_HOOKS
    // A variable that is set replaces the whole list, even if none of its entries parse. A
    // responder address that does not parse leaves the default in place.
    if (const char* targets = std::getenv("TOLVAR_TEST_LINK_DISCOVERY")) out.targets = parse_list(targets);
    if (const char* responder = std::getenv("TOLVAR_TEST_LINK_RESPONDER"))
        if (auto endpoint = parse_endpoint(responder)) out.responder = *endpoint;
    if (const char* loopback = std::getenv("TOLVAR_TEST_LINK_LOOPBACK")) out.allow_loopback = std::string_view(loopback) == "1";
#endif
    return out;
}

std::optional<udp::endpoint> parse_endpoint(std::string_view text) {
    pairing::IpAddress ip;
    std::uint16_t at = 0;
    auto printed = pairing::standard_socket_addr(text, &ip, &at);
    if (!printed) return std::nullopt;
    // The last colon is the one before the port, also in IPv6: "[fe80::1]:80" gives "[fe80::1]",
    // and the next step strips the brackets for `make_address`.
    std::string host = printed->substr(0, printed->rfind(':'));
    if (ip.v6) host = host.substr(1, host.size() - 2);
    std::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec) return std::nullopt;
    return udp::endpoint(address, at);
}

std::expected<udp::socket, std::error_code> bind_responder(const asio::any_io_executor& executor, const udp::endpoint& address) {
    udp::socket socket(executor);
    std::error_code ec;
    socket.open(address.protocol(), ec);
    if (!ec) socket.bind(address, ec);
    if (ec) return std::unexpected(ec);
    if (address.address().is_v4() && address.address().to_v4().is_unspecified()) {
        std::error_code ignored;
        socket.set_option(asio::ip::multicast::join_group(asio::ip::make_address_v4(std::string(multicast_group)),
                                                          asio::ip::address_v4::any()),
                          ignored);
    }
    return socket;
}

asio::awaitable<void> respond(udp::socket socket, bool allow_loopback, ReplyHandler handler) {
    // Larger than the longest valid query on purpose: a 70-byte datagram cut to 64 bytes still has
    // a wrong length and is dropped, whereas a 39-byte buffer would make it look exact.
    std::array<char, query_buffer_bytes> buffer{};
    for (;;) {
        udp::endpoint sender;
        std::error_code ec;
        const std::size_t n =
            co_await socket.async_receive_from(asio::buffer(buffer), sender, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        if (!sender_is_local(sender, allow_loopback)) continue;
        auto query = Query::decode(std::string_view(buffer.data(), n));
        if (!query) continue;
        // The handler runs inline, so the next datagram is not read until it returns. No answer
        // means silence: the asker gets no refusal.
        auto reply = handler(*query);
        if (!reply) continue;
        auto bytes = reply->encode();
        if (!bytes) continue;
        std::error_code ignored;
        // `bytes` lives in the coroutine frame until the send completes. A failed send loses this
        // one answer and the loop goes on.
        co_await socket.async_send_to(asio::buffer(*bytes), sender, asio::redirect_error(asio::use_awaitable, ignored));
    }
}

asio::awaitable<std::optional<Reply>> ask(std::chrono::milliseconds timeout, Query query, std::vector<udp::endpoint> targets,
                                          Traffic* traffic) {
    auto executor = co_await asio::this_coro::executor;
    udp::socket socket(executor);
    std::error_code ec;
    socket.open(udp::v4(), ec);
    if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
    if (ec) co_return std::nullopt;
    std::error_code ignored;
    // Without this option the system refuses sends to the broadcast address.
    socket.set_option(asio::socket_base::broadcast(true), ignored);
    socket.set_option(asio::ip::multicast::enable_loopback(true), ignored);

    const std::string bytes = query.encode();
    bool sent = false;
    for (const auto& target : targets) {
        std::error_code send_error;
        co_await socket.async_send_to(asio::buffer(bytes), target, asio::redirect_error(asio::use_awaitable, send_error));
        // One successful send is enough to wait for a reply; if every send fails, the caller gets
        // its answer at once instead of after the time-out.
        sent = sent || !send_error;
        if (!send_error && traffic) traffic->sent += bytes.size();
    }
    if (!sent) co_return std::nullopt;

    // Empty stands for a tag query, where the asker does not yet know the id.
    const std::string wanted_id = std::holds_alternative<Query::ById>(query.v) ? hex_of(std::get<Query::ById>(query.v).key) : "";
    // One timer from after the sends: skipped datagrams do not extend it.
    asio::steady_timer timer(executor, timeout);
    // Cancelling the socket completes a pending receive with an error, which is how the time-out
    // leaves the loop below.
    timer.async_wait([&socket](std::error_code e) {
        if (e) return;  // cancelled: the answer came first
        std::error_code ignored;
        socket.cancel(ignored);
    });
    std::array<char, max_reply_bytes> buffer{};
    std::optional<Reply> answer;
    for (;;) {
        udp::endpoint from;
        std::error_code receive_error;
        const std::size_t n =
            co_await socket.async_receive_from(asio::buffer(buffer), from, asio::redirect_error(asio::use_awaitable, receive_error));
        if (receive_error) break;  // the time-out, or a receive that failed
        if (traffic) traffic->received += n;
        auto reply = Reply::decode(std::string_view(buffer.data(), n));
        if (!reply) continue;
        // For a tag query an id of 64 characters, the hex length of 32 bytes, is accepted; its
        // digits are not checked here, so the caller must still parse it.
        if (wanted_id.empty() ? reply->id.size() == 64 : reply->id == wanted_id) {
            answer = std::move(reply);
            break;
        }
    }
    timer.cancel();
    co_return answer;
}

void Visibility::show_for(std::chrono::seconds span, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    // A new span replaces the old end rather than adding to it, so a shorter one brings the end
    // forward.
    until_ = now + span;
}

void Visibility::hide() {
    std::lock_guard lock(mutex_);
    until_.reset();
}

std::chrono::seconds Visibility::left(Clock::time_point now) const {
    std::lock_guard lock(mutex_);
    if (!until_ || *until_ <= now) return std::chrono::seconds(0);
    // Rounding up keeps `visible` true to the very end: 200 ms left gives 1, where rounding down
    // would give 0 and hide the device early.
    return std::chrono::ceil<std::chrono::seconds>(*until_ - now);
}

ReplyHandler reply_handler(std::string own_id, const pairing::Offers& offers, std::function<std::vector<std::string>()> addresses,
                           std::shared_ptr<const Visibility> visibility) {
    // `offers` is held as a plain pointer, while the id, the callback and the visibility are owned
    // by the handler.
    return [own_id = std::move(own_id), offers = &offers, addresses = std::move(addresses),
            visibility = std::move(visibility)](const Query& query) -> std::optional<Reply> {
        if (const auto* by_tag = std::get_if<Query::ByTag>(&query.v)) {
            const std::string_view tag(reinterpret_cast<const char*>(by_tag->tag.data()), by_tag->tag.size());
            // One reading of the clock serves both checks, so visibility and offer are judged at
            // the same instant.
            const auto now = std::chrono::steady_clock::now();
            if (visibility && !visibility->visible(now)) return std::nullopt;
            if (!offers->tag_matches(now, tag)) return std::nullopt;
        } else if (hex_of(std::get<Query::ById>(query.v).key) != own_id) {
            return std::nullopt;
        }
        return Reply{own_id, addresses()};
    };
}

}  // namespace tolvar::link::discovery
