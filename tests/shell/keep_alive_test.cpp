// The download indication on the desktop: launcher-entry signals as a dock
// hears them, and the sleep inhibits a session manager and logind receive,
// against python3-dbusmock stand-ins on a bus of the test's own.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/capture.h"
#include "commands/downloads.h"
#include "download_keepalive/keepalive.h"
#include "inference/subprocess.h"
#include "keep_awake/holders.h"
#include "private_bus.h"
#include "shell/window_state.h"

namespace tolvar::download_keepalive {
namespace {

using namespace std::chrono_literals;

struct Heard {
    std::string uri;
    double progress = -1;
    bool visible = false;
};

void on_update(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
               gpointer data) {
    Heard heard;
    const gchar* uri = nullptr;
    GVariantIter* properties = nullptr;
    g_variant_get(params, "(&sa{sv})", &uri, &properties);
    heard.uri = uri;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_loop(properties, "{&sv}", &key, &value)) {
        if (std::string(key) == "progress") heard.progress = g_variant_get_double(value);
        if (std::string(key) == "progress-visible") heard.visible = g_variant_get_boolean(value);
    }
    g_variant_iter_free(properties);
    static_cast<std::vector<Heard>*>(data)->push_back(heard);
}

class KeepAliveDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS")) session_before = session;
        ASSERT_FALSE(bus.address().empty()) << "dbus-daemon could not be started";
        ASSERT_TRUE(bus.start_logind_mock()) << "python3-dbusmock's logind did not start (scripts/install-deps.sh)";
        ASSERT_TRUE(bus.start_mock(TOLVAR_SOURCE_DIR "/tests/shell/session_manager.py", false,
                                   "org.gnome.SessionManager"));
        // One bus stands for both; the app's first use of either picks it up.
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
        std::string error;
        peer = bus.connect(error);
        ASSERT_TRUE(peer) << error;
        subscription = g_dbus_connection_signal_subscribe(peer, nullptr, "com.canonical.Unity.LauncherEntry", "Update",
                                                          nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_update, &heard,
                                                          nullptr);
        host.states().manage(std::make_shared<KeepAliveState>());
        shell::main_window_open.store(true);
    }
    // The buses go with the test: a signal still queued for `heard` would
    // reach it freed from the next test's main loop, and the next test's
    // programs would dial a bus that has ended.
    void TearDown() override {
        shell::main_window_open.store(false);
        if (peer) {
            if (subscription) g_dbus_connection_signal_unsubscribe(peer, subscription);
            g_object_unref(peer);
        }
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        if (session_before) ::setenv("DBUS_SESSION_BUS_ADDRESS", session_before->c_str(), 1);
        else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }

    // Pumps until n signals were heard (or the limit passed).
    bool heard_count(std::size_t n, std::chrono::milliseconds limit = 5s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (heard.size() < n && std::chrono::steady_clock::now() < deadline) {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            std::this_thread::sleep_for(5ms);
        }
        return heard.size() == n;
    }

    // How often the session manager stand-in was called by method name.
    int session_calls(const std::string& method) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            peer, "org.gnome.SessionManager", "/org/gnome/SessionManager", "org.freedesktop.DBus.Mock", "GetCalls",
            nullptr, G_VARIANT_TYPE("(a(tsav))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        EXPECT_TRUE(reply) << (error ? error->message : "");
        if (!reply) return -1;
        GVariantIter* calls = nullptr;
        g_variant_get(reply, "(a(tsav))", &calls);
        int count = 0;
        guint64 at = 0;
        const gchar* name = nullptr;
        GVariantIter* args = nullptr;
        while (g_variant_iter_loop(calls, "(t&sav)", &at, &name, &args))
            if (method == name) ++count;
        g_variant_iter_free(calls);
        g_variant_unref(reply);
        return count;
    }

    std::string inhibitors_listed() {
        auto out = inference::subprocess::output_with_timeout({"systemd-inhibit", {"--list", "--no-pager"}}, 10s);
        return out ? out->stdout_text : "systemd-inhibit did not run";
    }

    testing::PrivateBus bus;
    GDBusConnection* peer = nullptr;
    guint subscription = 0;
    std::optional<std::string> session_before;
    std::vector<Heard> heard;
    ipc::Host host{ipc::BodyRegistry{}};
};

TEST_F(KeepAliveDesktop, TheLauncherFollowsTheDownloads) {
    progress(host, "m", "Model", 500'000'000, 2'000'000'000);
    ASSERT_TRUE(heard_count(1));
    EXPECT_EQ(heard[0].uri, "application://tolvar.desktop");
    EXPECT_DOUBLE_EQ(heard[0].progress, 0.25);
    EXPECT_TRUE(heard[0].visible);

    // Checking has no size to show: the bar is full.
    verifying(host, "m", "Model", 2'000'000'000);
    ASSERT_TRUE(heard_count(2));
    EXPECT_DOUBLE_EQ(heard[1].progress, 1.0);
    // A second download without a size yet: the bar is empty.
    progress(host, "n", "Other", 1'000, 0);
    ASSERT_TRUE(heard_count(3));
    EXPECT_DOUBLE_EQ(heard[2].progress, 0.0);
    EXPECT_TRUE(heard[2].visible);

    // Without a main window the update is dropped, yet the state moves on.
    shell::main_window_open.store(false);
    finish(host, "m");
    EXPECT_FALSE(heard_count(4, 300ms));
    shell::main_window_open.store(true);
    // The app's exit while a download runs clears the bar.
    stop(host);
    ASSERT_TRUE(heard_count(4));
    EXPECT_FALSE(heard[3].visible);
    EXPECT_DOUBLE_EQ(heard[3].progress, 0.0);
    finish(host, "n");
    EXPECT_FALSE(heard_count(5, 300ms)) << "nothing is running any more";
}

// The reading model's download: one entry under its own key from the
// command's start, cleared by its first final record and by nothing after.
TEST_F(KeepAliveDesktop, TheReadingModelDownloadHoldsOneEntryUntilItsFinalRecord) {
    const auto entries = [&] { return host.states().get<KeepAliveState>()->coordinator.entries(); };
    using Record = ocr::model_store::DownloadProgress;
    {
        commands::capture::OcrKeepAlive entry(host);
        ASSERT_EQ(entries().size(), 1u);
        EXPECT_EQ(entries()[0].id, "ocr:tesseract-eng-fast");
        EXPECT_EQ(entries()[0].label, "Tesseract English (fast)");
        entry.on(Record{"tesseract-eng-fast", "downloading", "", 1'028'272, 4'113'088});
        EXPECT_EQ(entries()[0].done, 1'028'272u);
        EXPECT_EQ(entries()[0].total, 4'113'088u);
        entry.on(Record{"tesseract-eng-fast", "verifying", "", 4'113'088, 4'113'088});
        EXPECT_TRUE(entries()[0].verifying);
        entry.on(Record{"tesseract-eng-fast", "failed", "checksum", 4'113'088, 4'113'088});
        EXPECT_TRUE(entries().empty());
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while ((heard.empty() || heard.back().visible) && std::chrono::steady_clock::now() < deadline)
            heard_count(heard.size() + 1, 50ms);
        ASSERT_FALSE(heard.empty());
        EXPECT_FALSE(heard.back().visible) << "the bar is cleared";
        entry.on(Record{"tesseract-eng-fast", "downloading", "", 1, 4'113'088});
        EXPECT_TRUE(entries().empty()) << "a record after the final one";
    }
    const auto signals = heard.size();
    EXPECT_FALSE(heard_count(signals + 1, 300ms)) << "the end of the thread finishes nothing twice";

    // A thread that ends without a final record still clears its entry.
    {
        commands::capture::OcrKeepAlive entry(host);
        EXPECT_EQ(entries().size(), 1u);
    }
    EXPECT_TRUE(entries().empty());
}

TEST_F(KeepAliveDesktop, TheComputerStaysAwakeWhileAnyHolderHoldsIt) {
    start(host, "m", "Model");
    ASSERT_TRUE(keep_awake::settled_within(10s));
    EXPECT_TRUE(keep_awake::inhibiting());
    EXPECT_EQ(session_calls("Inhibit"), 1);
    EXPECT_NE(inhibitors_listed().find("Tolvar"), std::string::npos) << inhibitors_listed();

    // The downloads' own holder keeps it while the indication goes.
    keep_awake::hold(keep_awake::downloads_holder);
    progress(host, "m", "Model", 10, 100);
    finish(host, "m");
    ASSERT_TRUE(keep_awake::settled_within(10s));
    EXPECT_EQ(keep_awake::HOLDERS.load(), keep_awake::downloads_holder);
    EXPECT_EQ(session_calls("Uninhibit"), 0);
    keep_awake::release(keep_awake::downloads_holder);
    ASSERT_TRUE(keep_awake::settled_within(10s));
    EXPECT_FALSE(keep_awake::inhibiting());
    EXPECT_EQ(session_calls("Inhibit"), 1);
    EXPECT_EQ(session_calls("Uninhibit"), 1);
}

// The downloads' sink: the first active download takes the inhibit, the
// last one leaving (paused here) gives it back; another holder's bit stays.
TEST_F(KeepAliveDesktop, TheDownloadSinkHoldsItsBitWhileAnyDownloadIsActive) {
    ASSERT_TRUE(keep_awake::settled_within(10s));
    const int inhibits = session_calls("Inhibit"), uninhibits = session_calls("Uninhibit");
    commands::downloads::KeepAwakeSink sink;
    auto row = [](std::string id, std::string state) {
        models::DownloadView view;
        view.id = view.model_id = std::move(id);
        view.state = std::move(state);
        return view;
    };
    // Not active: nothing held.
    for (const char* state : {"paused", "done", "failed", "cancelled"}) EXPECT_TRUE(sink.send(row("a", state)));
    EXPECT_EQ(keep_awake::HOLDERS.load(), 0);

    EXPECT_TRUE(sink.send(row("a", "queued")));
    EXPECT_EQ(keep_awake::HOLDERS.load(), keep_awake::downloads_holder);
    for (const char* state : {"running", "verifying"}) EXPECT_TRUE(sink.send(row("a", state)));
    EXPECT_TRUE(sink.send(row("b", "running")));
    ASSERT_TRUE(keep_awake::settled_within(10s));
    EXPECT_EQ(session_calls("Inhibit"), inhibits + 1);

    // The indication's bit comes and stays through the downloads' changes.
    keep_awake::hold(keep_awake::indication_holder);
    EXPECT_TRUE(sink.send(row("a", "done")));
    EXPECT_EQ(sink.active(), 1u);
    EXPECT_EQ(keep_awake::HOLDERS.load(), keep_awake::downloads_holder | keep_awake::indication_holder);
    EXPECT_TRUE(sink.send(row("b", "paused")));
    EXPECT_EQ(keep_awake::HOLDERS.load(), keep_awake::indication_holder);
    keep_awake::release(keep_awake::indication_holder);
    ASSERT_TRUE(keep_awake::settled_within(10s));
    EXPECT_EQ(session_calls("Uninhibit"), uninhibits + 1);

    // Resuming sets the bit again; pausing the only one clears it.
    EXPECT_TRUE(sink.send(row("b", "queued")));
    EXPECT_EQ(keep_awake::HOLDERS.load(), keep_awake::downloads_holder);
    ASSERT_TRUE(keep_awake::settled_within(10s));
    EXPECT_EQ(session_calls("Inhibit"), inhibits + 2);
    EXPECT_TRUE(sink.send(row("b", "paused")));
    ASSERT_TRUE(keep_awake::settled_within(10s));
    EXPECT_EQ(keep_awake::HOLDERS.load(), 0);
    EXPECT_EQ(session_calls("Uninhibit"), uninhibits + 2);
    EXPECT_FALSE(keep_awake::inhibiting());
}

}  // namespace
}  // namespace tolvar::download_keepalive
