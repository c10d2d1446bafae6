// Two apps on 127.0.0.1, each with its own data folder, driven over their
// command sockets: A shares its models, B pairs with A by the QR text and by
// the typed code, chats on A's model (A's engine program answers with the
// tiny model) and sees A go unreachable once A switches sharing off.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include "fixture.h"
#include "support/chat_events.h"
#include "support/udp_port.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;


// One app and its client.
struct Side {
    TempDir home;
    TempDir work;
    std::unique_ptr<AppProcess> app;
    std::optional<tool::IpcClient> client;

    void start(std::map<std::string, std::string> env) {
        app = std::make_unique<AppProcess>(home.path(), work.path(), std::move(env));
        client.emplace(app->connect());
        auto report = app->wait_until_started(*client);
        ASSERT_EQ(report["schema"]["kind"], "ok") << report << "\n" << app->output();
    }
    tool::IpcReply call(std::string_view command, const json::Value& args = json::Value::object()) {
        auto id = client->send(command, args);
        auto reply = client->wait(id, std::chrono::seconds(60));
        if (!reply) {
            ADD_FAILURE() << command << " did not answer:\n" << app->output();
            return {};
        }
        return std::move(*reply);
    }
    json::Value ok(std::string_view command, const json::Value& args = json::Value::object()) {
        auto reply = call(command, args);
        EXPECT_TRUE(reply.ok) << command << " " << args << " → " << reply.value << "\n" << app->output();
        return reply.value;
    }
    void stop() {
        client.reset();
        if (app) app->signal(SIGTERM);
        if (app) {
            EXPECT_TRUE(app->wait_exit(std::chrono::seconds(15)));
        }
        app.reset();
    }
    fs::path data() const { return home.path() / "tolvar"; }
};

class LinkApps : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(std::getenv("DISPLAY")) << "needs a display: run under xvfb-run";
        ASSERT_TRUE(std::getenv("DBUS_SESSION_BUS_ADDRESS"))
            << "needs a Secret Service: run under dbus-run-session -- scripts/with-keyring.sh";
    }
    void TearDown() override {
        b.stop();
        a.stop();
    }
    std::map<std::string, std::string> env_for(std::uint16_t responder, std::uint16_t asks) const {
        return {{"TOLVAR_TEST_LINK_LOOPBACK", "1"},
                {"TOLVAR_TEST_LINK_RESPONDER", fmt::format("127.0.0.1:{}", responder)},
                {"TOLVAR_TEST_LINK_DISCOVERY", fmt::format("127.0.0.1:{}", asks)},
                {"TOLVAR_LLAMA_SERVER", (fs::path(TOLVAR_SOURCE_DIR) / "engine" / "tolvar-engine").string()}};
    }
    // Rows of one purpose in a stopped app's ledger: "outcome|detail|sent>0 received>0".
    static std::string link_rows(const fs::path& data, std::string_view purpose = "device_link") {
        auto conn = open_app_store(data);
        EXPECT_TRUE(conn);
        if (!conn) return {};
        auto rows = conn->query_value<std::string>(
            "SELECT group_concat(outcome || '|' || coalesce(detail, '-') || '|' || (bytes_out > 0) || (bytes_in > 0), ';') "
            "FROM (SELECT * FROM network_event WHERE purpose = ?1 ORDER BY at_ms, rowid)", purpose);
        return rows && *rows ? **rows : std::string();
    }
    Side a;
    Side b;
};

TEST_F(LinkApps, PairByTextAndByCodeThenChatOnTheComputersModelUntilItStops) {
    const auto responder_a = free_udp_port();
    a.start(env_for(responder_a, free_udp_port()));
    b.start(env_for(free_udp_port(), responder_a));

    // A: sharing on, a code shown.
    auto off = a.ok("link_status");
    EXPECT_FALSE(off["enabled"]);
    auto on = a.ok("link_enable");
    const std::string device_id = on.value("deviceId", "");
    EXPECT_EQ(on.dump(), fmt::format(R"({{"canServe":true,"enabled":true,"serving":true,"name":{},"deviceId":"{}",)"
                                     R"("pairedCount":0,"pairingOpen":false,"paused":false,"connected":0,)"
                                     R"("connectedNames":[],"discoverable":false,"discoverableSeconds":0}})",
                                     json::Value(on.value("name", "")).dump(), device_id));
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    auto offer = a.ok("link_pair_start");
    const std::string payload = offer.value("payload", "");
    const std::string code = offer.value("code", "");
    const auto bar = payload.rfind('|');
    const std::string a_key = payload.substr(payload.find('|', 14) + 1, 64);
    EXPECT_EQ(payload.substr(0, bar), "tolvar-link/1|" + code + "|" + a_key);
    EXPECT_TRUE(payload.substr(bar + 1).starts_with("127.0.0.1:")) << payload;
    EXPECT_EQ(payload.substr(bar + 1).find(','), std::string::npos) << payload;
    EXPECT_NEAR(static_cast<double>(offer.value("expiresAt", std::int64_t{0})), static_cast<double>(now + 300'000), 3'000.0);

    // B joins by the QR text, then again by the typed code (found on the LAN).
    auto joined = b.ok("link_pair_join", {{"code", payload}, {"kind", "phone"}});
    EXPECT_EQ(joined["role"], "server");
    EXPECT_EQ(joined["key"], a_key);
    EXPECT_EQ(joined["addr"], payload.substr(bar + 1));
    auto again = a.ok("link_pair_start", {{"kind", {{"computer", nullptr}}}});
    auto by_code = b.ok("link_pair_join", {{"code", again.value("code", "")}});
    EXPECT_EQ(by_code["key"], a_key);
    // Showing a code makes A discoverable; hidden, B cannot find it by the
    // code, though the code is still open; shown again, it can.
    auto third = a.ok("link_pair_start");
    EXPECT_EQ(a.ok("link_status")["discoverable"], true);
    EXPECT_EQ(a.ok("link_set_discoverable", {{"on", false}}),
              (json::Value{{"discoverable", false}, {"discoverableSeconds", 0}}));
    auto unseen = b.call("link_pair_join", {{"code", third.value("code", "")}});
    EXPECT_FALSE(unseen.ok) << unseen.value;
    EXPECT_NE(unseen.value.dump().find("is showing that code"), std::string::npos) << unseen.value;
    EXPECT_EQ(a.ok("link_set_discoverable", {{"on", true}}),
              (json::Value{{"discoverable", true}, {"discoverableSeconds", 300}}));
    EXPECT_EQ(b.ok("link_pair_join", {{"code", third.value("code", "")}})["key"], a_key);
    auto devices = b.ok("link_devices");
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]["kind"], "computer");
    EXPECT_EQ(b.ok("link_remove", {{"key", std::string(64, 'a')}, {"role", "server"}}), false);
    EXPECT_TRUE(a.ok("link_pair_cancel").is_null());
    EXPECT_FALSE(a.ok("link_status")["pairingOpen"]);
    EXPECT_EQ(a.ok("link_set_name", {{"name", "Study\x07 desk"}})["name"], "Study desk");
    EXPECT_EQ(a.ok("link_status")["pairedCount"], 1);

    // B's chat on A's model is answered by A's engine.
    const std::string model = [&] {
        TempDir picks;
        write_file(picks.path() / "tiny.gguf", read_file(tiny_chat_model()));
        auto imported = a.ok("models_import", {{"path", (picks.path() / "tiny.gguf").string()}});
        return imported.value("id", std::string());
    }();
    auto listed = b.ok("link_models");
    ASSERT_EQ(listed.size(), 1u) << listed;
    EXPECT_TRUE(listed[0]["reachable"]) << listed;
    // The name A gives now, not the one stored at pairing.
    EXPECT_EQ(listed[0]["name"], "Study desk");
    ASSERT_EQ(listed[0]["models"].size(), 1u) << listed;
    EXPECT_EQ(listed[0]["models"][0]["id"], model);
    auto thread = b.ok("chat_thread_create", {{"modelRef", {{"provider", "link:" + a_key}, {"model", model}}}});
    const std::uint32_t channel = 7;
    auto sent = b.ok("chat_send", {{"threadId", thread.value("id", "")},
                                   {"text", "Hello over the link"},
                                   {"attachmentIds", json::Value::array()},
                                   {"params", {{"maxTokens", 12}}},
                                   {"onEvent", fmt::format("__CHANNEL__:{}", channel)}});
    ASSERT_TRUE(sent.is_object()) << sent;
    ASSERT_TRUE(b.client->wait_for_end(channel, 120s)) << b.app->output() << a.app->output();
    std::vector<json::Value> events;
    for (const auto& f : b.client->frames(channel))
        if (f.contains("message")) events.push_back(f["message"]);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["type"], "done") << events.back() << "\n" << a.app->output();
    EXPECT_FALSE(joined_tokens(events).empty());

    // Sync over the link's own endpoints: each side says yes to the other,
    // B syncs now, and B's chat is in A's store.
    std::string b_key;
    for (const auto& d : a.ok("link_devices"))
        if (d.value("role", "") == "client") b_key = d.value("key", "");
    ASSERT_EQ(b_key.size(), 64u);
    a.ok("sync_answer_prompt", {{"peerKey", b_key}, {"turnOn", true}});
    b.ok("sync_answer_prompt", {{"peerKey", a_key}, {"turnOn", true}});
    EXPECT_TRUE(b.ok("sync_now", {{"key", a_key}}).is_null()) << a.app->output() << b.app->output();
    bool crossed = false;
    for (const auto& t : a.ok("chat_threads_list")) crossed = crossed || t.value("id", "") == thread.value("id", "");
    EXPECT_TRUE(crossed) << a.ok("chat_threads_list");

    // A pauses B: B is not served, neither its sync nor its model list,
    // until A resumes it; paired all along.
    EXPECT_TRUE(a.ok("link_set_paused", {{"key", b_key}, {"paused", true}}).is_null());
    auto paused_row = [&] {
        for (const auto& d : a.ok("link_devices"))
            if (d.value("key", "") == b_key) return d.value("paused", false);
        return false;
    };
    EXPECT_TRUE(paused_row());
    EXPECT_FALSE(b.call("sync_now", {{"key", a_key}}).ok);
    EXPECT_FALSE(b.ok("link_models")[0].value("reachable", true));
    EXPECT_TRUE(a.ok("link_set_paused", {{"key", b_key}, {"paused", false}}).is_null());
    EXPECT_FALSE(paused_row());
    EXPECT_TRUE(b.ok("sync_now", {{"key", a_key}}).is_null()) << a.app->output();

    // A stops sharing: within 3 s B lists it as not reachable, keeping its models.
    a.ok("link_disable");
    const auto start = std::chrono::steady_clock::now();
    auto gone = b.ok("link_models");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3500ms);
    EXPECT_EQ(gone.dump(), fmt::format(R"([{{"provider":"link:{0}","key":"{0}","name":{1},"kind":"computer",)"
                                       R"("reachable":false,"problem":"Your computer is not reachable.","models":{2}}}])",
                                       a_key, by_code["name"].dump(), listed[0]["models"].dump()));
    b.ok("link_disable");

    b.stop();
    a.stop();
    // Both ledgers hold each pairing connection with the bytes it carried.
    EXPECT_TRUE(link_rows(b.data()).starts_with("allowed|pairing code|11;allowed|pairing code|11;")) << link_rows(b.data());
    EXPECT_TRUE(link_rows(a.data()).starts_with("allowed|pairing code|11;")) << link_rows(a.data());
    // Each side's sync sessions left rows with the bytes they carried.
    EXPECT_NE(link_rows(a.data(), "device_sync").find("allowed|chats and memory|11"), std::string::npos) << link_rows(a.data(), "device_sync");
    EXPECT_NE(link_rows(b.data(), "device_sync").find("allowed|chats and memory|11"), std::string::npos) << link_rows(b.data(), "device_sync");
}

}  // namespace
}  // namespace tolvar::testing

namespace tolvar::testing {
namespace {

// The switch's limit is the 12 s the screen promises, so this test waits it
// out once: an enable held up for 13 s answers "took too long" at 12 s, the
// disable asked for then waits its turn and wins, and the link ends off.
TEST_F(LinkApps, ASwitchThatHangsIsTooLongAtTwelveSecondsAndALaterDisableWins) {
    auto env = env_for(free_udp_port(), free_udp_port());
    env["TOLVAR_TEST_LINK_ENABLE_MS"] = "13000";
    a.start(env);
    const auto start = std::chrono::steady_clock::now();
    auto slow = a.call("link_enable");
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(slow.ok);
    EXPECT_EQ(slow.value["kind"], "device_link") << slow.value;
    EXPECT_EQ(slow.value["code"], "failed");
    EXPECT_EQ(slow.value["reason"], "Changing Model Sharing took too long. Check your Wi-Fi connection and try again.");
    EXPECT_GE(waited, 12s);
    EXPECT_LT(waited, 12500ms);
    auto off = a.ok("link_disable");
    // The disable waited for the enable still running, so that one's end
    // came first and cannot turn the link back on after it.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 13s);
    EXPECT_FALSE(off["enabled"]);
    EXPECT_FALSE(off["serving"]);
    auto status = a.ok("link_status");
    EXPECT_FALSE(status["enabled"]);
    EXPECT_FALSE(status["serving"]);
}

}  // namespace
}  // namespace tolvar::testing
