// Sync sessions over the device link: this device dialling one paired device
// with "tolvar/sync/1", and the listening side that answers sessions other
// devices dial. Both sides are admitted by the consent gate as a sync with
// the person's own devices and leave one network-ledger row per session with
// the bytes the session's stream really carried.
//
// One rule: the ledger row is finished on every path that opened it, and
// nothing is written on the stream before admission; the session itself
// (Hellos, key phase, data) is run_session's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend.h"
#include "device_link/store.h"
#include "discovery.h"
#include "link_error.h"
#include "network/gate.h"
#include "quic/endpoint.h"
#include "sync_listener.h"
#include "sync_transport.h"

namespace tolvar::link::sync_transport {

inline constexpr std::string_view ledger_unwritable_text = "The network record could not be written, so nothing was sent.";
inline constexpr std::string_view blocked_text = "All connections are blocked in your network settings.";
inline constexpr std::string_view not_paired_text = "That device is not paired.";
inline constexpr std::string_view paused_client_text = "That device is paused on this computer.";
inline constexpr std::string_view erasing_text = "Tolvar is erasing everything on this device.";
inline constexpr std::uint64_t session_done_code = 0;
inline constexpr std::string_view session_done_reason = "done";
inline constexpr std::string_view stream_failed_reason = "sync_err";

// Rows applied from the peer, rows sent to it.
using SyncCounts = std::pair<std::int64_t, std::int64_t>;

// The gate's decision for one sync session, written to the ledger as purpose
// device_sync: an open row, or the refusal the caller reports (a refusal's
// own row is already written, with nothing sent).
class SyncAdmission {
public:
    explicit SyncAdmission(std::shared_ptr<network::ConsentGate> gate) : gate_(std::move(gate)) {}
    std::expected<std::unique_ptr<backend::AuditRow>, peer::LinkError> admit(std::string_view peer_key) const;

private:
    std::shared_ptr<network::ConsentGate> gate_;
};

// The listening side: one session per incoming stream.
class LinkSyncListener final : public endpoint::SyncListener {
public:
    struct Setup {
        SyncContext ctx;
        std::shared_ptr<network::ConsentGate> gate;
        std::string own_id;  // this device's key text
        // The addresses this device's Hello offers, read at each session.
        std::function<std::vector<std::string>()> addrs;
    };
    explicit LinkSyncListener(Setup setup) : setup_(std::move(setup)), admission_(setup_.gate) {}

    // Admits, then runs the session; refused, it sends nothing, ends the
    // stream and answers false.
    bool serve(std::string remote_key, Duplex stream) override;
    // The same, answering whether the session was admitted and how it ended.
    std::expected<SessionReport, peer::LinkError> serve_one(std::string_view remote_key, const Duplex& stream);

private:
    Setup setup_;
    SyncAdmission admission_;
};

// What the dialling side needs of the link at the start of each session: the
// endpoint (started if need be, under the link's state lock), this device's
// key text and the addresses its Hello offers.
struct LocalEnd {
    std::shared_ptr<quic::Endpoint> endpoint;
    std::string own_id;
    std::vector<std::string> addrs;
};
using EnsureEndpoint = std::function<std::expected<LocalEnd, peer::LinkError>()>;
// LAN discovery by device id within the window; none when nothing answered.
using Discover = std::function<std::optional<discovery::Reply>(const quic::Key& key, std::chrono::milliseconds window)>;

struct DriverSetup {
    SyncContext ctx;
    std::shared_ptr<network::ConsentGate> gate;
    EnsureEndpoint endpoint;
    Discover discover;  // empty: no discovery, stored addresses only
    bool allow_loopback = false;
    std::function<bool()> erasing;  // empty: never erasing
};

// The dialling side: one call, one attempt, no retry.
class SyncDriver : public std::enable_shared_from_this<SyncDriver> {
public:
    explicit SyncDriver(DriverSetup setup) : setup_(std::move(setup)), admission_(setup_.gate) {}

    // Looks the device up (as a server, then as a client) and syncs with it.
    std::expected<SyncCounts, peer::LinkError> sync_now(std::string_view key);
    std::expected<SyncCounts, peer::LinkError> sync_with(const device_link::PairedDevice& device);
    // sync_now on a detached thread "tolvar-sync-peer"; the result is dropped.
    void sync_peer_in_background(std::string key);
    // The start-up catch-up and the background rounds: on a detached thread
    // "tolvar-sync-catchup", one session after another with every sync peer
    // switched on and not paused. False when a round still runs.
    bool sync_all_in_background();

    const SyncContext& context() const { return setup_.ctx; }

private:
    std::optional<std::shared_ptr<quic::Connection>> connect(const LocalEnd& local, const device_link::PairedDevice& device);

    DriverSetup setup_;
    SyncAdmission admission_;
    std::atomic<bool> catching_up_{false};
};

// The stored address text's pieces that may be dialled: socket addresses
// with a nonzero port whose IP is local (loopback only when allowed).
std::vector<quic::Address> dialable(std::string_view addr_text, bool allow_loopback);
std::vector<quic::Address> dialable(const std::vector<std::string>& addrs, bool allow_loopback);

}  // namespace tolvar::link::sync_transport
