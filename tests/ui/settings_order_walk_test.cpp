// The settings record's calls from the page in the real app, over WebDriver:
// a read sent while a write is still being made answers after it, with the
// write in it, as the page sent them. With the write held by a test gate,
// the read would otherwise answer the record from before the write, and
// the page would keep that older record as the newest.
#include <gtest/gtest.h>

#include "app_process.h"
#include "support/prerequisite.h"
#include "support/temp_dir.h"
#include "support/walk_steps.h"
#include "support/webdriver.h"

namespace tolvar::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(SettingsOrder, AReadSentAfterAWriteAnswersAfterItWithTheWrite) {
    TOLVAR_NEEDS(std::getenv("DISPLAY"), "needs a display (run under xvfb-run)");
    TOLVAR_NEEDS(std::getenv("DBUS_SESSION_BUS_ADDRESS"), "needs a session bus");
    TempDir home;
    TempDir gate;
    auto o = options_with_data_home(home.path());
    o.env["TOLVAR_GATE_AT"] = "settings::set::before_apply";
    o.env["TOLVAR_GATE_DIR"] = gate.path().string();
    o.env["TOLVAR_GATE_TIMEOUT_MS"] = "60000";
    // Open while the page starts: its own writes pass.
    open_gate(gate.path());
    WebDriverSession s(o);
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_TRUE(bridge_ready(s));
    ASSERT_TRUE(started_up(s));
    ASSERT_TRUE(s.wait_for("return window.__tolvarTest?.settingsReady?.() === true", 30s));
    fs::remove_all(gate.path());
    fs::create_directories(gate.path());

    ASSERT_TRUE(script_truth(s, "window.__order = []; const post = (cmd, args) => window.webkit.messageHandlers.tolvar.postMessage({cmd, args})"
                                ".then((r) => window.__order.push([cmd, JSON.parse(r)?.ok?.theme ?? r]), (e) => window.__order.push([cmd, String(e)]));"
                                " post('settings_set', {patch: {theme: 'dark'}}); window.__post = post; return true;"));
    ASSERT_TRUE(gate_entered(gate.path(), 30s)) << "the write never reached its gate";
    ASSERT_TRUE(script_truth(s, "window.__post('settings_get', {}); return true;"));
    open_gate(gate.path());
    ASSERT_TRUE(s.wait_for("return window.__order.length === 2", 30s)) << script_text(s, "return JSON.stringify(window.__order)");
    EXPECT_EQ(script_text(s, "return JSON.stringify(window.__order)"), R"([["settings_set","dark"],["settings_get","dark"]])");
}

}  // namespace
}  // namespace tolvar::testing
