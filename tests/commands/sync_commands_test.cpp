// The sync commands of the real app over its command socket, against a
// second device in the test: a real encrypted store behind a real QUIC
// endpoint on 127.0.0.1 with the sync listener. Turning sync on starts a
// session in the background that the page hears of; "Sync now" runs one and
// answers when it ends; the status reads back what the store holds.
#include <gtest/gtest.h>

#include <tuple>

#include "fake_network_manager.h"
#include "fixture.h"
#include "key_file.h"
#include "private_bus.h"
#include "sync/linked_device.h"
#include "timing.h"

namespace tolvar::testing {
namespace {

using namespace std::chrono_literals;

class SyncCommands : public RunningApp {
protected:
    // The laptop's half of a pairing made before this app starts: it knows
    // this app and has said yes to syncing with it.
    std::string laptop_knows_app(Linked& laptop) {
        auto seed = link::load_or_create_key(data() / link::key_file_name);
        EXPECT_TRUE(seed);
        if (!seed) return {};
        const auto app_id = link::endpoint_id(*seed);
        EXPECT_TRUE(device_link::DeviceStore(laptop.device.db)
                        .add_kind(app_id, device_link::DeviceRole::server, "Desk", std::nullopt,
                                  device_link::DeviceKind::computer));
        laptop.device.on_conn([&](db::Connection& c) { ASSERT_TRUE(sync::answer_prompt(c, app_id, true)); });
        return app_id;
    }
    // This app's half, once it runs; the prompt is answered but sync stays off.
    void app_knows_laptop(Linked& laptop) {
        {
            auto conn = open_store();
            ASSERT_TRUE(conn);
            device_link::DeviceStore devices(std::make_shared<db::ChatDb>(std::move(*conn)));
            ASSERT_TRUE(devices.add_kind(laptop.device.id, device_link::DeviceRole::client, "Laptop", laptop.address(),
                                         device_link::DeviceKind::computer));
        }
        EXPECT_EQ(ok("sync_answer_prompt", {{"peerKey", laptop.device.id}, {"turnOn", false}}), false);
    }
    // The sessions this app's ledger shows that carried anything.
    int sessions() {
        auto conn = open_store();
        return conn ? ::tolvar::testing::count(*conn, "SELECT count(*) FROM network_event WHERE purpose = 'device_sync' "
                                                      "AND bytes_out > 0")
                    : -1;
    }
    bool sessions_reach(int n, std::chrono::milliseconds limit = 30s) {
        for (const auto until = std::chrono::steady_clock::now() + limit; sessions() < n;) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
};

// How often the background looks in these tests, and a span of ten looks.
constexpr auto test_tick = 50ms;
constexpr auto ten_looks = 10 * test_tick;

// The status the commands must give for one sync_peer row, read straight from the store.
json::Value expected_peer(db::Connection& conn, const std::string& key) {
    auto row = sync::get_peer(conn, key);
    EXPECT_TRUE(row && *row);
    if (!row || !*row) return {};
    const auto& p = **row;
    auto opt = [](const auto& v) { return v ? json::Value(*v) : json::Value(nullptr); };
    const char* state = p.paused ? "paused" : p.last_error ? "needs_attention" : p.last_ok_ms ? "in_sync" : "not_reachable";
    return json::Value{{"key", p.peer_key},         {"name", p.name},
                       {"kind", opt(p.kind)},       {"state", state},
                       {"progress", nullptr},       {"syncedAt", opt(p.last_ok_ms)},
                       {"lastSeenAt", opt(p.last_ok_ms)}, {"forgetsWaiting", 0},
                       {"clockOffMinutes", nullptr}, {"tooStale", false},
                       {"waitingForWifi", false},   {"role", opt(p.role)},
                       {"allow", p.allow},          {"peerAllows", p.peer_allows},
                       {"want", p.want},            {"keyState", p.key_state},
                       {"pendingOffer", opt(p.pending_offer)}, {"offerExpiresMs", opt(p.offer_expires_ms)},
                       {"lastError", opt(p.last_error)}, {"checkRequestedMs", opt(p.check_requested_ms)}};
}

json::Value peer_in(const json::Value& status, const std::string& key) {
    for (const auto& p : status["peers"])
        if (p["key"] == key) return p;
    return nullptr;
}

std::string ledger_of(db::Connection& conn) {
    return text(conn, "SELECT group_concat(category || '|' || outcome || '|' || detail || '|' || bytes_out || '|' || "
                      "bytes_in, ';') FROM (SELECT * FROM network_event WHERE purpose = 'device_sync' ORDER BY at_ms, rowid)");
}

// A start catches up with every paired device that syncs, with nobody
// pressing "Sync now": what the laptop wrote while the app was closed
// arrives, and the app's ledger shows the session. The link key made plain
// before the first start is sealed then and still pairs after the restart.
TEST_F(SyncCommands, AStartCatchesUpWithoutSyncNow) {
    Linked laptop("Laptop");
    laptop_knows_app(laptop);
    auto seed = link::load_or_create_key(data() / link::key_file_name);
    ASSERT_TRUE(seed);
    const std::string plain(reinterpret_cast<const char*>(seed->data()), seed->size());

    const std::map<std::string, std::string> env{{"TOLVAR_TEST_LINK_LOOPBACK", "1"}};
    start(env);
    app_knows_laptop(laptop);
    EXPECT_EQ(ok("sync_set_allow", {{"peerKey", laptop.device.id}, {"allow", true}}), false);
    for (const auto until = std::chrono::steady_clock::now() + 30s; sessions() < 1 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(sessions(), 1) << app->output();
    stop();
    EXPECT_EQ(read_file(data() / link::key_file_name).find(plain), std::string::npos);

    laptop.device.on_conn([](db::Connection& c) { add_thread(c, uuid(11), "Written while the desk was closed"); });
    start(env);
    const auto arrived = [&] {
        auto conn = open_store();
        return conn && ::tolvar::testing::count(*conn, fmt::format("SELECT count(*) FROM thread WHERE id = '{}'", uuid(11))) == 1;
    };
    for (const auto until = std::chrono::steady_clock::now() + 30s; !arrived() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(arrived()) << app->output();
    for (const auto until = std::chrono::steady_clock::now() + 10s; sessions() < 2 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(sessions(), 2);

    // Syncing by hand only: a start dials nobody; Sync now still syncs.
    ok("settings_set", {{"patch", {{"syncFrequency", "manual"}}}});
    stop();
    laptop.device.on_conn([](db::Connection& c) { add_thread(c, uuid(12), "Written for a sync by hand"); });
    start(env);
    const auto by_hand = [&] {
        auto conn = open_store();
        return conn ? ::tolvar::testing::count(*conn, fmt::format("SELECT count(*) FROM thread WHERE id = '{}'", uuid(12))) : -1;
    };
    // The catch-up above arrived within a second or two; give it as long.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(by_hand(), 0) << app->output();
    EXPECT_EQ(sessions(), 2);
    EXPECT_TRUE(ok("sync_now", {{"key", laptop.device.id}}).is_null());
    EXPECT_EQ(by_hand(), 1);
}

// What a paired device says in its hello is kept for the status: whether it
// syncs with this one, and that it did not turn sync on, until it does.
TEST_F(SyncCommands, APeerHelloKeepsWhatThePeerSaid) {
    start();
    const std::string tablet = random_hex(32);
    EXPECT_TRUE(ok("sync_pairing_ask", {{"peerKey", tablet}, {"name", "Tablet"}, {"kind", nullptr}, {"role", "client"}})
                    .is_null());
    const auto hello = [&](bool allow, bool declined) {
        return ok("sync_peer_hello", {{"peerKey", tablet}, {"allowSync", allow}, {"declined", declined}});
    };
    EXPECT_TRUE(hello(true, false).is_null());
    auto peer = peer_in(ok("sync_status"), tablet);
    EXPECT_EQ(peer["peerAllows"], true) << peer;
    EXPECT_EQ(peer["keyState"], "prompted");
    EXPECT_EQ(peer["lastError"], nullptr);
    EXPECT_TRUE(hello(false, true).is_null());
    peer = peer_in(ok("sync_status"), tablet);
    EXPECT_EQ(peer["peerAllows"], false) << peer;
    EXPECT_EQ(peer["lastError"], "did not turn it on");
    EXPECT_TRUE(hello(true, false).is_null());
    EXPECT_EQ(peer_in(ok("sync_status"), tablet)["lastError"], nullptr);
    auto unknown = refused("sync_peer_hello", {{"peerKey", random_hex(32)}, {"allowSync", true}, {"declined", false}});
    EXPECT_TRUE(unknown.is_object()) << unknown;
}

// What to sync and what to sync over mobile data are stored by the app and
// read back in the status; a choice outside its list is refused and the
// stored one stays.
TEST_F(SyncCommands, TheChoicesAreStoredAndOneOutsideItsListIsRefused) {
    start();
    for (const auto& [command, field, choice] : {std::tuple{"sync_set_what", "what", "all"},
                                                  std::tuple{"sync_set_mobile_data", "mobileData", "wifi_only"},
                                                  std::tuple{"sync_set_mobile_data", "mobileData", "all"}}) {
        EXPECT_TRUE(ok(command, {{"choice", choice}}).is_null()) << command;
        EXPECT_EQ(ok("sync_status")[field], choice) << command;
        auto bad = refused(command, {{"choice", "hourly"}});
        EXPECT_EQ(bad["kind"], "invalid_setting") << bad;
        EXPECT_EQ(ok("sync_status")[field], choice) << command;
    }
    EXPECT_EQ(ok("sync_status")["metered"], false);
}

TEST_F(SyncCommands, TurningSyncOnSyncsInTheBackgroundAndSyncNowAnswersWhenTheSessionEnds) {
    // This app's link key is made before it starts, so the laptop can pair with it.
    auto seed = link::load_or_create_key(data() / link::key_file_name);
    ASSERT_TRUE(seed);
    const auto app_id = link::endpoint_id(*seed);
    Linked laptop("Laptop");
    laptop.device.on_conn([](db::Connection& c) { add_thread(c, uuid(10), "Written on the laptop"); });
    ASSERT_TRUE(device_link::DeviceStore(laptop.device.db)
                    .add_kind(app_id, device_link::DeviceRole::server, "Desk", std::nullopt, device_link::DeviceKind::computer));
    laptop.device.on_conn([&](db::Connection& c) { ASSERT_TRUE(sync::answer_prompt(c, app_id, true)); });

    start({{"TOLVAR_TEST_LINK_LOOPBACK", "1"}});
    const std::string phone = random_hex(32);
    {
        auto conn = open_store();
        ASSERT_TRUE(conn);
        device_link::DeviceStore devices(std::make_shared<db::ChatDb>(std::move(*conn)));
        ASSERT_TRUE(devices.add_kind(laptop.device.id, device_link::DeviceRole::client, "Laptop", laptop.address(),
                                     device_link::DeviceKind::computer));
        ASSERT_TRUE(devices.add_kind(phone, device_link::DeviceRole::client, "Phone", std::nullopt,
                                     device_link::DeviceKind::phone));
    }
    {
        // Both may be paired within one millisecond: the laptop's pairing is the older.
        auto conn = open_store();
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->execute("UPDATE device_link_peer SET paired_at = paired_at - 60000 WHERE key = ?1",
                                  laptop.device.id));
    }
    const auto thread = ok("chat_thread_create", json::Value::object());
    ASSERT_TRUE(thread.contains("id")) << thread;

    // Before any answer: both pairings are asked about once, nobody syncs yet.
    auto fresh = ok("sync_status");
    {
        auto conn = open_store();
        ASSERT_TRUE(conn);
        const auto device_id = text(*conn, "SELECT value FROM device_link_pref WHERE key = 'device_id'");
        EXPECT_EQ(device_id.size(), 32u);
        auto old = ok("sync_old_pairing_prompts");
        EXPECT_EQ(fresh, (json::Value{{"enabled", true},
                                      {"deviceId", device_id},
                                      {"peers", json::Value::array()},
                                      {"what", "chats_memory"},
                                      {"mobileData", "chats_memory"},
                                      {"metered", false},
                                      {"oldPairings", old},
                                      {"keyPrompts", json::Value::array()}}));
        ASSERT_EQ(old.size(), 2u) << old;
        // Newest pairing first; these rows carry no kind.
        EXPECT_EQ(old[0], (json::Value{{"peerKey", phone}, {"name", "Phone"}, {"kind", nullptr}, {"role", "client"}}));
        EXPECT_EQ(old[1]["peerKey"], laptop.device.id);
    }
    EXPECT_EQ(ok("sync_pending_key_prompts"), json::Value::array());

    // No row yet: the switch refuses, the answer to the prompt makes one.
    auto unpaired = refused("sync_set_allow", {{"peerKey", laptop.device.id}, {"allow", true}});
    EXPECT_EQ(unpaired["code"], "not_paired") << unpaired;
    EXPECT_EQ(ok("sync_answer_prompt", {{"peerKey", phone}, {"turnOn", false}}), false);
    EXPECT_EQ(ok("sync_answer_prompt", {{"peerKey", laptop.device.id}, {"turnOn", false}}), false);

    // Switched off it stays off: no session (a session leaves a ledger row on
    // both sides, and the laptop's count is checked below).
    EXPECT_EQ(ok("sync_set_allow", {{"peerKey", laptop.device.id}, {"allow", false}}), false);

    // Switched on: the laptop has not said yes to this app yet, so the
    // answer is false, but the background session learns that it has.
    const std::uint32_t events = 7;
    EXPECT_TRUE(ok("sync_events", {{"onEvent", channel(events)}}).is_null());
    EXPECT_EQ(ok("sync_set_allow", {{"peerKey", laptop.device.id}, {"allow", true}}), false);
    json::Value synced;
    const auto bound = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < bound) {
        synced = peer_in(ok("sync_status"), laptop.device.id);
        if (synced.is_object() && synced["state"] != "not_reachable") break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(synced["state"], "in_sync") << synced << app->output();
    EXPECT_EQ(synced["peerAllows"], true);
    EXPECT_EQ(synced["keyState"], "shared");
    ASSERT_TRUE(client->wait_for(events, [](const auto& f) { return !f.empty(); }, 10s)) << app->output();
    EXPECT_EQ(client->frames(events)[0]["message"], (json::Value{{"event", "sync-status-changed"}}));

    // Each side finishes its ledger row once its session has ended.
    const auto finished = [&] {
        auto conn = open_store();
        const auto rows = laptop.ledger_rows();
        return conn && ::tolvar::testing::count(*conn, "SELECT count(*) FROM network_event WHERE purpose = 'device_sync' AND bytes_out > 0") == 1 &&
               rows.size() == 1 && !rows[0].ends_with("|0|0");
    };
    for (const auto until = std::chrono::steady_clock::now() + 10s; !finished() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(20ms);
    // The rows crossed both ways, and each side's ledger counts the other's bytes.
    EXPECT_EQ(laptop.device.number(fmt::format("SELECT count(*) FROM thread WHERE id = '{}'",
                                               thread["id"].get<std::string>())),
              1);
    {
        auto conn = open_store();
        ASSERT_TRUE(conn);
        EXPECT_EQ(::tolvar::testing::count(*conn, fmt::format("SELECT count(*) FROM thread WHERE id = '{}'", uuid(10))), 1);
        const auto at_app = ledger_of(*conn);
        const auto rows = laptop.ledger_rows();
        ASSERT_EQ(rows.size(), 1u);
        // "own_devices|allowed|chats and memory|OUT|IN" against the laptop's "…|OUT|IN".
        const auto split = [](const std::string& s) {
            std::vector<std::string> out;
            for (std::size_t at = 0, end; at <= s.size(); at = end + 1) {
                end = std::min(s.find('|', at), s.size());
                out.push_back(s.substr(at, end - at));
            }
            return out;
        };
        const auto app_row = split(at_app), laptop_row = split(rows[0]);
        ASSERT_EQ(app_row.size(), 5u) << at_app;
        EXPECT_EQ(app_row[0] + "|" + app_row[1] + "|" + app_row[2], "own_devices|allowed|chats and memory");
        EXPECT_GT(std::stoull(app_row[3]), 1000u);
        EXPECT_EQ(app_row[3], laptop_row[5]);
        EXPECT_EQ(app_row[4], laptop_row[4]);
    }

    // "Sync now" runs a second whole session and answers once it ended.
    laptop.device.sql(fmt::format("UPDATE thread SET title = 'Renamed on the laptop' WHERE id = '{}'", uuid(10)));
    EXPECT_TRUE(ok("sync_now", {{"key", laptop.device.id}}).is_null());
    {
        auto conn = open_store();
        ASSERT_TRUE(conn);
        EXPECT_EQ(text(*conn, fmt::format("SELECT title FROM thread WHERE id = '{}'", uuid(10))), "Renamed on the laptop");
        EXPECT_EQ(::tolvar::testing::count(*conn, "SELECT count(*) FROM network_event WHERE purpose = 'device_sync'"), 2);
    }

    // A paired device that cannot be reached: the link's error, and the
    // request stays noted.
    auto unreachable = refused("sync_now", {{"key", phone}});
    EXPECT_EQ(unreachable["code"], "unreachable") << unreachable;
    EXPECT_EQ(unreachable["reason"], "Your computer is not reachable.");
    auto not_paired = refused("sync_now", {{"key", random_hex(32)}});
    EXPECT_EQ(not_paired["code"], "not_paired") << not_paired;

    // Paused wins over an error; the pairing question makes an asked row;
    // forgetting a key without a row is no error.
    EXPECT_TRUE(ok("sync_set_paused", {{"key", phone}, {"paused", true}}).is_null());
    const std::string tablet = random_hex(32);
    EXPECT_TRUE(ok("sync_pairing_ask", {{"peerKey", tablet}, {"name", "Tablet"}, {"kind", nullptr}, {"role", "client"}})
                    .is_null());
    EXPECT_TRUE(ok("sync_forget_peer", {{"peerKey", random_hex(32)}}).is_null());
    auto status = ok("sync_status");
    {
        auto conn = open_store();
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->execute("UPDATE sync_peer SET last_error = 'stale' WHERE peer_key = ?1", phone));
        status = ok("sync_status");
        ASSERT_EQ(status["peers"].size(), 3u) << status;
        for (const auto& key : {laptop.device.id, phone, tablet}) EXPECT_EQ(peer_in(status, key), expected_peer(*conn, key));
    }
    EXPECT_EQ(peer_in(status, phone)["state"], "paused");
    EXPECT_TRUE(peer_in(status, phone)["checkRequestedMs"].is_number());
    EXPECT_EQ(peer_in(status, tablet)["keyState"], "asked");
    EXPECT_TRUE(ok("sync_forget_peer", {{"peerKey", tablet}}).is_null());
    EXPECT_TRUE(peer_in(ok("sync_status"), tablet).is_null());
}

// "Wi-Fi only" as NetworkManager tells the app: while the connection is
// metered no session starts, by hand or in the background, and downloads
// hear the same meter; once it is not metered the round that waited runs
// at the next look, with nobody pressing "Sync now".
TEST_F(SyncCommands, WifiOnlyWaitsWhileNetworkManagerSaysMetered) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon could not be started";
    FakeNetworkManager nm(bus.address(), nm_metered_yes);
    ASSERT_TRUE(nm.ready()) << nm.error();
    Linked laptop("Laptop");
    laptop_knows_app(laptop);
    start({{"TOLVAR_TEST_LINK_LOOPBACK", "1"},
           {"DBUS_SYSTEM_BUS_ADDRESS", bus.address()},
           {"GIO_USE_NETWORK_MONITOR", "networkmanager"},
           {"TOLVAR_TEST_SYNC_TICK_MS", std::to_string(test_tick.count())}});
    app_knows_laptop(laptop);
    EXPECT_EQ(ok("network_metered")["metered"], true);
    EXPECT_TRUE(ok("sync_set_mobile_data", {{"choice", "wifi_only"}}).is_null());
    EXPECT_EQ(ok("sync_set_allow", {{"peerKey", laptop.device.id}, {"allow", true}}), false);
    const auto thread = ok("chat_thread_create", json::Value::object());
    ASSERT_TRUE(thread.contains("id")) << thread;

    const auto status = ok("sync_status");
    EXPECT_EQ(status["metered"], true) << status;
    EXPECT_EQ(peer_in(status, laptop.device.id)["waitingForWifi"], true) << status;
    auto held = refused("sync_now", {{"key", laptop.device.id}});
    EXPECT_EQ(held["reason"], "Waiting for Wi-Fi.") << held;
    std::this_thread::sleep_for(ten_looks);
    EXPECT_EQ(sessions(), 0) << app->output();

    nm.set_metered(nm_metered_no);
    ASSERT_TRUE(sessions_reach(1)) << app->output();
    EXPECT_EQ(laptop.device.number(fmt::format("SELECT count(*) FROM thread WHERE id = '{}'",
                                               thread["id"].get<std::string>())),
              1);
    EXPECT_EQ(ok("network_metered")["metered"], false);
    EXPECT_EQ(ok("sync_status")["metered"], false);
}

// The background rounds by the sync frequency, the background looking every
// 50 ms and its clock moved on by a file instead of a quarter of an hour
// passing: by hand only, a change starts no round; automatic, the next look
// after a change starts one and no look without one does; every 15 minutes,
// a round starts once 15 minutes have passed since the last and not before.
TEST_F(SyncCommands, TheBackgroundRoundsFollowTheSyncFrequency) {
    Linked laptop("Laptop");
    laptop_knows_app(laptop);
    const auto shift = work.path() / "rounds-shift";
    start({{"TOLVAR_TEST_LINK_LOOPBACK", "1"},
           {"TOLVAR_TEST_SYNC_TICK_MS", std::to_string(test_tick.count())},
           {"TOLVAR_TEST_SYNC_ROUNDS_SHIFT_FILE", shift.string()}});
    const auto set_frequency = [&](const char* frequency) {
        ok("settings_set", {{"patch", {{"syncFrequency", frequency}}}});
    };
    const auto change = [&] { ASSERT_TRUE(ok("chat_thread_create", json::Value::object()).contains("id")); };

    set_frequency("manual");
    app_knows_laptop(laptop);
    // Switching sync on syncs once, whatever the frequency.
    EXPECT_EQ(ok("sync_set_allow", {{"peerKey", laptop.device.id}, {"allow", true}}), false);
    ASSERT_TRUE(sessions_reach(1)) << app->output();
    change();
    std::this_thread::sleep_for(ten_looks);
    EXPECT_EQ(sessions(), 1) << "by hand only";

    // The switch itself is a change of a synced setting.
    set_frequency("auto");
    ASSERT_TRUE(sessions_reach(2)) << app->output();
    std::this_thread::sleep_for(ten_looks);
    EXPECT_EQ(sessions(), 2) << "automatic, nothing changed";
    change();
    ASSERT_TRUE(sessions_reach(3)) << app->output();

    set_frequency("15m");
    std::this_thread::sleep_for(ten_looks);
    EXPECT_EQ(sessions(), 3) << "every 15 minutes, just after a round";
    write_file(shift, std::to_string(std::chrono::milliseconds(14min).count()));
    std::this_thread::sleep_for(ten_looks);
    EXPECT_EQ(sessions(), 3) << "every 15 minutes, 14 minutes on";
    write_file(shift, std::to_string(std::chrono::milliseconds(15min + 1s).count()));
    ASSERT_TRUE(sessions_reach(4)) << app->output();
    std::this_thread::sleep_for(ten_looks);
    EXPECT_EQ(sessions(), 4) << "every 15 minutes, just after the next round";
}

}  // namespace
}  // namespace tolvar::testing
