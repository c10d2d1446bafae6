/*
 * Runs sync sessions from both ends of the device link and accounts for each in the network
 * ledger. A session goes through the same gates on either side: the Wi-Fi hold, then
 * SyncAdmission, which opens the ledger row, then run_session on a stream. The listener is handed
 * its stream, while the driver must first find the device's row, start the endpoint and connect,
 * by stored addresses and then by discovery. RowGuard owns the open row from admission on, so an
 * early return still finishes it. The background calls only wrap sync_now in detached threads that
 * keep the driver alive.
 */
#include "sync_driver.h"

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <thread>

#include "core_backend.h"
#include "device_link/primitives.h"
#include "pairing.h"
#include "sync/peers.h"
#include "quic/key.h"
#include "thread_name.h"
#include "timing.h"

namespace tolvar::link::sync_transport {

namespace net = network;
namespace dl = tolvar::device_link;

namespace {

// Turns a stored key text into a key; the text must decode to exactly 32 bytes, which is 64 hex
// digits, and pass valid_key. The size check has to come before the copy, since the target array
// has a fixed length.
std::optional<quic::Key> key_of(std::string_view text) {
    auto bytes = dl::unhex(text);
    if (!bytes || bytes->size() != 32) return std::nullopt;
    quic::Key key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    if (!quic::valid_key(key)) return std::nullopt;
    return key;
}

// Splits on commas and drops empty pieces, so "a,,b," gives "a" and "b" and an empty text gives an
// empty list. Nothing is trimmed: a space beside a comma stays in the piece.
std::vector<std::string> pieces(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        const auto comma = text.find(',');
        auto piece = text.substr(0, comma);
        if (!piece.empty()) out.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return out;
}

// A sync row names what a session carries; the store admits no other detail.
constexpr auto sync_detail = net::ConsentReason::chats_and_memory;

// A row for a refusal is written whole at once: nothing was sent.
void record_denied(net::LedgerStore& ledger, std::string_view peer) {
    net::EventStart start{core_backend::ledger_host(peer), net::NetPurpose::device_sync, net::NetCategory::own_devices,
                          net::NetOutcome::denied, std::string(net::as_str(sync_detail)), std::nullopt};
    // If the row can't be begun the denial simply goes unrecorded; admit returns its refusal
    // either way. Notification comes after finish, so whoever is told finds a completed row.
    if (auto id = ledger.begin(start)) {
        (void)ledger.finish(*id, net::EventFinish{});
        ledger.notify(*id);
    }
}

// Finishes the row once, on whatever path the session leaves by.
class RowGuard {
public:
    explicit RowGuard(std::unique_ptr<backend::AuditRow> row) : row_(std::move(row)) {}
    RowGuard(const RowGuard&) = delete;
    // A path that leaves without calling finish is recorded as failed with no bytes.
    ~RowGuard() { finish(0, 0, true); }
    void finish(std::uint64_t sent, std::uint64_t received, bool failed) {
        // The first call wins: it releases the row, so the destructor's later call finds null and
        // does nothing.
        if (!row_) return;
        row_->finish(sent, received, failed);
        row_.reset();
    }

private:
    std::unique_ptr<backend::AuditRow> row_;
};

}  // namespace

// Keeps the order of the input, which is the order connect tries the addresses in. Text that
// doesn't parse, port 0 and an IP that is not local are skipped silently, so the result may be
// empty.
std::vector<quic::Address> dialable(const std::vector<std::string>& addrs, bool allow_loopback) {
    std::vector<quic::Address> out;
    for (const auto& text : addrs) {
        pairing::IpAddress ip;
        std::uint16_t port = 0;
        auto standard = pairing::standard_socket_addr(text, &ip, &port);
        if (!standard || port == 0 || !pairing::is_local_ip(ip, allow_loopback)) continue;
        if (auto address = quic::Address::parse(*standard)) out.push_back(*address);
    }
    return out;
}

std::vector<quic::Address> dialable(std::string_view addr_text, bool allow_loopback) {
    return dialable(pieces(addr_text), allow_loopback);
}

std::expected<std::unique_ptr<backend::AuditRow>, peer::LinkError> SyncAdmission::admit(
    std::string_view peer_key) const {
    auto& ledger = *gate_->ledger();
    auto admitted = gate_->admit_device(sync_detail);
    if (!admitted) {
        // With the ledger unwritable there is no point in trying to record the denial, so this
        // case returns before record_denied.
        if (admitted.error().kind == net::RefusalKind::ledger_unwritable)
            return std::unexpected(peer::LinkError::failed(std::string(ledger_unwritable_text)));
        record_denied(ledger, peer_key);
        if (admitted.error().kind == net::RefusalKind::blocked)
            return std::unexpected(peer::LinkError::refused(wire::RefusalReason::blocked, std::string(blocked_text)));
        return std::unexpected(peer::LinkError::failed(std::string(ledger_unwritable_text)));
    }
    net::EventStart start{core_backend::ledger_host(peer_key), net::NetPurpose::device_sync,
                          net::NetCategory::own_devices, admitted->outcome, std::string(net::as_str(sync_detail)),
                          std::nullopt};
    // The row must exist before any traffic: if it can't be begun, the session is turned down even
    // though the gate admitted it.
    auto id = ledger.begin(start);
    if (!id) return std::unexpected(peer::LinkError::failed(std::string(ledger_unwritable_text)));
    ledger.notify(*id);
    return std::make_unique<core_backend::Row>(*id, gate_->ledger());
}

// Checks the Wi-Fi hold, then the pause, then admission. The first two turn the session away
// before admit is reached, so they leave no ledger row. An admitted session returns its report
// even if it ended badly; the error side means it never started.
std::expected<SessionReport, peer::LinkError> LinkSyncListener::serve_one(std::string_view remote_key,
                                                                          const Duplex& stream) {
    std::expected<std::unique_ptr<backend::AuditRow>, peer::LinkError> row;
    if (setup_.ctx.held_for_wifi()) row = std::unexpected(peer::LinkError::failed(std::string(waiting_for_wifi_text)));
    else if (dl::client_paused(*setup_.ctx.store, remote_key))
        row = std::unexpected(peer::LinkError::failed(std::string(paused_client_text)));
    else row = admission_.admit(remote_key);
    // Stopping the receiving half and finishing the unused sending half ends the stream in both
    // directions without a byte of ours on it.
    if (!row) {
        stream.recv->stop();
        (void)stream.send->finish();
        return std::unexpected(std::move(row).error());
    }
    RowGuard guard(std::move(*row));
    auto addrs = setup_.addrs ? setup_.addrs() : std::vector<std::string>{};
    auto report = run_session(setup_.ctx, Side::listening, setup_.own_id, remote_key, std::move(addrs), stream);
    guard.finish(report.bytes_written, report.bytes_read, false);
    return report;
}

// True means the session was admitted, not that it succeeded. The log line shows at most the first
// eight characters of the peer's key.
bool LinkSyncListener::serve(std::string remote_key, Duplex stream) {
    auto served = serve_one(remote_key, stream);
    if (!served)
        std::fprintf(stderr, "tolvar-link: a sync from %.8s was refused: %s\n", remote_key.c_str(),
                     served.error().text().c_str());
    return served.has_value();
}

std::expected<SyncCounts, peer::LinkError> SyncDriver::sync_now(std::string_view key) {
    if (setup_.erasing && setup_.erasing())
        return std::unexpected(peer::LinkError::failed(std::string(erasing_text)));
    const auto devices = setup_.ctx.devices();
    // A device paired in both roles is synced through its server row, as that one is looked up
    // first. A failed lookup ends the call instead of moving on to the next role.
    for (auto role : {dl::DeviceRole::server, dl::DeviceRole::client}) {
        auto row = devices.get(key, role);
        if (!row) return std::unexpected(peer::LinkError::from(row.error()));
        if (*row) return sync_with(**row);
    }
    return std::unexpected(peer::LinkError::refused(wire::RefusalReason::not_paired, std::string(not_paired_text)));
}

void SyncDriver::sync_peer_in_background(std::string key) {
    try {
        // The captured shared_ptr keeps the driver alive until the detached thread ends.
        // shared_from_this needs the driver to be owned by a shared_ptr already, or it throws
        // bad_weak_ptr, which the handler below doesn't catch.
        std::thread([self = shared_from_this(), key = std::move(key)] {
            thread_name::set_current("tolvar-sync-peer");
            (void)self->sync_now(key);
        }).detach();
    } catch (const std::system_error&) {
        // No thread, no session: the person can still press "Sync now".
    }
}

// True means a round was started, not that any device was reached; the outcome of each session is
// dropped.
bool SyncDriver::sync_all_in_background() {
    // One round at a time: a slow device never piles rounds up behind it.
    if (catching_up_.exchange(true)) return false;
    try {
        std::thread([self = shared_from_this()] {
            thread_name::set_current("tolvar-sync-catchup");
            // The peers are read in one store call that ends before the first session starts, so
            // the connection isn't held while devices are dialled. A switch changed during the
            // round is therefore not seen by this loop until the next one.
            auto peers = self->setup_.ctx.store->with_conn([](db::Connection& c) { return sync::list_peers(c); });
            if (peers)
                for (const auto& peer : *peers)
                    if (peer.allow && !peer.paused) (void)self->sync_now(peer.peer_key);
            self->catching_up_.store(false);
        }).detach();
        return true;
    } catch (const std::system_error&) {
        // No thread: the next round or "Sync now" catches up instead.
        catching_up_.store(false);
        return false;
    }
}

// Tries the stored addresses first and asks discovery only when none of them connects. No result
// covers an unusable key, no discovery, no reply and no address answering alike.
std::optional<std::shared_ptr<quic::Connection>> SyncDriver::connect(const LocalEnd& local,
                                                                     const dl::PairedDevice& device) {
    const auto& t = timing();
    const auto key = key_of(device.key);
    // Dereferences key unchecked, so it may be called only after key has been tested, as both
    // calls below do.
    auto attempt = [&](const std::vector<quic::Address>& targets) -> std::optional<std::shared_ptr<quic::Connection>> {
        // One time limit for the attempt, whichever of its addresses answers.
        const Deadline deadline = Clock::now() + t.sync_connect;
        for (const auto& to : targets) {
            // Addresses are tried one after another against the shared limit, so a slow first one
            // leaves less time for the rest, possibly none.
            if (Clock::now() >= *deadline) break;
            auto conn = local.endpoint->connect(to, *key, quic::sync_alpn, deadline);
            if (conn) return *conn;
        }
        return std::nullopt;
    };
    const auto stored = pieces(device.addr.value_or(""));
    if (!stored.empty() && key)
        if (auto conn = attempt(dialable(stored, setup_.allow_loopback))) return conn;
    if (!key || !setup_.discover) return std::nullopt;
    auto reply = setup_.discover(*key, t.sync_discovery);
    if (!reply) return std::nullopt;
    std::string joined;
    // Joins with commas, the form pieces splits again, so the next session finds these addresses
    // as its stored ones. They are saved unfiltered; dialable is applied on each use.
    for (const auto& a : reply->addrs) joined += (joined.empty() ? "" : ",") + a;
    (void)setup_.ctx.devices().set_addr(device.key, device.role, joined);
    // This attempt starts its own time limit, so time spent on the stored addresses isn't taken
    // from it.
    return attempt(dialable(reply->addrs, setup_.allow_loopback));
}

// Admission comes before the endpoint is asked for and before connecting, so a refused session
// dials nothing. The Wi-Fi hold is tested earlier still and leaves no ledger row.
std::expected<SyncCounts, peer::LinkError> SyncDriver::sync_with(const dl::PairedDevice& device) {
    if (setup_.ctx.held_for_wifi()) return std::unexpected(peer::LinkError::failed(std::string(waiting_for_wifi_text)));
    auto admitted = admission_.admit(device.key);
    if (!admitted) return std::unexpected(std::move(admitted).error());
    RowGuard row(std::move(*admitted));

    auto local = setup_.endpoint();
    // The row is already open here; the guard's destructor finishes it as failed.
    if (!local) return std::unexpected(std::move(local).error());

    auto conn = connect(*local, device);
    if (!conn) {
        row.finish(0, 0, true);
        return std::unexpected(peer::LinkError::unreachable());
    }
    const auto& t = timing();
    auto stream = (*conn)->open_stream(Clock::now() + t.sync_connect);
    if (!stream) {
        (*conn)->close(session_done_code, stream_failed_reason);
        row.finish(0, 0, false);
        return std::unexpected(peer::LinkError::from(stream.error()));
    }
    auto report = run_session(setup_.ctx, Side::dialling, local->own_id, device.key, local->addrs, *stream);
    // The listener ends its stream when its session ends; give it a moment
    // to close before this side does.
    (void)(*conn)->wait_closed(Clock::now() + t.sync_close_wait);
    (*conn)->close(session_done_code, session_done_reason);
    // The byte counts are recorded before the outcome is looked at, so a session that broke off
    // midway still shows what it carried.
    row.finish(report.bytes_written, report.bytes_read, false);
    if (!report.outcome) return std::unexpected(peer::LinkError::failed(report.outcome.error()));
    return *report.outcome;
}

}  // namespace tolvar::link::sync_transport
