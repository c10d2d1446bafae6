// Waking from sleep as logind announces it, against python3-dbusmock's logind
// on a bus of the test's own standing in for the system bus.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "private_bus.h"
#include "shell/runtime.h"
#include "shell/sleep_watch.h"

namespace tolvar::shell {
namespace {

using namespace std::chrono_literals;

// Runs the default main context (where the watch's signals arrive) until done.
template <class F>
bool pump_until(F&& done, std::chrono::milliseconds limit) {
    // The deadline is looked at after done() has said no, so a condition met in the last round
    // still counts. FALSE keeps each iteration from blocking; the inner loop drains what is ready
    // before the 5 ms sleep.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The condition is never met, so the pump runs for the whole time and its false result is dropped.
void pump_for(std::chrono::milliseconds time) {
    pump_until([] { return false; }, time);
}

class SleepWatchTest : public ::testing::Test {
protected:
    // The address has to be in the environment before a watch starts, because GIO looks there for
    // the system bus. A failed ASSERT ends SetUp early and skips the test body, but TearDown still
    // runs.
    void SetUp() override {
        ASSERT_FALSE(bus.address().empty()) << "dbus-daemon could not be started";
        ASSERT_TRUE(bus.start_logind_mock()) << "python3-dbusmock's logind did not start (scripts/install-deps.sh)";
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
        std::string error;
        peer = bus.connect(error);
        ASSERT_TRUE(peer) << error;
    }
    void TearDown() override {
        // Null when SetUp stopped before the connection was made.
        if (peer) g_object_unref(peer);
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }

    // logind announces a sleep (true) or a wake (false).
    void logind_says(bool going_to_sleep) {
        // The mock takes the signal's arguments as an array of variants, here one boolean.
        // g_variant_new consumes the builder, so it needs no clearing afterwards.
        GVariantBuilder args;
        g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
        g_variant_builder_add(&args, "v", g_variant_new_boolean(going_to_sleep));
        GError* error = nullptr;
        // The mock is asked to emit the signal itself, so it comes from the owner of logind's name
        // and not from peer.
        GVariant* reply = g_dbus_connection_call_sync(
            peer, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.DBus.Mock", "EmitSignal",
            g_variant_new("(sssav)", "org.freedesktop.login1.Manager", "PrepareForSleep", "b", &args), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        ASSERT_TRUE(reply) << (error ? error->message : "");
        g_variant_unref(reply);
    }

    // TearDown lets go of peer before the members are destroyed, so the bus outlives the
    // connection made on it.
    testing::PrivateBus bus;
    GDBusConnection* peer = nullptr;
};

TEST_F(SleepWatchTest, AWakeFromLogindIsTheThrottledResumedEvent) {
    // The throttle's state lies outside the watch; without the reset a wake noted earlier in this
    // process could swallow the first one here.
    reset_resume_throttle();
    int heard = 0, acted = 0;
    // heard counts calls of the watch, acted the ones the throttle let through. The callback runs
    // inside the pump on this thread, so plain ints do.
    auto watch = SleepWatch::start([&] {
        ++heard;
        if (note_resumed(std::chrono::steady_clock::now())) ++acted;
    });
    ASSERT_TRUE(watch);
    pump_for(100ms);  // the subscription reaches the bus

    logind_says(true);
    // Time for a wrong call to show up; checking at once would pass without proving anything.
    pump_for(200ms);
    EXPECT_EQ(heard, 0) << "going to sleep is no wake";

    logind_says(false);
    ASSERT_TRUE(pump_until([&] { return heard == 1; }, 5s));
    EXPECT_EQ(acted, 1);
    // A second wake within 500 ms is throttled.
    logind_says(false);
    ASSERT_TRUE(pump_until([&] { return heard == 2; }, 5s));
    EXPECT_EQ(acted, 1);
    // 600 ms outlasts the 500 ms throttle, so the third wake is acted on: heard 3, acted 2.
    std::this_thread::sleep_for(600ms);
    logind_says(false);
    ASSERT_TRUE(pump_until([&] { return heard == 3; }, 5s));
    EXPECT_EQ(acted, 2);

    // Anyone else on the bus sending the same signal is not logind.
    GError* error = nullptr;
    // Path, interface, name and argument match logind's wake; the sender alone differs, being
    // peer's own connection.
    ASSERT_TRUE(g_dbus_connection_emit_signal(peer, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                              "PrepareForSleep", g_variant_new("(b)", FALSE), &error));
    // Sends the signal out before the pump, so that the 300 ms are spent on its possible arrival.
    g_dbus_connection_flush_sync(peer, nullptr, nullptr);
    pump_for(300ms);
    EXPECT_EQ(heard, 3);
}

TEST(SleepWatch, NoSystemBusIsOneLineAndNoWatch) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tolvar-no-bus", 1);
    ::testing::internal::CaptureStderr();
    // The address leads to no socket, so start has to return an empty watch and say why on stderr.
    auto watch = SleepWatch::start([] {});
    const std::string said = ::testing::internal::GetCapturedStderr();
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    EXPECT_FALSE(watch);
    EXPECT_TRUE(said.starts_with("tolvar: no system bus, so waking from sleep goes unnoticed: ")) << said;
    // The reason comes from elsewhere and is appended to the prefix; counting line ends shows the
    // message stays on one line.
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
}

}  // namespace
}  // namespace tolvar::shell
