/*
 * Connects the link to QUIC in both directions. Outgoing, `EndpointDialer::open` reuses its cached
 * connection or has a new one admitted by the audit, dials the known addresses, falls back to LAN
 * discovery, and returns a stream whose bytes are counted for the ledger row. Incoming,
 * `accept_loop` gives each connection a task in which `route_incoming` picks the link host or the
 * sync listener by protocol, and each stream then gets a task of its own. Address helpers filter
 * and print what is offered to other devices.
 */
#include "endpoint.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <tuple>

#include "device_link/primitives.h"
#include "pairing.h"
#include "serve.h"

namespace tolvar::link::endpoint {

namespace {

constexpr auto attempt_limit = std::chrono::milliseconds(1500);
constexpr auto lan_limit = std::chrono::milliseconds(700);
constexpr auto closing_wait = std::chrono::milliseconds(300);
// How often the accept loop looks at its stop token.
constexpr auto accept_poll = std::chrono::milliseconds(100);

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

struct Parsed {
    pairing::IpAddress ip;
    std::uint16_t port = 0;
    std::string text;
};

// Goes through the printed form so that filtering, sorting and output rest on the same parser that
// reads addresses from the network.
std::optional<Parsed> parse_address(const quic::Address& address) {
    Parsed out;
    auto text = pairing::standard_socket_addr(address.text(), &out.ip, &out.port);
    if (!text) return std::nullopt;
    out.text = std::move(*text);
    return out;
}

// Adds to a counter shared with the dialer. Shared ownership keeps the counter valid for a stream
// that outlives the dialer.
class CountedSend final : public SendStream {
public:
    CountedSend(std::shared_ptr<SendStream> inner, std::shared_ptr<std::atomic<std::uint64_t>> count)
        : inner_(std::move(inner)), count_(std::move(count)) {}
    Io<> write(std::string_view bytes) override {
        auto written = inner_->write(bytes);
        // Counted only on success, and then in full; a write that fails adds nothing, even if part
        // of it went out.
        if (written) *count_ += bytes.size();
        return written;
    }
    Io<> finish() override { return inner_->finish(); }

private:
    std::shared_ptr<SendStream> inner_;
    std::shared_ptr<std::atomic<std::uint64_t>> count_;
};

class CountedRecv final : public RecvStream {
public:
    CountedRecv(std::shared_ptr<RecvStream> inner, std::shared_ptr<std::atomic<std::uint64_t>> count)
        : inner_(std::move(inner)), count_(std::move(count)) {}
    Io<std::size_t> read(std::span<char> into, Deadline deadline) override {
        auto got = inner_->read(into, deadline);
        // Adds the bytes really read, not the size of the buffer.
        if (got) *count_ += *got;
        return got;
    }
    void stop() override { inner_->stop(); }

private:
    std::shared_ptr<RecvStream> inner_;
    std::shared_ptr<std::atomic<std::uint64_t>> count_;
};

}  // namespace

std::optional<quic::Key> public_key(std::string_view text) {
    if (text.size() % 2 != 0 || text.size() != 64) return std::nullopt;
    quic::Key key{};
    for (std::size_t i = 0; i < key.size(); ++i) {
        const int hi = hex_digit(text[2 * i]);
        const int lo = hex_digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // Two digits make one byte, high half first: "1f" gives 1 * 16 + 15 = 31.
        key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    if (!quic::valid_key(key)) return std::nullopt;
    return key;
}

std::string key_text(const quic::Key& key) {
    return device_link::hex(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

std::vector<std::string> local_only(const std::vector<quic::Address>& addresses) {
    std::vector<Parsed> kept;
    for (const auto& address : addresses) {
        auto parsed = parse_address(address);
        if (!parsed || parsed->port == 0 || !pairing::is_local_ip(parsed->ip, false)) continue;
        kept.push_back(std::move(*parsed));
    }
    // `false` sorts before `true`, so IPv4 comes first. The same key decides order and equality,
    // which `unique` needs because it removes only neighbouring repeats.
    auto order = [](const Parsed& p) { return std::tie(p.ip.v6, p.ip.bytes, p.port); };
    std::sort(kept.begin(), kept.end(), [&](const Parsed& a, const Parsed& b) { return order(a) < order(b); });
    kept.erase(std::unique(kept.begin(), kept.end(), [&](const Parsed& a, const Parsed& b) { return order(a) == order(b); }),
               kept.end());
    std::vector<std::string> out;
    // The cut comes after the sort, so IPv6 gives way first: of 5 IPv4 and 3 IPv6 addresses, all 5
    // IPv4 and 1 IPv6 remain.
    for (std::size_t i = 0; i < kept.size() && i < 6; ++i) out.push_back(kept[i].text);
    return out;
}

std::vector<quic::Address> own_addresses(const quic::Endpoint& endpoint) {
    const auto bound = endpoint.local_address();
    const auto family = bound.storage.ss_family;
    bool any = false;
    if (family == AF_INET) {
        any = reinterpret_cast<const sockaddr_in*>(&bound.storage)->sin_addr.s_addr == htonl(INADDR_ANY);
    } else if (family == AF_INET6) {
        const auto& a6 = reinterpret_cast<const sockaddr_in6*>(&bound.storage)->sin6_addr;
        any = std::memcmp(&a6, &in6addr_any, sizeof a6) == 0;
    }
    if (!any) return {bound};
    std::vector<quic::Address> out;
    ifaddrs* list = nullptr;
    // A failed listing gives an empty result, so the device then offers no addresses.
    if (getifaddrs(&list) != 0) return out;
    for (auto* it = list; it; it = it->ifa_next) {
        // An interface may be listed without an address.
        if (!it->ifa_addr) continue;
        const auto f = it->ifa_addr->sa_family;
        // A dual-stack socket is reached on both families; a v4 one only on v4.
        if (f != AF_INET && !(f == AF_INET6 && family == AF_INET6)) continue;
        quic::Address a;
        if (f == AF_INET) {
            sockaddr_in in{};
            std::memcpy(&in, it->ifa_addr, sizeof in);
            // The interface list knows nothing of the socket, so the bound port is filled in.
            // `htons` puts it in the network order that the structure expects.
            in.sin_port = htons(bound.port());
            std::memcpy(&a.storage, &in, sizeof in);
            a.length = sizeof in;
        } else {
            sockaddr_in6 in{};
            std::memcpy(&in, it->ifa_addr, sizeof in);
            in.sin6_port = htons(bound.port());
            std::memcpy(&a.storage, &in, sizeof in);
            a.length = sizeof in;
        }
        out.push_back(a);
    }
    // The list belongs to the caller of `getifaddrs`; the loop above has no early return that
    // would skip this.
    freeifaddrs(list);
    return out;
}

std::vector<std::string> direct_addrs(const quic::Endpoint& endpoint) { return local_only(own_addresses(endpoint)); }

std::shared_ptr<EndpointDialer> EndpointDialer::with_lan(std::shared_ptr<quic::Endpoint> endpoint, Target target,
                                                         std::shared_ptr<backend::Audit> audit, std::uint8_t kind,
                                                         std::optional<Lan> lan) {
    return std::make_shared<EndpointDialer>(std::move(endpoint), std::move(target), std::move(audit), kind,
                                            std::move(lan));
}

EndpointDialer::EndpointDialer(std::shared_ptr<quic::Endpoint> endpoint, Target target,
                               std::shared_ptr<backend::Audit> audit, std::uint8_t kind, std::optional<Lan> lan)
    : lan_(std::move(lan)), endpoint_(std::move(endpoint)), audit_(std::move(audit)), target_(std::move(target)),
      kind_(kind) {}

// Finishes the ledger row of a connection still cached when the dialer goes away.
EndpointDialer::~EndpointDialer() {
    std::lock_guard lock(slot_mutex_);
    empty_slot("bye");
}

std::string EndpointDialer::peer() const { return key_text(target().key); }

Target EndpointDialer::target() const {
    std::lock_guard lock(target_mutex_);
    return target_;
}

std::vector<std::string> EndpointDialer::last_addr() const {
    // Waits while an `open` is dialling, because that holds the same mutex throughout.
    std::lock_guard lock(slot_mutex_);
    if (!slot_) return {};
    auto parsed = parse_address(slot_->connection->remote());
    if (!parsed) return {};
    return {parsed->text};
}

void EndpointDialer::note_close(const quic::Connection& connection) {
    // Only a close made by the far side counts: this side's own close must not read as a pause.
    // The mark stays until an `open` succeeds.
    auto closed = connection.closed();
    if (closed && closed->kind == quic::Closed::Kind::application && closed->by_peer && closed->code == close_paused)
        paused_ = true;
}

// The caller must hold `slot_mutex_`. With an empty slot it does nothing, so a second call cannot
// finish a row twice.
void EndpointDialer::empty_slot(std::string_view reason) {
    if (!slot_) return;
    // Read before closing from this side, so that a pause the computer already signalled is noted
    // first.
    note_close(*slot_->connection);
    slot_->connection->close(close_bye, reason);
    // `exchange` reads and zeroes in one step, so no byte is reported in two rows.
    if (slot_->row) slot_->row->finish(sent_->exchange(0), received_->exchange(0), false);
    slot_.reset();
}

void EndpointDialer::drop_connection() {
    std::lock_guard lock(slot_mutex_);
    empty_slot("bye");
}

void EndpointDialer::reset() {
    // Does not wait: if an `open` holds the slot, perhaps for seconds, the reset is skipped and
    // that `open` goes on.
    std::unique_lock lock(slot_mutex_, std::try_to_lock);
    if (!lock) return;
    empty_slot("reset");
}

Duplex EndpointDialer::counted(Duplex stream) {
    return Duplex{std::make_shared<CountedSend>(std::move(stream.send), sent_),
                  std::make_shared<CountedRecv>(std::move(stream.recv), received_)};
}

Io<std::shared_ptr<quic::Connection>> EndpointDialer::dial(const Target& target) {
    // One deadline for all addresses, tried in order. If the first uses the full 1,500 ms, the
    // others are not tried.
    const auto deadline = Clock::now() + attempt_limit;
    IoError last{IoKind::not_connected, "no address to try"};
    for (const auto& address : target.addrs) {
        if (Clock::now() >= deadline) break;
        auto connection = endpoint_->connect(address, target.key, quic::link_alpn, deadline);
        if (connection) return connection;
        // The caller sees the error of the last address tried, or "no address to try" for an empty
        // list.
        last = connection.error();
    }
    return std::unexpected(last);
}

std::optional<Target> EndpointDialer::lan_pass(const Target& target) {
    if (!lan_ || !lan_->runtime || lan_->targets.empty()) return std::nullopt;
    discovery::Query query{discovery::Query::ById{target.key}};
    // Blocks the calling thread until the lookup ends. The outer result is that of the runtime,
    // the inner one is empty when no matching reply came.
    auto asked = lan_->runtime->block_on(discovery::ask(lan_limit, query, lan_->targets));
    if (!asked || !*asked) return std::nullopt;
    const auto& reply = **asked;
    if (reply.id != key_text(target.key)) return std::nullopt;
    auto key = public_key(reply.id);
    if (!key) return std::nullopt;
    Target found{*key, {}};
    for (const auto& text : reply.addrs) {
        pairing::IpAddress ip;
        std::uint16_t port = 0;
        auto printed = pairing::standard_socket_addr(text, &ip, &port);
        // The reply comes from the network, so each address is parsed, needs a nonzero port and
        // must be local; the rest are left out without rejecting the reply.
        if (!printed || port == 0 || !pairing::is_local_ip(ip, lan_->allow_loopback)) continue;
        if (auto address = quic::Address::parse(*printed)) found.addrs.push_back(*address);
    }
    return found;
}

Io<Duplex> EndpointDialer::open() {
    // Held to the end, so two threads opening at once do not dial twice: the second waits and then
    // tries a stream on the connection the first one cached.
    std::lock_guard lock(slot_mutex_);
    if (slot_) {
        if (!slot_->connection->closed()) {
            auto stream = slot_->connection->open_stream(Clock::now() + attempt_limit);
            if (stream) return counted(std::move(*stream));
        }
        // Reached when the cached connection is closed or gives no stream. Its row is finished
        // before a new one is admitted below.
        empty_slot("bye");
    }
    const auto target = this->target();
    // Admission comes before any dialling, so a refused connection sends nothing. From here on,
    // each failing path must finish the row itself, as it is not in the slot yet.
    auto row = audit_->admit(key_text(target.key), kind_);
    if (!row) return std::unexpected(IoError{IoKind::permission_denied, "refused"});
    auto connection = dial(target);
    if (!connection && lan_) {
        if (auto found = lan_pass(target)) {
            {
                // `slot_mutex_` is already held here. Code that needs both mutexes must take them
                // in this order, or two threads could block each other.
                std::lock_guard inner(target_mutex_);
                target_ = *found;
            }
            connection = dial(*found);
        }
    }
    if (!connection) {
        (*row)->finish(0, 0, true);
        return std::unexpected(IoError{IoKind::not_connected, "the computer did not answer"});
    }
    // The connection is cached only once it has given a stream; otherwise it is closed and its row
    // finished.
    auto stream = (*connection)->open_stream(Clock::now() + attempt_limit);
    if (!stream) {
        (*connection)->close(close_bye, "bye");
        (*row)->finish(0, 0, true);
        return std::unexpected(IoError{IoKind::broken, stream.error().text});
    }
    paused_ = false;
    // Zeroed before the new stream is wrapped, so its first bytes count towards the new row.
    sent_->store(0);
    received_->store(0);
    ++dials_;
    slot_ = Slot{std::move(*connection), std::move(*row)};
    return counted(std::move(*stream));
}

void accept_loop(std::stop_token token, AcceptParts parts) {
    while (!token.stop_requested() && !parts.endpoint->is_closed()) {
        // The short deadline bounds how long a stop request goes unseen to about 100 ms; a
        // time-out here is normal.
        auto incoming = parts.endpoint->accept(Clock::now() + accept_poll);
        if (!incoming) {
            if (incoming.error().kind == IoKind::timed_out) continue;
            if (parts.endpoint->is_closed()) return;
            continue;
        }
        // Admission and serving can wait, so they run in a task and the loop is free for the next
        // connection. `parts` is copied, which keeps the endpoint and host alive for that task.
        parts.tasks->spawn([connection = std::move(*incoming), parts](std::stop_token t) mutable {
            route_incoming(t, std::move(connection), std::move(parts));
        });
    }
}

namespace {

void serve_link(std::stop_token token, const std::shared_ptr<quic::Connection>& connection,
                const std::shared_ptr<host::Conn>& conn, const AcceptParts& parts) {
    // A deadline of now makes this a check rather than a wait. If the host has marked the
    // connection, the value is the close code to send, and the short wait gives the close time to
    // go through.
    const auto closed_as_marked = [&] {
        auto value = conn->until_closing(Clock::now());
        if (!value) return false;
        connection->close(*value, *value == close_paused ? "paused" : "removed");
        (void)connection->wait_closed(Clock::now() + closing_wait);
        return true;
    };
    for (;;) {
        if (token.stop_requested() || closed_as_marked()) break;
        auto stream = connection->accept_stream(Clock::now() + accept_poll);
        if (!stream) {
            // A time-out on an open connection only means no new stream yet.
            if (stream.error().kind == IoKind::timed_out && !connection->closed()) continue;
            break;
        }
        // The device may have been paused or removed while the accept waited:
        // a stream it opened since is not served.
        if (closed_as_marked()) break;
        // `hold_stream` runs here, before the task starts, so there is no gap in which an accepted
        // stream is not held. The hold ends once `serve` returns.
        parts.tasks->spawn([host = parts.host, conn, held = conn->hold_stream(),
                            stream = std::move(*stream)](std::stop_token) mutable {
            host::serve(host, conn, stream);
            held.reset();
        });
    }
    // Every way out of the loop is a `break`, so this runs however the connection ended.
    conn->close();
}

void serve_sync(std::stop_token token, const std::shared_ptr<quic::Connection>& connection, const AcceptParts& parts) {
    const auto remote = key_text(connection->peer());
    while (!token.stop_requested()) {
        auto stream = connection->accept_stream(Clock::now() + accept_poll);
        if (!stream) {
            if (stream.error().kind == IoKind::timed_out && !connection->closed()) continue;
            return;
        }
        // The task shares ownership of the connection, because a refusal by the listener closes
        // all of it, not just the stream, and may come after this loop has returned.
        parts.tasks->spawn([sync = parts.sync, remote, stream = std::move(*stream), connection](std::stop_token) {
            if (!sync->serve(remote, stream)) connection->close(close_not_allowed, quic::not_allowed_reason);
        });
    }
}

}  // namespace

void route_incoming(std::stop_token token, std::shared_ptr<quic::Connection> connection, AcceptParts parts) {
    // The agreed protocol alone picks the path. A link peer must also be admitted by the host
    // under its key; a sync connection without a sync listener is closed like an unknown protocol.
    const auto alpn = connection->alpn();
    if (alpn == quic::link_alpn) {
        auto admitted = parts.host->admit(key_text(connection->peer()));
        if (!admitted) {
            connection->close(close_not_allowed, quic::not_allowed_reason);
            (void)connection->wait_closed(Clock::now() + closing_wait);
            return;
        }
        serve_link(token, connection, *admitted, parts);
        return;
    }
    if (alpn == quic::sync_alpn && parts.sync) {
        serve_sync(token, connection, parts);
        return;
    }
    connection->close(close_not_allowed, quic::not_allowed_reason);
    (void)connection->wait_closed(Clock::now() + closing_wait);
}

}  // namespace tolvar::link::endpoint
