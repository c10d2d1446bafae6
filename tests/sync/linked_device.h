// One of the person's devices on the link for tests: a real encrypted store,
// its ledger and consent gate, a QUIC endpoint on 127.0.0.1, the sync
// listener, and a stand-in for the endpoint's routing that hands each
// stream of an incoming connection to the listener.
#pragma once

#include <gtest/gtest.h>

#include <sodium.h>

#include <atomic>
#include <thread>
#include <vector>

#include "key_file.h"
#include "network/gate.h"
#include "network/ledger.h"
#include "quic/endpoint.h"
#include "sync/sync_devices.h"
#include "sync_driver.h"

namespace tolvar::testing {

// One device on the link: its store, its ledger and gate, its endpoint, its
// listener, and a stand-in for the endpoint's routing that hands each
// stream of a sync connection to the listener.
struct Linked {
    using LinkError = link::peer::LinkError;
    explicit Linked(std::string name) : device(std::move(name)) {
        randombytes_buf(seed.data(), seed.size());
        device.id = link::endpoint_id(seed);
        link::quic::Options o;
        o.seed = seed;
        o.bind = "127.0.0.1:0";
        o.idle = std::chrono::milliseconds(5000);
        o.keep_alive = std::chrono::milliseconds(1000);
        auto bound = link::quic::Endpoint::bind(o);
        EXPECT_TRUE(bound) << (bound ? "" : bound.error().text);
        if (bound) endpoint = *bound;
        listener = std::make_shared<link::sync_transport::LinkSyncListener>(link::sync_transport::LinkSyncListener::Setup{
            device.ctx, gate, device.id, [] { return std::vector<std::string>{}; }});
        routing = std::thread([this] { route(); });
    }
    ~Linked() {
        stop = true;
        if (routing.joinable()) routing.join();
        for (auto& t : streams) t.join();
        if (endpoint) endpoint->close();
    }

    void route() {
        while (!stop && endpoint) {
            auto conn = endpoint->accept(link::Clock::now() + std::chrono::milliseconds(50));
            if (!conn) continue;
            streams.emplace_back([this, conn = *conn] {
                const auto peer = conn->peer();
                const auto key = device_link::hex({peer.begin(), peer.end()});
                while (!stop) {
                    auto stream = conn->accept_stream(link::Clock::now() + std::chrono::milliseconds(50));
                    if (stream) {
                        listener->serve(key, *stream);
                        continue;
                    }
                    if (stream.error().kind != link::IoKind::timed_out) break;
                }
            });
        }
    }

    std::shared_ptr<link::sync_transport::SyncDriver> driver(link::sync_transport::Discover discover = {}, bool allow_loopback = true) {
        link::sync_transport::DriverSetup setup;
        setup.ctx = device.ctx;
        setup.gate = gate;
        setup.endpoint = [this]() -> std::expected<link::sync_transport::LocalEnd, LinkError> {
            return link::sync_transport::LocalEnd{endpoint, device.id, {}};
        };
        setup.discover = std::move(discover);
        setup.allow_loopback = allow_loopback;
        return std::make_shared<link::sync_transport::SyncDriver>(std::move(setup));
    }
    std::string address() const { return endpoint->local_address().text(); }

    // The ledger's rows as "purpose|category|outcome|detail|out|in", in order.
    std::vector<std::string> ledger_rows() {
        std::vector<std::string> out;
        const auto all = device.value(
            "SELECT group_concat(purpose || '|' || category || '|' || outcome || '|' || coalesce(detail, '-') || '|' || "
            "bytes_out || '|' || bytes_in, ';') FROM (SELECT * FROM network_event ORDER BY at_ms, rowid)");
        for (std::size_t at = 0; at < all.size();) {
            auto end = all.find(';', at);
            if (end == std::string::npos) end = all.size();
            out.push_back(all.substr(at, end - at));
            at = end + 1;
        }
        return out;
    }
    void block_all() {
        network::NetworkPrefsPatch patch;
        patch.block_all = true;
        ASSERT_TRUE(ledger->set_prefs(patch));
    }

    Device device;
    link::quic::Key seed{};
    std::shared_ptr<network::LedgerStore> ledger = std::make_shared<network::LedgerStore>(device.db);
    std::shared_ptr<network::ConsentGate> gate = std::make_shared<network::ConsentGate>(ledger, nullptr);
    std::shared_ptr<link::quic::Endpoint> endpoint;
    std::shared_ptr<link::sync_transport::LinkSyncListener> listener;
    std::atomic<bool> stop{false};
    std::thread routing;
    std::vector<std::thread> streams;
};

}  // namespace tolvar::testing
