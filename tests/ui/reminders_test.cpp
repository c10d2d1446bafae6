// The Reminders tab in the real app under Xvfb, over WebDriver: the empty
// tab, the form with chosen days, the four due buckets, the next date of a
// repeating one, the undo of a one-off, a refused snooze; and the due
// notices, seen by a stand-in for the desktop's notification service. Each
// state leaves a screenshot under build/test-artifacts/ui/.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "support/notice_daemon.h"
#include "support/prerequisite.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"
#include "support/walk_steps.h"
#include "support/webdriver.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A date field is chosen part by part, as a person picks day, month and year.
constexpr const char* kPickDate =
    "const pickDate = (field, iso) => { const [y, m, d] = iso.split('-').map(Number);"
    " for (const [part, n] of [['year', y], ['month', m], ['day', d]]) {"
    " const p = field.querySelector(`select[data-part=${part}]`); p.value = String(n);"
    " p.dispatchEvent(new Event('change', {bubbles: true})); } };";
using nlohmann::json;

class Reminders : public ::testing::Test {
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
    // The page's local date moved by days, "YYYY-MM-DD".
    static std::string date_in(WebDriverSession& s, int days) {
        auto v = s.execute("const d = new Date(); d.setDate(d.getDate() + arguments[0]);"
                           "return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;",
                           {days});
        return v && v->is_string() ? v->get<std::string>() : std::string();
    }
    static std::string record(WebDriverSession& s, const std::string& what, const std::string& due, const json& extra = json::object()) {
        json args{{"what", what}, {"toWhom", "Ann"}, {"dueDate", due}, {"linkedVersionIds", json::array()}, {"requestId", "req-" + what}};
        args.update(extra);
        auto made = call_bridge(s, "ledger_record", args);
        EXPECT_TRUE(made.contains("ok")) << made;
        return made.contains("ok") ? made["ok"].get<std::string>() : "";
    }
    static bool reload_tab(WebDriverSession& s) {
        // The mark goes with the old page, so the wait sees only the new one.
        s.execute("window.__beforeReload = true; location.hash = '#/memory'; location.reload(); return true;");
        if (!s.wait_for("return " + page_let_in("__beforeReload") + " && !!document.querySelector('[data-testid=memory-tab-commitments]')", 30s)) return false;
        click(s, "[data-testid=memory-tab-commitments]");
        return s.wait_for("return !!document.querySelector('[data-testid=commitments-tab]') && !document.querySelector('.skeleton-row')", 30s);
    }
    static json due_list(WebDriverSession& s, const std::string& date) {
        auto list = call_bridge(s, "ledger_due_list", {{"asOfDate", date}});
        return list.contains("ok") ? list["ok"] : json::array();
    }

    TempDir home;
    TempDir work;
};

TEST_F(Reminders, TheTabInItsStatesAndOneNoticeOnTheDay) {
    NoticeDaemon daemon(work.path() / "notices.log");
    auto o = options_with_data_home(home.path());
    auto session = std::make_unique<WebDriverSession>(o);
    ASSERT_TRUE(session->ok()) << session->error();
    auto& s = *session;
    s.command("POST", "/window/rect", {{"width", 1280}, {"height", 900}});
    ASSERT_TRUE(bridge_ready(s));
    // The shell draws its first screen once start-up has opened the store.
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=screen-chat]')", 30s));
    ASSERT_TRUE(call_bridge(s, "settings_set", {{"patch", {{"onboardingDone", true}}}}).contains("ok"));
    // Reminders due turned on, as Permissions would.
    s.execute("localStorage.setItem('tolvar.notif.reminders', 'true'); return true;");
    ASSERT_TRUE(reload_tab(s));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=reminders-empty]')", 10s));
    shot(s, "reminders-empty");

    // The form: Fri, Mon, Fri chosen is days 1 and 5.
    ASSERT_TRUE(click(s, "[data-testid=reminders-empty] button"));
    ASSERT_TRUE(s.wait_for("return document.activeElement?.dataset?.testid === 'form-what'", 5s));
    const std::string due = date_in(s, 2);
    ASSERT_TRUE(s.execute(
        std::string(kPickDate) +
        "const set = (id, v) => { const e = document.querySelector(`[data-testid=${id}]`);"
        " if (e.matches('.date-field')) return pickDate(e, v);"
        " e.value = v; e.dispatchEvent(new Event(e.tagName === 'SELECT' ? 'change' : 'input', {bubbles: true})); };"
        "set('form-what', 'Water the plants'); set('form-who', 'Ann'); set('form-due', arguments[0]); set('form-repeat', 'weekdays');"
        "return true;", {due}));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=day-5]')", 5s));
    for (const char* d : {"day-5", "day-1", "day-5", "day-5"}) ASSERT_TRUE(click(s, std::string("[data-testid=") + d + "]"));
    shot(s, "reminders-form-weekdays");
    ASSERT_TRUE(click(s, "[data-testid=form-save]"));
    ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=reminder-form]') &&"
                           " document.querySelectorAll('.commitment-card').length === 1", 10s));
    auto list = due_list(s, due);
    ASSERT_EQ(list.size(), 1u) << list;
    EXPECT_EQ(list[0]["commitment"]["repeat"], "weekdays:1,5");
    // Nothing was due today yet: no notice.
    EXPECT_EQ(daemon.notifies(), 0u) << daemon.log();

    // A sentence typed in the quick field opens the form with who and when read from it.
    ASSERT_TRUE(s.execute("const f = document.querySelector('[data-testid=quick-add]'); f.value = 'Send Priya the budget draft by Friday';"
                          " f.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true})); return true;"));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=reminder-form]')", 5s));
    EXPECT_EQ(s.execute("return [document.querySelector('[data-testid=form-what]').value, document.querySelector('[data-testid=form-who]').value].join('|');"),
              json("Send Priya the budget draft|Priya"));
    EXPECT_EQ(s.execute("const v = document.querySelector('[data-testid=form-due]').dataset.value; const d = new Date(v + 'T12:00');"
                        " return d.getDay() === 5 && d >= new Date(new Date().toDateString()) && (d - new Date()) < 8 * 86400000;"),
              json(true))
        << s.execute("return document.querySelector('[data-testid=form-due]').dataset.value;").value_or(json());
    shot(s, "reminders-form-read");
    ASSERT_TRUE(click(s, "[data-testid=form-cancel]"));
    ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=reminder-form]')", 5s));

    // Four buckets: yesterday, today, in seven days and in eight.
    record(s, "Return the book", date_in(s, -1));
    const std::string today_id = record(s, "Call Ann back", date_in(s, 0));
    record(s, "Send the photos", date_in(s, 7));
    record(s, "Book the hall", date_in(s, 8));
    ASSERT_TRUE(reload_tab(s));
    for (const char* b : {"overdue", "due_today", "next_7_days", "later"})
        EXPECT_TRUE(s.wait_for(std::string("return !!document.querySelector('[data-testid=bucket-") + b + "]')", 5s)) << b;
    EXPECT_EQ(text(s, "return document.querySelector('[data-testid=bucket-due_today] .commitment-what').textContent;"), "Call Ann back");
    EXPECT_EQ(text(s, "return document.querySelector('[data-testid=bucket-later] .commitment-what').textContent;"), "Book the hall");
    shot(s, "reminders-buckets");

    // The reload's scan told the one due today, once.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (daemon.notifies() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(daemon.notifies(), 1u) << daemon.log();
    EXPECT_NE(daemon.log().find("A commitment is due today"), std::string::npos) << daemon.log();
    EXPECT_NE(daemon.log().find("Call Ann back · To Ann"), std::string::npos) << daemon.log();
    ASSERT_TRUE(reload_tab(s));
    auto again = call_bridge(s, "ledger_due_notices", {{"asOfDate", date_in(s, 0)}});
    EXPECT_EQ(again, (json{{"ok", json::array()}}));
    EXPECT_EQ(daemon.notifies(), 1u) << daemon.log();

    // A repeating one done: the next date is told.
    const std::string weekly = record(s, "Water the garden", date_in(s, 0), {{"repeat", "weekly"}});
    ASSERT_TRUE(reload_tab(s));
    ASSERT_TRUE(click(s, "[data-testid=commitment-" + weekly + "] [data-testid=mark-done]"));
    ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=next-due]').textContent.startsWith('Done. The next one is due ')", 10s));
    shot(s, "reminders-next-date");

    // A one-off owed to the person, done and undone: a new row with its direction.
    ASSERT_TRUE(call_bridge(s, "ledger_set_direction", {{"commitmentId", today_id}, {"direction", "owed_to_me"}}).contains("ok"));
    ASSERT_TRUE(reload_tab(s));
    ASSERT_TRUE(click(s, "[data-testid=commitment-" + today_id + "] [data-testid=mark-done]"));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=undo-done]')", 10s));
    ASSERT_TRUE(click(s, "[data-testid=undo-done]"));
    ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=undo-done]')", 10s));
    list = due_list(s, date_in(s, 0));
    int again_rows = 0;
    for (const auto& e : list)
        if (e["commitment"]["what"] == "Call Ann back") {
            ++again_rows;
            EXPECT_NE(e["commitment"]["commitment_id"], today_id);
            EXPECT_EQ(e["commitment"]["direction"], "owed_to_me");
        }
    EXPECT_EQ(again_rows, 1);
    shot(s, "reminders-undone");

    // A snooze to yesterday is refused on its card and changes nothing.
    const std::string book = list[0]["commitment"]["commitment_id"];
    const std::string book_due = list[0]["commitment"]["due_date"];
    ASSERT_TRUE(click(s, "[data-testid=commitment-" + book + "] [data-testid=snooze]"));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=snooze-date]')", 5s));
    ASSERT_TRUE(s.execute(std::string(kPickDate) + "pickDate(document.querySelector('[data-testid=snooze-date]'), arguments[0]); return true;",
                          {date_in(s, -1)}));
    ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=snooze-move]').disabled", 5s));
    ASSERT_TRUE(click(s, "[data-testid=snooze-move]"));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=card-error]')", 5s));
    EXPECT_NE(text(s, "return document.querySelector('[data-testid=card-error]').textContent;").find("It is before today."), std::string::npos);
    EXPECT_EQ(due_list(s, date_in(s, 0))[0]["commitment"]["due_date"], book_due);
    shot(s, "reminders-snooze-refused");

    // A card relying on a memory corrected since is flagged.
    const std::string data = (home.path() / "tolvar").string();
    auto remembered = run_tool("memory remember " + shell_quote(data) + " " + shell_quote("Ann's party is on Friday") +
                               " --kind assertion --request m1");
    ASSERT_TRUE(remembered.json.contains("memoryId")) << remembered.text;
    const std::string memory = remembered.json["memoryId"];
    auto version = run_tool("sql " + shell_quote(data) + " " + shell_quote("SELECT current_version_id FROM memory"));
    ASSERT_TRUE(version.json.is_array() && !version.json.empty()) << version.text;
    const std::string party = record(s, "Bake the cake", date_in(s, 3), {{"linkedVersionIds", {version.json[0][0]}}});
    auto corrected = run_tool("memory correct " + shell_quote(data) + " " + shell_quote(memory) + " " +
                              shell_quote("Ann's party is on Saturday") + " --kind assertion --request m2");
    ASSERT_TRUE(corrected.json.contains("versionId")) << corrected.text;
    ASSERT_TRUE(reload_tab(s));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=commitment-" + party + "] [data-testid=flag-line]')", 5s));
    EXPECT_EQ(text(s, "return document.querySelector('[data-testid=commitment-" + party + "] [data-testid=flag-line]').textContent;"),
              "Check this one: it relies on a superseded memory.");
    ASSERT_TRUE(s.execute("document.querySelector('[data-testid=commitment-" + party + "]').scrollIntoView({block: 'center'}); return true;"));
    shot(s, "reminders-flagged");

    // The same tab in Arabic.
    ASSERT_TRUE(s.execute_async("window.__tolvarTest.updateSettings({language: 'ar'}).then(() => arguments[0](true));"));
    ASSERT_TRUE(reload_tab(s));
    ASSERT_TRUE(s.wait_for("return document.documentElement.dir === 'rtl' &&"
                           " document.querySelector('[data-testid=commitments-tab] h1').textContent === 'التذكيرات'", 10s));
    shot(s, "reminders-buckets-ar");
    // A date is picked in the page's language: the month by its Arabic name
    // and the digits the rest of the page writes, where the web view's own
    // field wrote 12/29/2026.
    ASSERT_TRUE(click(s, "[data-testid^=commitment-] [data-testid=snooze]"));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=snooze-date]')", 5s));
    const std::string later = date_in(s, 40);
    ASSERT_TRUE(s.execute(std::string(kPickDate) + "pickDate(document.querySelector('[data-testid=snooze-date]'), arguments[0]); return true;",
                          {later}));
    ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=snooze-date]').dataset.value === '" + later + "'", 5s))
        << later;
    EXPECT_EQ(text(s, "const f = document.querySelector('[data-testid=snooze-date]'); const [y, m, d] = '" + later + "'.split('-').map(Number);"
                      " const shown = (part) => f.querySelector(`select[data-part=${part}]`).selectedOptions[0].textContent;"
                      " const want = new Date(y, m - 1, d);"
                      " return [shown('month') === want.toLocaleDateString('ar', {month: 'long'}),"
                      " shown('day') === String(want.getDate()),"
                      " !document.querySelector('input[type=date]')].join();"),
              "true,true,true");
    shot(s, "reminders-snooze-date-ar");

    // Text that needs escaping crosses the bridge as the list's tree form prints it
    // (a control character is refused before it is stored, as in any shown text).
    const std::string hostile = "Say \"hi\"\\ caf\u00e9 </script>";
    record(s, hostile, date_in(s, 4));
    const auto bridged = due_list(s, date_in(s, 0));
    auto tree = run_tool("ledger due " + shell_quote(data) + " " + date_in(s, 0));
    EXPECT_EQ(bridged, tree.json) << tree.text;
    EXPECT_EQ(std::count_if(bridged.begin(), bridged.end(), [&](const json& e) { return e["commitment"]["what"] == hostile; }), 1)
        << bridged;
}

}  // namespace
}  // namespace tolvar::testing
