// The device's QUIC endpoint as the link uses it: device key texts, the
// addresses offered to other devices, the dialer that reaches one paired
// computer (one cached connection, its ledger row, a LAN pass when the known
// addresses fail), and the routing of incoming connections by protocol to
// the host or to the sync listener.
//
// One rule: a dialer's connection slot changes only under its mutex, and
// every change from held to empty finishes the connection's ledger row once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "backend.h"
#include "dialer.h"
#include "discovery.h"
#include "host.h"
#include "quic/endpoint.h"
#include "runtime.h"
#include "sync_listener.h"
#include "tasks.h"

namespace tolvar::link::endpoint {

// Application close codes of link connections.
inline constexpr std::uint64_t close_bye = 0;
inline constexpr std::uint64_t close_not_allowed = 1;
inline constexpr std::uint64_t close_removed = 2;
inline constexpr std::uint64_t close_paused = 3;

// Even length, hex digits of either case, 32 bytes that pass the point test.
std::optional<quic::Key> public_key(std::string_view text);
std::string key_text(const quic::Key& key);

// The addresses worth offering: a nonzero port and a local, non-loopback IP;
// IPv4 before IPv6, each by address then port, no repeats, at most 6.
std::vector<std::string> local_only(const std::vector<quic::Address>& addresses);
// The endpoint's own addresses: its bound one, or on an any-address bind
// each interface's address with the bound port.
std::vector<quic::Address> own_addresses(const quic::Endpoint& endpoint);
std::vector<std::string> direct_addrs(const quic::Endpoint& endpoint);

struct Target {
    quic::Key key{};
    std::vector<quic::Address> addrs;
};

struct Lan {
    std::vector<discovery::udp::endpoint> targets;
    bool allow_loopback = false;
    // Where the discovery pass runs (it is an asio task).
    runtime::Runtime* runtime = nullptr;
};

// What a dialer's connection is admitted as: an ordinary link or a pairing.
inline constexpr std::uint8_t admit_link = 0;
inline constexpr std::uint8_t admit_pairing = 1;

class EndpointDialer final : public peer::Dialer {
public:
    static std::shared_ptr<EndpointDialer> with_lan(std::shared_ptr<quic::Endpoint> endpoint, Target target,
                                                    std::shared_ptr<backend::Audit> audit, std::uint8_t kind,
                                                    std::optional<Lan> lan);
    EndpointDialer(std::shared_ptr<quic::Endpoint> endpoint, Target target, std::shared_ptr<backend::Audit> audit,
                   std::uint8_t kind, std::optional<Lan> lan);
    ~EndpointDialer() override;

    Io<Duplex> open() override;
    void reset() override;
    std::string peer() const override;
    bool paused() const override { return paused_.load(); }

    // Waits for the slot, closes the cached connection with 0 "bye" and
    // finishes its ledger row; never fails.
    void drop_connection();
    Target target() const;
    // The current connection's far address (empty when none is cached).
    std::vector<std::string> last_addr() const;
    // Marks the dialer paused when the computer closed with code 3.
    void note_close(const quic::Connection& connection);

    // For tests: the connections dialled so far.
    std::size_t dials() const { return dials_.load(); }

private:
    struct Slot {
        std::shared_ptr<quic::Connection> connection;
        std::unique_ptr<backend::AuditRow> row;
    };
    void empty_slot(std::string_view reason);
    Io<std::shared_ptr<quic::Connection>> dial(const Target& target);
    std::optional<Target> lan_pass(const Target& target);
    Duplex counted(Duplex stream);

    std::optional<Lan> lan_;
    std::shared_ptr<quic::Endpoint> endpoint_;
    std::shared_ptr<backend::Audit> audit_;
    std::shared_ptr<std::atomic<std::uint64_t>> sent_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<std::uint64_t>> received_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    mutable std::mutex target_mutex_;
    Target target_;
    mutable std::timed_mutex slot_mutex_;
    std::optional<Slot> slot_;
    std::uint8_t kind_;
    std::atomic<bool> paused_{false};
    std::atomic<std::size_t> dials_{0};
};

// The threads of one serving: the accept loop, one per incoming connection
// and one per stream. Stopping them stops the loop; streams already served
// end with their connections.
struct AcceptParts {
    std::shared_ptr<quic::Endpoint> endpoint;
    std::shared_ptr<host::Host> host;
    std::shared_ptr<SyncListener> sync;
    Tasks* tasks = nullptr;  // owned by the serving record, which outlives its threads
};
void accept_loop(std::stop_token token, AcceptParts parts);
void route_incoming(std::stop_token token, std::shared_ptr<quic::Connection> connection, AcceptParts parts);

}  // namespace tolvar::link::endpoint
