// The settings commands in the running app: the local server's roll-back,
// which effects a patch runs, the prompt caches, the device-backup mark and
// the write gate under storage protection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fmt/core.h>

#include "fixture.h"
#include "support/reserved_port.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;

// A listener on 127.0.0.1, at a free port or the one given, held for the test.
class TakenPort {
public:
    explicit TakenPort(std::uint16_t at = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(at);
        socklen_t len = sizeof addr;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd_, 4), 0);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~TakenPort() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

std::string backup_mark(const fs::path& path) {
    char value[16] = {};
    auto n = ::getxattr(path.c_str(), "user.xdg.robots.backup", value, sizeof value - 1);
    return n < 0 ? std::string("<none>") : std::string(value, static_cast<std::size_t>(n));
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

using SettingsCommands = RunningApp;

TEST_F(SettingsCommands, ARefusedLocalServerIsRolledBackAndTheRestOfThePatchStillActs) {
    start();
    ok("settings_set", {{"patch", {{"includeInDeviceBackup", true}}}});
    const bool marks = backup_mark(data()) != "<none>";
    if (marks) {
        EXPECT_EQ(backup_mark(data()), "true");
    }

    TakenPort taken;
    json::Value patch = {{"localServer", {{"enabled", true}, {"port", taken.port()}}}, {"includeInDeviceBackup", false}};
    auto refusal = refused("settings_set", {{"patch", patch}});
    EXPECT_EQ(refusal, (json::Value{{"kind", "local_api_port_taken"}, {"port", taken.port()}}));
    auto view = ok("settings_get");
    EXPECT_EQ(view["localServer"], (json::Value{{"enabled", false}, {"port", taken.port()}}));
    // The backup choice of the same patch was stored and applied.
    EXPECT_EQ(view["includeInDeviceBackup"], false);
    if (marks) {
        EXPECT_EQ(backup_mark(data()), "false");
    }
    EXPECT_TRUE(fs::exists(data() / "CACHEDIR.TAG"));

    // A free port is taken, and moving to a taken one keeps the old port.
    std::uint16_t free_port = 0;
    {
        TakenPort probe;
        free_port = probe.port();
    }
    TakenPort other;
    ok("settings_set", {{"patch", {{"localServer", {{"enabled", true}, {"port", free_port}}}}}});
    refused("settings_set", {{"patch", {{"localServer", {{"enabled", true}, {"port", other.port()}}}}}});
    EXPECT_EQ(ok("settings_get")["localServer"], (json::Value{{"enabled", true}, {"port", free_port}}));
    auto status = ok("local_api_status");
    EXPECT_EQ(status["running"], true);
    EXPECT_EQ(status["port"], free_port);
}

// A server that could not start on its port says so in its status until
// the next change, at every door that starts it, where the status read as
// a plain "off" with the setting on and nothing running.
TEST_F(SettingsCommands, AServerThatCouldNotStartNamesItsPortInTheStatus) {
    const auto server = [](bool enabled, std::uint16_t port) {
        return json::Value{{"patch", {{"localServer", {{"enabled", enabled}, {"port", port}}}}}};
    };
    const auto taken_text = [](std::uint16_t port) {
        return fmt::format("another app is already using port {}. Choose another port and try again.", port);
    };
    const auto expect_failed = [&](const json::Value& status, std::uint16_t port, const std::string& why) {
        EXPECT_EQ(status["running"], false) << why << " " << status;
        EXPECT_EQ(status["port"], port) << why << " " << status;
        EXPECT_EQ(status["error"], taken_text(port)) << why << " " << status;
        EXPECT_EQ(status["address"], "") << why << " " << status;
    };
    TempDir gate;
    const auto open_gate = [&] { write_file(gate.path() / "go", ""); };
    open_gate();
    start({{"TOLVAR_GATE_AT", "chat_app::apply_local_server::stopped"},
           {"TOLVAR_GATE_DIR", gate.path().string()},
           {"TOLVAR_GATE_TIMEOUT_MS", "60000"}});

    // Turned on at a port another program holds: refused, the setting left
    // off and the port named.
    {
        TakenPort held;
        refused("settings_set", server(true, held.port()));
        EXPECT_EQ(ok("settings_get")["localServer"], (json::Value{{"enabled", false}, {"port", held.port()}}));
        expect_failed(ok("local_api_status"), held.port(), "turned on at a held port");
    }

    // Moved to a held port while another program takes the old one in the
    // gap between the old server's stop and the new bind: the roll-back
    // cannot take the old port back, and the status says so.
    ReservedPort first_port;
    ReservedPort second_port;
    ASSERT_NE(first_port.port(), 0);
    ASSERT_NE(second_port.port(), 0);
    const auto old_port = static_cast<std::uint16_t>(first_port.port());
    const auto same_port = static_cast<std::uint16_t>(second_port.port());
    ok("settings_set", server(true, old_port));
    ASSERT_EQ(ok("local_api_status")["running"], true);
    std::optional<TakenPort> gap;
    const auto changed_in_gap = [&](const json::Value& args, std::uint16_t released) {
        fs::remove_all(gate.path());
        fs::create_directories(gate.path());
        const auto id = client->send("settings_set", args);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (fs::is_empty(gate.path()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(fs::is_empty(gate.path())) << "the change never stopped the old server";
        gap.emplace(released);
        open_gate();
        return client->wait(id, std::chrono::seconds(60));
    };
    {
        TakenPort elsewhere;
        auto moved = changed_in_gap(server(true, elsewhere.port()), old_port);
        ASSERT_TRUE(moved);
        EXPECT_FALSE(moved->ok);
        EXPECT_EQ(moved->value, (json::Value{{"kind", "local_api_port_taken"}, {"port", elsewhere.port()}}));
    }
    EXPECT_EQ(ok("settings_get")["localServer"], (json::Value{{"enabled", true}, {"port", old_port}}));
    expect_failed(ok("local_api_status"), old_port, "the old port taken in the gap");

    // The same at a start with the setting on.
    stop();
    start({{"TOLVAR_GATE_AT", "chat_app::apply_local_server::stopped"},
           {"TOLVAR_GATE_DIR", gate.path().string()},
           {"TOLVAR_GATE_TIMEOUT_MS", "60000"}});
    expect_failed(ok("local_api_status"), old_port, "a start at a held port");

    // Asked again at the same port, which another program takes in the gap.
    gap.reset();
    ok("settings_set", server(true, same_port));
    ASSERT_EQ(ok("local_api_status")["running"], true);
    auto again = changed_in_gap(server(true, same_port), same_port);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->ok);
    EXPECT_EQ(again->value, (json::Value{{"kind", "local_api_port_taken"}, {"port", same_port}}));
    expect_failed(ok("local_api_status"), same_port, "the same port taken in the gap");
    gap.reset();
    ok("settings_set", server(false, same_port));
    auto off = ok("local_api_status");
    EXPECT_EQ(off["running"], false);
    EXPECT_EQ(off["error"], nullptr) << "turned off, the last failure is gone";
}

TEST_F(SettingsCommands, APatchRunsOnlyItsOwnEffectsAndABadPatchRunsNone) {
    start({{"TOLVAR_TEST_SHORTCUT_BLOCKED", "Alt+Space"}});
    const fs::path slot = slot_root() / "tiny-abc" / "thread-1.slot";
    fs::create_directories(slot.parent_path());
    write_file(slot, "cache");

    auto before = app->output();
    auto reply = ok("settings_set", {{"patch", {{"theme", "dark"}}}});
    EXPECT_EQ(reply["theme"], "dark");
    EXPECT_EQ(reply["quickCaptureBlocked"], false);
    EXPECT_EQ(reply["quickAskBlocked"], false);
    auto after = app->output().substr(before.size());
    EXPECT_EQ(count(after, "[shortcut] recorded quick capture set off"), 1u) << after;
    EXPECT_EQ(count(after, "[shortcut] recorded quick ask set off Alt+Space"), 1u) << after;
    EXPECT_EQ(count(after, "[local-api]"), 0u) << after;
    EXPECT_TRUE(fs::exists(slot)) << "a theme patch leaves the prompt caches";

    // A refused patch changes nothing and runs no effect.
    before = app->output();
    auto bad = refused("settings_set", {{"patch", {{"theme", "dark"}, {"fontSize", "huge"}}}});
    EXPECT_EQ(bad["kind"], "invalid_setting");
    EXPECT_EQ(app->output().substr(before.size()).find("[shortcut]"), std::string::npos);
    EXPECT_EQ(refused("settings_set", {{"patch", json::Value::array()}})["kind"], "invalid_setting");

    ok("settings_set", {{"patch", {{"engineKeepChatsReady", true}}}});
    EXPECT_TRUE(fs::exists(slot));
    ok("settings_set", {{"patch", {{"engineKeepChatsReady", false}}}});
    EXPECT_FALSE(fs::exists(slot)) << "keep-ready off clears every saved slot";

    // The quick-ask shortcut another program holds shows as blocked while it is wanted.
    reply = ok("settings_set", {{"patch", {{"quickAsk", true}, {"quickCapture", true}}}});
    EXPECT_EQ(reply["quickAskBlocked"], true);
    EXPECT_EQ(reply["quickCaptureBlocked"], false);
    reply = ok("settings_set", {{"patch", {{"quickAskAccel", "Alt+Shift+K"}}}});
    EXPECT_EQ(reply["quickAskBlocked"], false);
    reply = ok("settings_set", {{"patch", {{"quickAsk", false}, {"quickAskAccel", "Alt+Space"}}}});
    EXPECT_EQ(reply["quickAskBlocked"], false);
    EXPECT_EQ(ok("settings_get")["quickAsk"], false);
}

TEST_F(SettingsCommands, StorageProtectionNeedsAVerifiedCustodyToWrite) {
    start();
    EXPECT_EQ(ok("settings_storage_protection_get"), false);
    auto custody = ok("custody_refresh");
    ASSERT_TRUE(custody.is_object());
    for (const char* member : {"applicable", "backup_excluded"}) EXPECT_TRUE(custody[member].is_boolean()) << member;
    // A fact whose program did not answer is unknown: null.
    for (const char* member : {"encryption_on", "screen_lock_ok"})
        EXPECT_TRUE(custody[member].is_boolean() || custody[member].is_null()) << member;
    const bool verified = custody["applicable"] == true && custody["encryption_on"] == true &&
                          custody["screen_lock_ok"] == true && custody["backup_excluded"] == true;
    ASSERT_FALSE(verified) << "this machine's custody is fully verified; the refusal cannot be shown here";

    EXPECT_EQ(ok("settings_storage_protection_set", {{"enabled", true}}), true);
    EXPECT_EQ(ok("settings_storage_protection_get"), true);
    auto blocked = refused("settings_set", {{"patch", {{"theme", "light"}}}});
    EXPECT_EQ(blocked, (json::Value{{"kind", "write_blocked"}, {"reason", "storage custody is not verified"}}));
    // Protection keeps the data folder out of backups whatever the choice says.
    if (backup_mark(data()) != "<none>") {
        EXPECT_EQ(backup_mark(data()), "false");
    }
    EXPECT_EQ(ok("settings_storage_protection_set", {{"enabled", false}}), false);
    EXPECT_EQ(ok("settings_set", {{"patch", {{"theme", "light"}}}})["theme"], "light");
}

}  // namespace
}  // namespace tolvar::testing
