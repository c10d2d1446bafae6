// The sync driver and listener between two encrypted stores over two real
// QUIC endpoints on 127.0.0.1: rows cross and both ledgers record the bytes
// the stream carried; admission refuses on either side before anything is
// sent; a device that cannot be reached, found or even looked up ends as the
// person is told, with its ledger row finished.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sodium.h>

#include <atomic>
#include <thread>

#include "key_file.h"
#include "network/gate.h"
#include "network/ledger.h"
#include "quic/endpoint.h"
#include "sync/linked_device.h"
#include "sync_driver.h"
#include "timing.h"

namespace tolvar::testing {
namespace {

using namespace std::chrono_literals;
namespace lk = tolvar::link;
namespace q = tolvar::link::quic;
using lk::peer::LinkError;

// A's record of B carries B's address, as pairing leaves it.
void pair_at(Linked& a, Linked& b, std::optional<std::string> addr) {
    pair(a.device, b.device);
    ASSERT_TRUE(device_link::DeviceStore(a.device.db).set_addr(b.device.id, device_link::DeviceRole::client,
                                                               addr.value_or("")));
}

std::uint64_t column(const std::string& row, int n) {
    std::size_t at = 0;
    for (int i = 0; i < n; ++i) at = row.find('|', at) + 1;
    return std::stoull(row.substr(at, row.find('|', at) - at));
}

class Driver : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(sodium_init() < 0, false);
        auto t = lk::timing();
        t.sync_key_phase = 5000ms;
        t.sync_frame_wait = 5000ms;
        t.sync_connect = 400ms;
        lk::set_timing_for_tests(t);
    }
    void TearDown() override { lk::set_timing_for_tests(lk::Timing{}); }
};

TEST_F(Driver, ASyncCrossesBothWaysAndBothLedgersCountItsBytes) {
    Linked a("Desk"), b("Laptop");
    pair_at(a, b, b.address());
    a.device.on_conn([](db::Connection& c) {
        add_thread(c, uuid(1), "From A");
        add_message(c, uuid(2), uuid(1), "user", "hello from a");
    });
    b.device.on_conn([](db::Connection& c) { add_thread(c, uuid(10), "From B"); });

    auto done = a.driver()->sync_now(b.device.id);
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(done->first, 1);   // B's thread
    EXPECT_EQ(done->second, 2);  // A's thread and message
    EXPECT_EQ(a.device.dump(), b.device.dump());
    EXPECT_EQ(a.device.person_key(), b.device.person_key());
    EXPECT_NE(a.device.peer_value(b.device, "last_ok_ms"), "");

    const auto at_a = a.ledger_rows(), at_b = b.ledger_rows();
    ASSERT_EQ(at_a.size(), 1u) << ::testing::PrintToString(at_a);
    ASSERT_EQ(at_b.size(), 1u) << ::testing::PrintToString(at_b);
    EXPECT_TRUE(at_a[0].starts_with("device_sync|own_devices|allowed|chats and memory|")) << at_a[0];
    EXPECT_TRUE(at_b[0].starts_with("device_sync|own_devices|allowed|chats and memory|")) << at_b[0];
    // What one side wrote is what the other read, and a first sync is more
    // than a few frames.
    EXPECT_GT(column(at_a[0], 4), 1000u);
    EXPECT_GT(column(at_a[0], 5), 1000u);
    EXPECT_EQ(column(at_a[0], 4), column(at_b[0], 5));
    EXPECT_EQ(column(at_a[0], 5), column(at_b[0], 4));

    // The second session moves only what changed.
    b.device.sql(fmt::format("UPDATE thread SET title = 'Renamed on B' WHERE id = '{}'", uuid(1)));
    a.device.clock_offset = 5;
    auto again = a.driver()->sync_now(b.device.id);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->first, 1);
    EXPECT_EQ(a.device.value(fmt::format("SELECT title FROM thread WHERE id = '{}'", uuid(1))), "Renamed on B");
    EXPECT_EQ(a.ledger_rows().size(), 2u);
}

TEST_F(Driver, BlockingAllConnectionsOnEitherSideStopsTheSyncBeforeAnythingMoves) {
    for (const bool on_dialler : {true, false}) {
        SCOPED_TRACE(on_dialler ? "blocked on A" : "blocked on B");
        Linked a("Desk"), b("Laptop");
        pair_at(a, b, b.address());
        a.device.on_conn([](db::Connection& c) { add_thread(c, uuid(1), "From A"); });
        (on_dialler ? a : b).block_all();

        auto done = a.driver()->sync_now(b.device.id);
        ASSERT_FALSE(done);
        EXPECT_EQ(b.device.number("SELECT count(*) FROM thread"), 0);
        EXPECT_EQ(b.device.person_key(), "");
        if (on_dialler) {
            EXPECT_EQ(done.error().code(), "blocked");
            EXPECT_EQ(done.error().text(), st::blocked_text);
            EXPECT_EQ(a.ledger_rows(), (std::vector<std::string>{"device_sync|own_devices|denied|chats and memory|0|0"}));
            EXPECT_TRUE(b.ledger_rows().empty());
        } else {
            // B refuses without a word: A's session ends at once, having read nothing.
            const auto text = done.error().text();
            EXPECT_TRUE(text == "closed" || text.starts_with("io: ")) << text;
            EXPECT_EQ(b.ledger_rows(), (std::vector<std::string>{"device_sync|own_devices|denied|chats and memory|0|0"}));
            const auto at_a = a.ledger_rows();
            ASSERT_EQ(at_a.size(), 1u);
            EXPECT_EQ(column(at_a[0], 5), 0u) << at_a[0];
        }
    }
}

TEST_F(Driver, WhereTheDeviceIsDialledAndWhatFindingItNoneEnds) {
    Linked b("Laptop");
    // A UDP port that never answers: a stored address that no longer works.
    Linked dead("Gone");
    const auto dead_addr = dead.address();
    dead.endpoint->close();

    struct Case {
        const char* name;
        std::optional<std::string> stored;
        bool allow_loopback;
        bool discovery_answers;
        bool reached;
        std::string stored_after;  // "" for unchanged; "B" for the reply's addresses
    } cases[] = {
        {"stored address works", "B", true, false, true, ""},
        {"no stored address, discovery answers", std::nullopt, true, true, true, "B"},
        {"a dead stored address, then discovery", dead_addr, true, true, true, "B"},
        {"loopback not allowed: nothing to dial", "B", false, false, false, ""},
        {"public, port-0 and empty pieces only", "8.8.8.8:4000,,192.168.1.4:0", true, false, false, ""},
        {"nothing stored, nobody answers", std::nullopt, true, false, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Linked a("Desk");
        const auto stored = c.stored && *c.stored == "B" ? b.address() : c.stored;
        pair(a.device, b.device);
        if (stored) {
            ASSERT_TRUE(device_link::DeviceStore(a.device.db).set_addr(b.device.id, device_link::DeviceRole::client, *stored));
        }
        const std::string reply_addrs = b.address() + ",10.1.2.3:9";
        std::atomic<int> asked{0};
        auto discover = [&](const q::Key& key, std::chrono::milliseconds window) -> std::optional<lk::discovery::Reply> {
            ++asked;
            EXPECT_EQ(device_link::hex({key.begin(), key.end()}), b.device.id);
            EXPECT_EQ(window, lk::timing().sync_discovery);
            if (!c.discovery_answers) return std::nullopt;
            return lk::discovery::Reply{b.device.id, {b.address(), "10.1.2.3:9"}};
        };
        auto done = a.driver(discover, c.allow_loopback)->sync_now(b.device.id);
        EXPECT_EQ(done.has_value(), c.reached) << (done ? "" : done.error().text());
        if (!c.reached) {
            EXPECT_EQ(done.error().code(), "unreachable");
            EXPECT_EQ(done.error().text(), "Your computer is not reachable.");
            // The row is finished, marked failed, with nothing sent.
            EXPECT_EQ(a.ledger_rows(), (std::vector<std::string>{"device_sync|own_devices|denied|chats and memory|0|0"}));
        }
        const auto addr = a.device.value(
            fmt::format("SELECT coalesce(addr, '') FROM device_link_peer WHERE key = '{}'", b.device.id));
        EXPECT_EQ(addr, c.stored_after == "B" ? reply_addrs : stored.value_or("")) << addr;
        // Discovery follows only when the stored addresses gave nothing.
        EXPECT_EQ(asked.load(), c.stored && *c.stored == "B" && c.allow_loopback ? 0 : 1);
    }
}

TEST_F(Driver, TheCatchUpSyncsEveryPeerSwitchedOnAndSkipsAPausedOne) {
    Linked a("Desk"), laptop("Laptop"), attic("Attic");
    // The attic sorts first, so had it been dialled that would be over
    // before the laptop's session ends.
    pair_at(a, laptop, laptop.address());
    pair_at(a, attic, attic.address());
    a.device.sql(fmt::format("UPDATE sync_peer SET paused = 1 WHERE peer_key = '{}'", attic.device.id));
    a.device.on_conn([](db::Connection& c) { add_thread(c, uuid(1), "From A"); });

    a.driver()->sync_all_in_background();
    const auto synced = [&] {
        auto rows = a.ledger_rows();
        return rows.size() == 1 && !rows[0].ends_with("|0|0");
    };
    for (const auto until = std::chrono::steady_clock::now() + 10s; !synced() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(synced()) << ::testing::PrintToString(a.ledger_rows());
    EXPECT_EQ(laptop.device.number("SELECT count(*) FROM thread"), 1);
    EXPECT_EQ(attic.device.number("SELECT count(*) FROM thread"), 0);
    EXPECT_TRUE(attic.ledger_rows().empty());
}

// The computer does not serve a client the person paused: its sync is
// refused before anything is read or recorded, and served again once resumed.
TEST_F(Driver, APausedClientIsNotServedUntilResumed) {
    Linked desk("Desk"), phone("Phone");
    pair(desk.device, phone.device);
    ASSERT_TRUE(device_link::DeviceStore(phone.device.db).set_addr(desk.device.id, device_link::DeviceRole::server,
                                                                   desk.address()));
    desk.device.on_conn([](db::Connection& c) { add_thread(c, uuid(1), "From the desk"); });
    ASSERT_TRUE(device_link::set_client_paused(*desk.device.db, phone.device.id, true));

    EXPECT_FALSE(phone.driver()->sync_now(desk.device.id));
    EXPECT_EQ(phone.device.number("SELECT count(*) FROM thread"), 0);
    EXPECT_TRUE(desk.ledger_rows().empty()) << ::testing::PrintToString(desk.ledger_rows());

    ASSERT_TRUE(device_link::set_client_paused(*desk.device.db, phone.device.id, false));
    auto served = phone.driver()->sync_now(desk.device.id);
    ASSERT_TRUE(served) << served.error().text();
    EXPECT_EQ(phone.device.number("SELECT count(*) FROM thread"), 1);
}

TEST_F(Driver, ADeviceNotPairedOrAnEndpointThatWillNotStart) {
    Linked a("Desk"), b("Laptop");
    auto lone = a.driver()->sync_now(b.device.id);
    ASSERT_FALSE(lone);
    EXPECT_EQ(lone.error().code(), "not_paired");
    EXPECT_EQ(lone.error().text(), st::not_paired_text);
    EXPECT_TRUE(a.ledger_rows().empty());

    pair_at(a, b, b.address());
    st::DriverSetup setup;
    setup.ctx = a.device.ctx;
    setup.gate = a.gate;
    setup.endpoint = []() -> std::expected<st::LocalEnd, LinkError> {
        return std::unexpected(LinkError::failed("The device link could not start."));
    };
    auto failed = std::make_shared<st::SyncDriver>(setup)->sync_now(b.device.id);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "The device link could not start.");
    // The admitted row is not left open.
    EXPECT_EQ(a.ledger_rows(), (std::vector<std::string>{"device_sync|own_devices|denied|chats and memory|0|0"}));

    setup.erasing = [] { return true; };
    auto erasing = std::make_shared<st::SyncDriver>(setup)->sync_now(b.device.id);
    ASSERT_FALSE(erasing);
    EXPECT_EQ(erasing.error().text(), st::erasing_text);
    EXPECT_EQ(a.ledger_rows().size(), 1u);
}

}  // namespace
}  // namespace tolvar::testing
