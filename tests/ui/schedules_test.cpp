// The Schedules screen in the real app under Xvfb, over WebDriver: the
// seeded Morning brief, a schedule added through the form for the coming
// minute, one scan of the page's runner after that minute ("Nothing was
// due."), in English and in Arabic. Each state leaves a screenshot under
// build/test-artifacts/ui/.
#include <gtest/gtest.h>

#include "support/prerequisite.h"
#include "support/temp_dir.h"
#include "support/walk_steps.h"
#include "support/webdriver.h"

namespace tolvar::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class SchedulesScreen : public ::testing::Test {
protected:
    void SetUp() override {
        TOLVAR_NEEDS(std::getenv("DISPLAY"), "needs a display (run under xvfb-run)");
        TOLVAR_NEEDS(std::getenv("DBUS_SESSION_BUS_ADDRESS"), "needs a session bus");
    }
    static void shot(WebDriverSession& s, const std::string& name) {
        s.execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
        EXPECT_TRUE(s.screenshot(artifact_folder("ui") / (name + ".png"))) << name;
    }
    static std::string text(WebDriverSession& s, const std::string& script) {
        auto v = s.execute(script);
        return v && v->is_string() ? v->get<std::string>() : std::string();
    }

    TempDir home;
};

TEST_F(SchedulesScreen, AScheduleForTheComingMinuteRunsOnceWithNothingDue) {
    auto session = std::make_unique<WebDriverSession>(options_with_data_home(home.path()));
    ASSERT_TRUE(session->ok()) << session->error();
    auto& s = *session;
    s.command("POST", "/window/rect", {{"width", 1280}, {"height", 900}});
    ASSERT_TRUE(bridge_ready(s));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=screen-chat]')", 30s));
    ASSERT_TRUE(go(s, "#/schedules"));
    // The screen seeds the Morning brief, off, once.
    ASSERT_TRUE(s.wait_for("return document.querySelectorAll('[data-testid=schedule-row]').length === 1 &&"
                           " !!document.querySelector('[data-testid=schedule-no-runs]')", 30s));
    EXPECT_EQ(text(s, "return document.querySelector('[data-testid=schedule-row]').textContent;"), "Morning brief07:00 · Morning brief");
    EXPECT_EQ(text(s, "return document.querySelector('[data-testid=schedule-switch]').getAttribute('aria-checked');"), "false");

    // Saving needs a name; then a schedule for the coming minute, every day.
    ASSERT_TRUE(click(s, "[data-testid=schedules-add]"));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=schedule-form]')", 10s));
    EXPECT_TRUE(s.wait_for("return document.querySelector('[data-testid=schedule-save]').matches(':disabled, [aria-disabled=true]')", 5s));
    auto minute = s.execute(
        // Late in a minute the one after next: the page's own runner, on
        // real time, must not reach the occurrence before the test's scan.
        "const d = new Date(); const late = d.getSeconds() >= 40; d.setSeconds(0, 0); d.setMinutes(d.getMinutes() + (late ? 2 : 1));"
        "const set = (id, v) => { const e = document.querySelector(`[data-testid=${id}]`); e.value = v;"
        " e.dispatchEvent(new Event('input', {bubbles: true})); };"
        "const time = `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;"
        "set('schedule-name', 'Check what is due'); set('schedule-time', time);"
        "return {at: d.getTime(), time};");
    ASSERT_TRUE(minute && minute->is_object()) << (minute ? minute->dump() : "no answer");
    const double at = (*minute)["at"].get<double>();
    const std::string time = (*minute)["time"];
    ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=schedule-save]').matches(':disabled, [aria-disabled=true]')", 5s));
    ASSERT_TRUE(click(s, "[data-testid=schedule-save]"));
    ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=schedule-form]') &&"
                           " document.querySelectorAll('[data-testid=schedule-row]').length === 2", 30s));
    auto listed = call_bridge(s, "schedule_list");
    ASSERT_TRUE(listed.contains("ok") && listed["ok"].size() == 2) << listed;
    EXPECT_EQ(listed["ok"][1]["expression"], std::to_string(std::stoi(time.substr(3))) + " " +
                                                 std::to_string(std::stoi(time.substr(0, 2))) + " * * *");
    EXPECT_EQ(listed["ok"][1]["enabled"], true);
    EXPECT_EQ(text(s, "return document.querySelectorAll('[data-testid=schedule-row]')[1].textContent;"),
              "Check what is due" + time + " · What is due");
    shot(s, "schedules-due-in-a-minute");

    // One scan half a minute after the occurrence; a second one finds it claimed.
    auto ran = s.execute_async("window.__tolvarTest.scheduleScanAt(arguments[0]).then(arguments[1]);", {at + 30000});
    ASSERT_TRUE(ran && ran->is_number()) << (ran ? ran->dump() : "no answer");
    EXPECT_EQ(ran->get<int>(), 1);
    auto again = s.execute_async("window.__tolvarTest.scheduleScanAt(arguments[0]).then(arguments[1]);", {at + 40000});
    EXPECT_TRUE(again && again->is_number() && again->get<int>() == 0) << (again ? again->dump() : "no answer");
    ASSERT_TRUE(s.wait_for("return document.querySelectorAll('[data-testid=schedule-run]').length === 1", 30s));
    // The run started just now, by the page's clock.
    EXPECT_EQ(text(s, "return document.querySelector('[data-testid=schedule-run] summary').textContent"
                      ".replace(/^Today, \\d{2}:\\d{2}, /, 'Today, HH:MM, ');"),
              "Today, HH:MM, Check what is due: Nothing was due.");
    auto runs = call_bridge(s, "schedule_runs");
    ASSERT_TRUE(runs.contains("ok") && runs["ok"].size() == 1) << runs;
    EXPECT_EQ(runs["ok"][0]["outcome"], "nothing_due");
    EXPECT_EQ(runs["ok"][0]["lines"], json::array());
    EXPECT_EQ(runs["ok"][0]["caughtUp"], false);
    EXPECT_EQ(runs["ok"][0]["occurrenceAt"].get<std::string>().substr(11), time + ":00");
    ASSERT_TRUE(click(s, "[data-testid=schedule-run] summary"));
    shot(s, "schedules-ran-nothing-due");

    ASSERT_TRUE(language(s, "ar"));
    EXPECT_EQ(text(s, "return document.documentElement.dir;"), "rtl");
    ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=view-schedules] h1')?.textContent === 'الجداول'", 10s));
    EXPECT_NE(text(s, "return document.querySelector('[data-testid=schedule-run] summary').textContent;").find("لم يكن هناك شيء مستحق."),
              std::string::npos);
    shot(s, "schedules-ran-nothing-due-ar");
    ASSERT_TRUE(language(s, "en"));
}

// A schedule's name typed through the X server 15 ms a key and Save pressed
// with the pointer at once, while each key takes the page 25 ms: what is
// saved is the whole name.
TEST_F(SchedulesScreen, ANameTypedTheMomentSaveIsPressedIsSavedWhole) {
    WebDriverSession s(options_with_data_home(home.path()));
    ASSERT_TRUE(s.ok()) << s.error();
    s.command("POST", "/window/rect", {{"width", 1280}, {"height", 900}});
    ASSERT_TRUE(bridge_ready(s));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=screen-chat]')", 30s));
    ASSERT_TRUE(go(s, "#/schedules"));
    ASSERT_TRUE(s.wait_for("return document.querySelectorAll('[data-testid=schedule-row]').length === 1", 30s));
    ASSERT_TRUE(click(s, "[data-testid=schedules-add]"));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=schedule-name]')", 10s));
    // Save is drawn dimmed while the name is empty, yet takes a press: one
    // that comes before the name's first key is in acts on the whole name.
    s.execute("document.addEventListener('keydown', () => { const t = performance.now(); while (performance.now() - t < 25); }, true);"
              " document.querySelector('[data-testid=schedule-name]').focus(); return true;");
    ASSERT_TRUE(s.wait_for("const b = document.querySelector('[data-testid=schedule-save]');"
                           " return !b.disabled && b.getAttribute('aria-disabled') === 'true'", 5s));
    const std::string name = "Look over the week ahead and what is due";
    const json save_at = middle_of(s, "[data-testid=schedule-save]");
    ASSERT_TRUE(save_at.is_array());
    ASSERT_TRUE(x_type_app(s, name));
    ASSERT_TRUE(press_at(s, save_at));
    ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=schedule-form]') &&"
                           " document.querySelectorAll('[data-testid=schedule-row]').length === 2", 30s))
        << text(s, "return document.body.innerText;");
    auto listed = call_bridge(s, "schedule_list");
    ASSERT_TRUE(listed.contains("ok") && listed["ok"].size() == 2) << listed;
    EXPECT_EQ(listed["ok"][1]["name"], name);
}

}  // namespace
}  // namespace tolvar::testing
