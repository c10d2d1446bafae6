// The network meter against a NetworkManager stand-in on a bus of the
// test's own standing in for the system bus, with GIO told to use its
// NetworkManager monitor. GIO makes its monitor once a process, so each
// case runs in a child of its own, which starts its own bus.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "fake_network_manager.h"
#include "inference/subprocess.h"
#include "private_bus.h"
#include "shell/network_meter.h"

namespace tolvar::shell {
namespace {

namespace fs = std::filesystem;
namespace sp = inference::subprocess;
using namespace std::chrono_literals;
using testing::FakeNetworkManager;

constexpr const char* child_flag = "TOLVAR_TEST_METER_CHILD";

void run_child(const std::string& name) {
    auto out = sp::output_with_timeout({fs::read_symlink("/proc/self/exe").string(),
                                        {"--gtest_filter=NetworkMeterChild." + name},
                                        std::nullopt},
                                       60s);
    ASSERT_TRUE(out) << out.error().text();
    const std::string said = out->stdout_text + out->stderr_text;
    EXPECT_EQ(out->status, 0) << said;
    EXPECT_NE(said.find("[  PASSED  ] 1 test."), std::string::npos) << said;
    EXPECT_EQ(said.find("SKIPPED"), std::string::npos) << said;
}

// The system bus is the child's own from here on.
class NetworkMeterChild : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv(child_flag)) GTEST_SKIP() << "only run by NetworkMeter";
        ASSERT_FALSE(bus.address().empty()) << "dbus-daemon could not be started";
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
        ::setenv("GIO_USE_NETWORK_MONITOR", "networkmanager", 1);
    }
    testing::PrivateBus bus;
};

template <class F>
bool within(std::chrono::milliseconds limit, F&& done) {
    for (const auto until = std::chrono::steady_clock::now() + limit; !done();) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(NetworkMeter, ReadsNetworkManagerAndFallsBackWithoutIt) {
    ::setenv(child_flag, "1", 1);
    run_child("FollowsNetworkManager");
    run_child("WithoutNetworkManager");
    ::unsetenv(child_flag);
}

TEST_F(NetworkMeterChild, FollowsNetworkManager) {
    FakeNetworkManager nm(bus.address(), testing::nm_metered_yes);
    ASSERT_TRUE(nm.ready()) << nm.error();
    auto meter = GioNetworkMeter::shared();
    // The first answer is there when the meter is handed out.
    EXPECT_TRUE(meter->is_metered());
    EXPECT_TRUE(meter->is_online());

    nm.set_metered(testing::nm_metered_no);
    EXPECT_TRUE(within(5s, [&] { return !meter->is_metered(); }));
    // A guess counts as NetworkManager's word.
    nm.set_metered(testing::nm_metered_guess_yes);
    EXPECT_TRUE(within(5s, [&] { return meter->is_metered(); }));
    nm.set_state(testing::nm_state_disconnected);
    EXPECT_TRUE(within(5s, [&] { return !meter->is_online(); }));
    nm.set_state(testing::nm_state_connected_global);
    EXPECT_TRUE(within(5s, [&] { return meter->is_online() && meter->is_metered(); }));
}

// GIO falls back to the kernel's routes, which know nothing of metering: the
// meter says online and not metered, whatever routes this machine has.
TEST_F(NetworkMeterChild, WithoutNetworkManager) {
    auto meter = GioNetworkMeter::shared();
    EXPECT_FALSE(meter->is_metered());
    EXPECT_TRUE(meter->is_online());
}

}  // namespace
}  // namespace tolvar::shell
