// The link switch's turn and limit, with switches that take as long as a
// test tells them: a late result is dropped, the newest switch wins, and an
// older one that has not begun when a newer is asked for never runs.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "chat_app/link_reconnect.h"
#include "commands/link.h"
#include "device_link/store.h"
#include "service.h"

namespace tolvar::testing {
namespace {

using namespace std::chrono_literals;
using commands::link_commands::run_switch_within;
using commands::link_commands::SwitchResult;
using commands::link_commands::Switches;

// The link's switch as the test sees it: the last state a switch set.
struct FakeLink {
    std::mutex mutex;
    std::vector<std::string> ran;
    std::atomic<bool> on{false};
    std::function<SwitchResult()> switch_to(bool value, std::chrono::milliseconds takes, std::string name) {
        return [this, value, takes, name] {
            std::this_thread::sleep_for(takes);
            on = value;
            {
                std::lock_guard lock(mutex);
                ran.push_back(name);
            }
            return current();
        };
    }
    SwitchResult current() {
        link::service::LinkStatus status;
        status.enabled = on.load();
        return status;
    }
};

TEST(LinkSwitch, ALateSwitchIsTooLongAndTheNewestWins) {
    FakeLink link;
    auto switches = std::make_shared<Switches>();
    auto current = [&] { return link.current(); };
    // A switch that outlasts its limit answers "took too long" but still takes effect.
    const auto start = std::chrono::steady_clock::now();
    auto slow = run_switch_within(100ms, switches, link.switch_to(true, 400ms, "slow enable"), current);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 350ms);
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().message(),
              "Changing Model Sharing took too long. Check your Wi-Fi connection and try again.");
    // While it still runs, a disable and then an enable are asked for: the
    // disable has not begun when the enable comes, so only the enable runs.
    auto disable = std::async(std::launch::async, [&] {
        return run_switch_within(2s, switches, link.switch_to(false, 0ms, "disable"), current);
    });
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (switches->asked() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(switches->asked(), 2u);
    auto enable = run_switch_within(2s, switches, link.switch_to(true, 0ms, "enable"), current);
    ASSERT_TRUE(enable);
    EXPECT_TRUE(enable->enabled);
    auto skipped = disable.get();
    ASSERT_TRUE(skipped);
    // The skipped disable answers where the newest switch left the link.
    EXPECT_TRUE(skipped->enabled);
    EXPECT_TRUE(link.on);
    std::lock_guard lock(link.mutex);
    EXPECT_EQ(link.ran, (std::vector<std::string>{"slow enable", "enable"}));
}

TEST(LinkSwitch, AnOlderSwitchFinishingLateCannotUndoANewerOne) {
    FakeLink link;
    auto switches = std::make_shared<Switches>();
    auto current = [&] { return link.current(); };
    // The enable gives up at its limit and goes on; the disable after it
    // waits its turn, so the enable's late end never leaves the link on.
    auto late = run_switch_within(50ms, switches, link.switch_to(true, 300ms, "enable"), current);
    ASSERT_FALSE(late);
    auto off = run_switch_within(2s, switches, link.switch_to(false, 0ms, "disable"), current);
    ASSERT_TRUE(off);
    EXPECT_FALSE(off->enabled);
    EXPECT_FALSE(link.on);
}

}  // namespace
}  // namespace tolvar::testing

namespace tolvar::testing {
namespace {

// Nudges closer than 500 ms apart fold into one reconnect once the spacing
// has passed; none is lost.
TEST(LinkReconnect, NudgesAreSpacedAtLeastFiveHundredMillisecondsApart) {
    auto link = link::service::LinkService::create(link::service::LinkConfig{}, device_link::DeviceStore(std::make_shared<db::ChatDb>()),
                                                   nullptr, nullptr);
    auto watch = chat_app::LinkReconnect::start(link, false);
    ASSERT_TRUE(watch);
    auto wait_for = [&](std::size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        while (watch->reconnects() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        return watch->reconnects();
    };
    const auto start = std::chrono::steady_clock::now();
    watch->nudge();
    EXPECT_EQ(wait_for(1), 1u);
    for (int i = 0; i < 5; ++i) watch->nudge();
    EXPECT_EQ(wait_for(2), 2u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, chat_app::reconnect_spacing);
    // Nothing more was asked for, so nothing more runs.
    std::this_thread::sleep_for(chat_app::reconnect_spacing + 100ms);
    EXPECT_EQ(watch->reconnects(), 2u);
}

}  // namespace
}  // namespace tolvar::testing
