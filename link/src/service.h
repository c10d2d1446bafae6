// The link service: the one object through which the app uses the device
// link. It owns the link runtime, this device's name and kind, the pairing
// offer, the QUIC endpoint with the host that serves paired devices, the
// dialers of the computers this device uses and the caches of their models.
//
// One rule: every method blocks its caller and must not be called from a
// link runtime thread; bodies that touch the endpoint, the serving record or
// the dialer map hold the link-state lock, and observers are told only after
// it is released. Network waits of the asking side (a dial, a hello, a
// pairing exchange) run on the caller's thread, outside that lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend.h"
#include "chat/remote.h"
#include "device_link/records.h"
#include "device_link/store.h"
#include "discovery.h"
#include "endpoint.h"
#include "host.h"
#include "link_error.h"
#include "link_state.h"
#include "pairing.h"
#include "peer.h"
#include "runtime.h"
#include "sync_driver.h"
#include "sync_listener.h"
#include "tasks.h"

namespace tolvar::link::service {

struct LinkConfig {
    std::filesystem::path key_path;
    std::string default_name = "This computer";
    discovery::Settings discovery;
    bool can_serve = true;
    device_link::DeviceKind kind = device_link::DeviceKind::computer;
    // Where the endpoint binds; any address and port in the app.
    std::string bind = "0.0.0.0:0";
    // The connection's idle limit (a test may shorten it).
    std::chrono::milliseconds idle{12'000};
};

// The app's values, with the test seam's replacements in a test-hook build
// (loopback allowed also binds the endpoint on 127.0.0.1).
LinkConfig app_config(const std::filesystem::path& data_dir);
// COMPUTERNAME, HOSTNAME, the output of `hostname`, else "This computer".
std::string default_device_name();

struct Sharing {
    std::vector<std::string> names;
    bool serving = false;
    bool paused = false;
};

struct LinkStatus {
    bool can_serve = false;
    bool enabled = false;
    bool serving = false;
    std::string name;
    std::string device_id;
    std::uint64_t paired_count = 0;
    bool pairing_open = false;
    bool paused = false;
    std::vector<std::string> connected_names;
    std::uint64_t discoverable_seconds = 0;  // 0: not discoverable
};
json::Value to_json(const LinkStatus& status);

struct RemoteDevice {
    std::string provider;
    std::string key;
    std::string name;
    device_link::DeviceKind kind = device_link::DeviceKind::computer;
    bool reachable = false;
    std::optional<std::string> problem;
    std::vector<wire::ModelInfo> models;
};
// The model list, members in their fixed order; models_json is its compact text.
json::Value to_json(const std::vector<RemoteDevice>& devices);
std::string models_json(const std::vector<RemoteDevice>& devices);

inline constexpr std::string_view erasing_text = "Tolvar is erasing everything on this device.";

class LinkService final : public chat::remote::RemoteChat, public std::enable_shared_from_this<LinkService> {
public:
    // `db` is the shared connection the store runs on (the sync id is read there).
    static std::shared_ptr<LinkService> create(LinkConfig config, device_link::DeviceStore store,
                                               std::shared_ptr<backend::Audit> audit,
                                               std::shared_ptr<backend::ChatBackend> backend);
    LinkService(LinkConfig config, device_link::DeviceStore store, std::shared_ptr<backend::Audit> audit,
                std::shared_ptr<backend::ChatBackend> backend);
    ~LinkService() override;

    // The listener of incoming sync connections, handed to the accept loop
    // by the next start serving; none refuses them with 1 "not allowed".
    void set_sync_listener(std::shared_ptr<endpoint::SyncListener> listener);

    std::expected<void, peer::LinkError> enable();
    std::expected<void, peer::LinkError> disable();
    std::expected<void, peer::LinkError> resume();
    LinkStatus status();
    std::expected<std::string, peer::LinkError> set_name(std::string_view name);

    std::expected<std::vector<RemoteDevice>, peer::LinkError> models();
    std::expected<bool, peer::LinkError> remove(std::string_view key, device_link::DeviceRole role);
    // Discoverable for five minutes, or no longer; answers the seconds left.
    std::uint64_t set_discoverable(bool on);
    // A paused client's connections end now and it is refused until resumed.
    std::expected<void, peer::LinkError> set_client_paused(std::string_view key, bool paused);
    std::expected<device_link::PairingCode, peer::LinkError> pair_start_as(std::optional<device_link::DeviceKind> kind);
    std::expected<device_link::PairedDevice, peer::LinkError> pair_join_as(std::string_view text,
                                                                          std::optional<device_link::DeviceKind> kind);
    void warm_up();
    void reconnect();
    // True when the link stopped within `limit` or there was nothing to stop.
    bool shutdown_within(std::chrono::nanoseconds limit);
    // The quit path: closes the offer and stops without a limit (nothing
    // when the runtime was never built).
    void stop();

    void observe(std::function<void(const Sharing&)> observer);
    void set_erasing(bool erasing) { erasing_ = erasing; }
    bool erasing() const { return erasing_.load(); }
    void close_offer() { offers_->close(); }

    std::string my_name() const;
    // The stored name again (the store opens after the service is made).
    void reload_name();
    device_link::DeviceKind kind() const;
    const device_link::DeviceStore& store() const { return store_; }
    bool runtime_built() { return runtime_.if_built() != nullptr; }
    // This endpoint's addresses as offered to other devices.
    std::vector<std::string> addrs_of(const quic::Endpoint& endpoint) const;
    // The endpoint's key text when one is bound (tests and the tool read it).
    std::optional<std::string> endpoint_id();
    // What a sync this device dials goes out from: the endpoint, started if
    // need be under the link's state lock, this device's key text and the
    // addresses its Hello offers.
    std::expected<sync_transport::LocalEnd, peer::LinkError> sync_endpoint();
    // LAN discovery of one device by its key within `window` (never on a
    // runtime thread).
    std::optional<discovery::Reply> find_device(const quic::Key& key, std::chrono::milliseconds window);
    bool allows_loopback() const { return config_.discovery.allow_loopback; }

    // RemoteChat: the chat service's way to paired computers.
    std::vector<chat::remote::Peer> peers() override;
    std::expected<void, chat::remote::RemoteError> check(std::string_view device, std::string_view model) override;
    std::optional<chat::remote::RemoteMarks> marks(std::string_view device, std::string_view model) override;
    std::expected<chat::remote::RemoteFinish, chat::remote::RemoteError> stream(const chat::remote::RemoteRequest& request,
                                                                                const providers::CancelPair& stop,
                                                                                chat::remote::RemoteSink& sink) override;

    using DialerAndName = std::pair<std::shared_ptr<endpoint::EndpointDialer>, std::string>;
    std::expected<DialerAndName, peer::LinkError> dialer_for(std::string_view key);

private:
    struct Shared {
        std::mutex observer_mutex;
        std::function<void(const Sharing&)> observer;
        std::mutex host_mutex;
        std::shared_ptr<host::Host> host;
        std::atomic<bool> paused{false};
        void notify();
    };

    template <class T>
    std::expected<T, peer::LinkError> run(asio::awaitable<std::expected<T, peer::LinkError>> body);

    static asio::awaitable<std::expected<std::shared_ptr<quic::Endpoint>, peer::LinkError>> ensure_endpoint(
        std::shared_ptr<LinkService> self, LinkState& state);
    // The endpoint, bound if need be, taken under the state lock.
    std::expected<std::shared_ptr<quic::Endpoint>, peer::LinkError> endpoint_now();
    static asio::awaitable<std::expected<bool, peer::LinkError>> start_serving(std::shared_ptr<LinkService> self);
    static asio::awaitable<std::expected<bool, peer::LinkError>> stop_serving(std::shared_ptr<LinkService> self);
    // One hello within 3 s on a thread of the service's own.
    std::expected<peer::Hello, peer::LinkError> check_computer(std::expected<DialerAndName, peer::LinkError> dialer);

    LinkConfig config_;
    device_link::DeviceStore store_;
    std::shared_ptr<backend::Audit> audit_;
    std::shared_ptr<backend::ChatBackend> backend_;
    std::shared_ptr<pairing::Offers> offers_ = std::make_shared<pairing::Offers>();
    std::shared_ptr<discovery::Visibility> visibility_ = std::make_shared<discovery::Visibility>();
    std::shared_ptr<host::KindCell> kind_ = std::make_shared<host::KindCell>();
    std::shared_ptr<std::atomic<std::uint64_t>> limit_ = std::make_shared<std::atomic<std::uint64_t>>(5);
    mutable std::mutex name_mutex_;
    std::string name_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::mutex sync_mutex_;
    std::shared_ptr<endpoint::SyncListener> sync_;
    std::atomic<bool> erasing_{false};
    LinkStateLock state_;
    std::mutex models_mutex_;
    std::vector<RemoteDevice> listing_;
    std::mutex marks_mutex_;
    std::map<std::pair<std::string, std::string>, chat::remote::RemoteMarks> marks_;
    // Built on first use; it goes after the checks (a check's LAN pass runs
    // on it) and before the state its bodies touch.
    runtime::LazyRuntime runtime_;
    // The hellos of checks and warm-ups; joined first when the service goes.
    Tasks checks_;
};

}  // namespace tolvar::link::service
