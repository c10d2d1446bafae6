// The Today screen in the real app under Xvfb, over WebDriver, in one walk
// by keys alone: a first run's getting-started card, "Hide" and the empty
// day, the same two in Arabic, then a due item, the quick add with the who
// field cleared, two items marked done with focus following them, and a
// change opening its memory. Each state leaves a screenshot under
// build/test-artifacts/ui/.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/prerequisite.h"
#include "support/temp_dir.h"
#include "support/walk_steps.h"
#include "support/webdriver.h"

namespace tolvar::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The WebDriver standard gives keys that print nothing their own code points in the private use
// area; sent as a key value, each one presses that key instead of typing a character.
const std::string kTab = "\uE004";
const std::string kEnter = "\uE007";
const std::string kBackspace = "\uE003";
const std::string kControl = "\uE009";

// The helpers are static and take the session as an argument, because each test creates its own
// session in its body. The fixture itself holds just the data home.
class TodayScreen : public ::testing::Test {
protected:
    void SetUp() override {
        TOLVAR_NEEDS(std::getenv("DISPLAY"), "needs a display (run under xvfb-run)");
        TOLVAR_NEEDS(std::getenv("DBUS_SESSION_BUS_ADDRESS"), "needs a session bus");
    }

    // A frame callback runs before that frame is painted, so the second callback is the first
    // point at which the pending change has been drawn. Without the wait the picture could show
    // the state before the last key. A failed picture is recorded but does not end the walk.
    static void shot(WebDriverSession& s, const std::string& name) {
        s.execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
        EXPECT_TRUE(s.screenshot(artifact_folder("ui") / (name + ".png"))) << name;
    }
    // Anything but a boolean true counts as false, including no result at all. That is why scripts
    // that just act on the page end in "return true;": the caller can then assert that they ran to
    // the end.
    static bool truth(WebDriverSession& s, const std::string& script) {
        auto v = s.execute(script);
        return v && v->is_boolean() && v->get<bool>();
    }
    // No result and a non-string result both come back as "", so a script has to return a string
    // itself; a bare number such as a length would be lost.
    static std::string text(WebDriverSession& s, const std::string& script) {
        auto v = s.execute(script);
        return v && v->is_string() ? v->get<std::string>() : std::string();
    }
    // Sends the presses to whatever has the focus, as one sequence. The held key goes down first
    // and up last: {"a"} with kControl gives Control down, a down, a up, Control up.
    static void keys(WebDriverSession& s, const std::vector<std::string>& presses, const std::string& held = "") {
        // Starts as an explicit array so that it is sent as [] and not null when there is nothing
        // to press.
        json list = json::array();
        if (!held.empty()) list.push_back({{"type", "keyDown"}, {"value", held}});
        for (const auto& k : presses) {
            list.push_back({{"type", "keyDown"}, {"value", k}});
            list.push_back({{"type", "keyUp"}, {"value", k}});
        }
        if (!held.empty()) list.push_back({{"type", "keyUp"}, {"value", held}});
        // json::array is spelled out for the outer list because the standard wants a list of input
        // devices, here a single keyboard; the braces inside it become that device's object.
        s.command("POST", "/actions", {{"actions", json::array({{{"type", "key"}, {"id", "kb"}, {"actions", list}}})}});
    }
    // One press per byte, so the text must be ASCII: a character of several UTF-8 bytes would be
    // cut into pieces that are not valid text on their own.
    static void type(WebDriverSession& s, const std::string& ascii) {
        std::vector<std::string> presses;
        for (char c : ascii) presses.emplace_back(1, c);
        keys(s, presses);
    }
    // Tab until the focused element matches; false when it never does.
    static bool tab_to(WebDriverSession& s, const std::string& selector, int limit = 80) {
        // The selector lands inside a single-quoted script string, so it must not contain a single
        // quote; the callers write attribute values without quotes. The "!!" turns a missing
        // active element into false, which truth() needs.
        const std::string here = "return !!document.activeElement?.matches('" + selector + "')";
        // Looks before it presses, so an element that already has the focus costs no Tab.
        for (int i = 0; i < limit; ++i) {
            if (truth(s, here)) return true;
            keys(s, {kTab});
        }
        // Checks the result of the last Tab, which the loop has not looked at: a limit of 80 means
        // up to 80 Tabs and 81 checks.
        return truth(s, here);
    }
    // Where the focus is and what holds the page, for a key step that failed.
    static std::string focus_state(WebDriverSession& s) {
        return text(s, "const a = document.activeElement;"
                       " return JSON.stringify({focus: [a?.tagName, a?.id, a?.dataset?.testid], page: document.hasFocus(),"
                       " phase: document.querySelector('[data-testid=today-view]')?.dataset.phase,"
                       " startOpen: document.querySelector('[data-testid=today-start]')?.open ?? null,"
                       " inert: [...document.querySelectorAll('[inert]')].map((e) => e.tagName),"
                       " dialogs: [...document.querySelectorAll('[role=dialog], [role=alertdialog]')].map((e) => e.dataset.testid ?? e.id)});");
    }
    // Waits instead of reading once, because the focus may move some time after the key that
    // caused it.
    static bool focused_id(WebDriverSession& s, const std::string& id) {
        return s.wait_for("return document.activeElement?.id === '" + id + "'", 30s);
    }
    // Leaves the screen and comes back, so it reads everything again.
    static bool remount(WebDriverSession& s, const std::string& phase) {
        // The old view must be gone before the way back starts. Otherwise the phase check at the
        // end could be met by the view that was already there, with its old data.
        if (!truth(s, "location.hash = '#/chat'; return true;")) return false;
        if (!s.wait_for("return !document.querySelector('[data-testid=today-view]')", 30s)) return false;
        if (!truth(s, "location.hash = '#/today'; return true;")) return false;
        return s.wait_for("return document.querySelector('[data-testid=today-view]')?.dataset.phase === '" + phase + "'", 30s);
    }
    // The page's own local date, so the test and the screen agree on what "today" is. getMonth
    // counts from 0 and both parts are padded: 5 January 2026 gives "2026-01-05", the form the
    // bridge calls use.
    static std::string page_date(WebDriverSession& s) {
        return text(s, "const d = new Date();"
                       "return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;");
    }
    // GoogleTest builds a new fixture for each test, so the two tests share no data. The session
    // is a local of the test body and is destroyed before this directory is.
    TempDir home;
};

TEST_F(TodayScreen, GettingStartedTheEmptyDayAndTheDueListByKeys) {
    auto session = std::make_unique<WebDriverSession>(options_with_data_home(home.path()));
    ASSERT_TRUE(session->ok()) << session->error();
    auto& s = *session;
    s.command("POST", "/window/rect", {{"width", 1280}, {"height", 900}});
    ASSERT_TRUE(bridge_ready(s));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=screen-chat]')", 30s));
    // Written before the reload below, so the new page reads onboarding as already done when it
    // starts.
    ASSERT_TRUE(call_bridge(s, "settings_set", {{"patch", {{"onboardingDone", true}}}}).contains("ok"));
    // The mark goes with the old page, so the wait sees only the new one.
    s.execute("window.__beforeReload = true; location.hash = '#/today'; location.reload(); return true;");

    // A first run: nothing due, no history, the card open with nothing done.
    // The keys start once the terms gate, drawn over a new page until its
    // read answers and holding the window inert, has let the page in.
    ASSERT_TRUE(s.wait_for("return " + page_let_in("__beforeReload") + " &&"
                           " document.querySelector('[data-testid=today-view]')?.dataset.phase === 'start'", 30s));
    EXPECT_TRUE(truth(s, "return document.querySelector('[data-testid=today-start]').open"));
    EXPECT_EQ(text(s, "return document.querySelector('[data-testid=today-start-summary] .muted').textContent"), "0 of 4 done");
    // Dataset values are strings, so join() yields one string that checks the number of steps,
    // their order and their state together.
    EXPECT_EQ(text(s, "return [...document.querySelectorAll('[data-testid^=today-step-]')].map((e) => e.dataset.done).join()"),
              "false,false,false,false");
    ASSERT_TRUE(tab_to(s, "[data-testid=today-start-hide]")) << focus_state(s);
    shot(s, "today-start");
    keys(s, {kEnter});
    // Hiding the card removes the button that had the focus, so the focus has to land somewhere
    // useful: on the message that takes the card's place.
    ASSERT_TRUE(focused_id(s, "today-empty"));
    EXPECT_EQ(text(s, "return document.getElementById('today-empty').textContent"), "Nothing needs you today.");
    // The choice is kept in the page's local storage, which is why the remounts below come back to
    // the empty day until this entry is removed.
    EXPECT_EQ(text(s, "return localStorage.getItem('tolvar.today.startHidden')"), "1");
    shot(s, "today-empty");

    // The same two in Arabic, right to left.
    ASSERT_TRUE(language(s, "ar"));
    ASSERT_TRUE(remount(s, "empty"));
    // Direction and text are awaited together, so a page that has turned right to left but still
    // shows the English words does not pass.
    ASSERT_TRUE(s.wait_for("return document.documentElement.dir === 'rtl' &&"
                           " document.getElementById('today-empty')?.textContent === 'لا شيء يحتاجك اليوم.'", 30s));
    // No key was pressed since the remount, so this checks that arriving on the empty day puts the
    // focus on its message too.
    ASSERT_TRUE(focused_id(s, "today-empty"));
    shot(s, "today-empty-ar");
    // Forgets the "Hide" so that the card returns. With the entry still set, the remount would
    // settle on "empty" and the wait for "start" would run out.
    ASSERT_TRUE(truth(s, "localStorage.removeItem('tolvar.today.startHidden'); return true;"));
    ASSERT_TRUE(remount(s, "start"));
    ASSERT_TRUE(tab_to(s, "[data-testid=today-start-hide]")) << focus_state(s);
    shot(s, "today-start-ar");
    keys(s, {kEnter});
    ASSERT_TRUE(focused_id(s, "today-empty"));
    // Back to English before the next part, which compares English wording such as "To Ann".
    ASSERT_TRUE(language(s, "en"));

    // One due today and one memory added since yesterday.
    const std::string today = page_date(s);
    auto made = call_bridge(s, "ledger_record", {{"what", "Call Ann back"}, {"toWhom", "Ann"}, {"dueDate", today},
                                                 {"linkedVersionIds", json::array()}, {"requestId", "seed-1"}});
    ASSERT_TRUE(made.contains("ok")) << made;
    // The id that comes back is part of the row's test id, so the checks below find exactly this
    // item.
    const std::string first = made["ok"];
    // This memory fills the changes list, receives the focus once nothing is due, and is the one
    // opened at the end of the walk.
    ASSERT_TRUE(call_bridge(s, "memory_remember", {{"content", "My sister is called Ana"}, {"kind", "assertion"}, {"requestId", "seed-2"}})
                    .contains("ok"));
    ASSERT_TRUE(remount(s, "body"));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=today-due-" + first + "]') &&"
                           " !!document.querySelector('[data-testid=today-changes]')", 30s));
    // The page formats the expected date itself, so both sides use the same locale data and clock.
    // On 5 January the whole line reads "To Ann · Due January 5".
    EXPECT_EQ(text(s, "return document.querySelector('[data-testid=today-due-" + first + "] .today-row-meta').textContent"),
              "To Ann · Due " + text(s, "return new Date().toLocaleDateString('en', {day: 'numeric', month: 'long'})"));
    EXPECT_EQ(text(s, "return document.querySelector('#today-tabs [aria-checked=true]').dataset.value"), "reminders");

    // The quick add by keys, the who field cleared: saved for "Myself" on the page's date.
    ASSERT_TRUE(tab_to(s, "[data-testid=today-add-text]")) << focus_state(s);
    type(s, "Water the plants");
    // Enter does not save yet: it opens a confirm card with the focus in its first field, and the
    // card's defaults are read before anything is changed.
    keys(s, {kEnter});
    ASSERT_TRUE(s.wait_for("return document.activeElement?.dataset?.testid === 'today-confirm-what'", 30s));
    EXPECT_EQ(text(s, "return document.querySelector('[data-testid=today-confirm-who]').value"), "Myself");
    EXPECT_EQ(text(s, "return document.querySelector('[data-testid=today-confirm-due]').dataset.value"), today);
    // Relies on the who field being the next Tab stop after the what field. Select all and
    // Backspace then go to whatever has the focus, and the wait for an empty value proves they
    // reached the right field.
    keys(s, {kTab});
    keys(s, {"a"}, kControl);
    keys(s, {kBackspace});
    ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=today-confirm-who]').value === ''", 30s));
    shot(s, "today-quick-add");
    // Submits from the who field while it is empty. The stored item is checked below to have
    // "Myself" again, so clearing the field must not save an empty name.
    keys(s, {kEnter});
    ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=today-confirm]') &&"
                           " document.querySelectorAll('.today-due-row').length === 2", 30s));
    // Reads the list back over the bridge, so the check covers what was stored and not just what
    // the screen shows.
    auto due = call_bridge(s, "ledger_due_list", {{"asOfDate", today}});
    ASSERT_TRUE(due.contains("ok")) << due;
    // The page created this item, so its id is not known here and the item is found by its text.
    // If no entry matches, the id stays empty and the assertion after the loop stops the test.
    std::string second;
    for (const auto& e : due["ok"])
        if (e["commitment"]["what"] == "Water the plants") {
            second = e["commitment"]["commitment_id"];
            EXPECT_EQ(e["commitment"]["to_whom"], "Myself");
            EXPECT_EQ(e["commitment"]["due_date"], today);
        }
    ASSERT_FALSE(second.empty()) << due;
    shot(s, "today-due");

    // Done by keys: focus goes to the item that followed, then to the changes.
    const std::string order = text(s, "return [...document.querySelectorAll('.today-check')].map((e) => e.id).join()");
    // Works on exactly two ids, which the wait for two rows has ensured: "A,B" gives top "A" and
    // next "B". With a single id there would be no comma and both would be that same id.
    const std::string top = order.substr(0, order.find(','));
    const std::string next = order.substr(order.find(',') + 1);
    // The id goes into a CSS selector as it is, so it must not hold characters that need escaping
    // there.
    ASSERT_TRUE(tab_to(s, "#" + top)) << focus_state(s);
    keys(s, {kEnter});
    ASSERT_TRUE(focused_id(s, next));
    // The list settles with the first item gone before the next key.
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=today-undo]') &&"
                           " document.querySelectorAll('.today-due-row').length === 1", 30s));
    // Asked again after the list has settled, because redrawing the rows could drop the focus that
    // was right a moment earlier, and the next Enter would then go elsewhere.
    ASSERT_TRUE(focused_id(s, next));
    keys(s, {kEnter});
    // No item follows the last one, so the focus moves on to the heading of the changes instead of
    // being lost with the removed row.
    ASSERT_TRUE(focused_id(s, "today-changes-title"))
        << text(s, "const a = document.activeElement; return [a?.tagName, a?.id, a?.dataset?.testid,"
                   " document.querySelectorAll('.today-due-row').length, !!document.querySelector('[data-testid=today-undo]'),"
                   " !!document.getElementById('today-changes-title'), document.querySelector('[data-testid=today-view]')?.dataset.phase].join('|')");
    EXPECT_FALSE(truth(s, "return !!document.querySelector('[data-testid=today-due]')"));
    // Comparing the whole reply shows that the call succeeded and that neither item is still due.
    // The extra parentheses keep the macro from splitting the braces at their commas.
    EXPECT_EQ(call_bridge(s, "ledger_due_list", {{"asOfDate", today}}), (json{{"ok", json::array()}}));
    shot(s, "today-done-focus");

    // The body in Arabic.
    ASSERT_TRUE(language(s, "ar"));
    // Nothing is due any more, yet the phase is "body" and not "empty", because the changes list
    // still has something to show.
    ASSERT_TRUE(remount(s, "body"));
    ASSERT_TRUE(s.wait_for("return document.documentElement.dir === 'rtl' &&"
                           " document.getElementById('today-changes-title')?.textContent === 'ما تغيّر منذ الأمس'", 30s));
    ASSERT_TRUE(tab_to(s, "[data-testid=today-add-text]")) << focus_state(s);
    shot(s, "today-body-ar");

    // A sentence with its day and hour: the card starts from what it says.
    const std::string tomorrow = text(s, "const d = new Date(); d.setDate(d.getDate() + 1);"
                                         " return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;");
    // The sentence is English while the page is Arabic, so reading the day and the hour must not
    // depend on the display language.
    type(s, "remind me tomorrow at 5pm to call mum");
    keys(s, {kEnter});
    ASSERT_TRUE(s.wait_for("return document.activeElement?.dataset?.testid === 'today-confirm-what'", 30s));
    // "remind me" and "to" are dropped, "tomorrow" moves to the date field, and "5pm" stays in the
    // text as "at 17:00".
    EXPECT_EQ(text(s, "return document.querySelector('[data-testid=today-confirm-what]').value"), "call mum at 17:00");
    // The expected day is built with setDate, which rolls over the end of a month: 31 January plus
    // one day is 1 February.
    EXPECT_EQ(text(s, "return document.querySelector('[data-testid=today-confirm-due]').dataset.value"), tomorrow);
    shot(s, "today-confirm-read-ar");
    // Saves the card as it was read from the sentence, with no field edited.
    keys(s, {kEnter});
    ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=today-confirm]')", 30s));
    auto coming = call_bridge(s, "ledger_due_list", {{"asOfDate", tomorrow}});
    ASSERT_TRUE(coming.contains("ok")) << coming;
    bool filed = false;
    // One matching entry is enough; others in the list do not matter. Text and date have to match
    // on the same entry.
    for (const auto& e : coming["ok"])
        filed = filed || (e["commitment"]["what"] == "call mum at 17:00" && e["commitment"]["due_date"] == tomorrow);
    EXPECT_TRUE(filed) << coming;

    // A change opens its memory on the Memory screen.
    ASSERT_TRUE(tab_to(s, "[data-testid^=today-change-]")) << focus_state(s);
    // The hyphen at the end of the prefix matters: it matches the rows of the list but neither
    // "today-changes" nor its title.
    keys(s, {kEnter});
    ASSERT_TRUE(s.wait_for("return location.hash === '#/memory' &&"
                           " document.querySelector('[data-testid=memory-detail-text]')?.textContent === 'My sister is called Ana'", 30s));
}

// With chats and a schedule that ran but no memory and nothing due, Today
// still has its tabs: the Schedules tab lists the seeded Morning brief with
// its line and switch and its run; the chat history page counts and shows
// all and archived chats and searches them; in English and Arabic.
TEST_F(TodayScreen, TheSchedulesTabAndTheChatHistoryPage) {
    auto session = std::make_unique<WebDriverSession>(options_with_data_home(home.path()));
    ASSERT_TRUE(session->ok()) << session->error();
    auto& s = *session;
    s.command("POST", "/window/rect", {{"width", 1120}, {"height", 720}});
    ASSERT_TRUE(bridge_ready(s));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=screen-chat]')", 30s));
    ASSERT_TRUE(call_bridge(s, "settings_set", {{"patch", {{"onboardingDone", true}}}}).contains("ok"));
    // Kept in creation order: ids[0] is "Trip plans" and stays active, ids[1] is "Garden notes"
    // and is archived below. The history checks rely on this.
    std::vector<std::string> ids;
    for (const char* title : {"Trip plans", "Garden notes"}) {
        auto made = call_bridge(s, "chat_thread_create", json::object());
        ASSERT_TRUE(made.contains("ok")) << made;
        ids.push_back(made["ok"]["id"]);
        ASSERT_TRUE(call_bridge(s, "chat_thread_update", {{"id", ids.back()}, {"title", title}}).contains("ok"));
    }
    ASSERT_TRUE(call_bridge(s, "chat_thread_update", {{"id", ids[1]}, {"archived", true}}).contains("ok"));
    ASSERT_TRUE(call_bridge(s, "schedule_seed_builtin", json::object()).contains("ok"));
    auto listed = call_bridge(s, "schedule_list", json::object());
    // The data home is new, so seeding has to leave exactly one schedule; the code below takes the
    // first entry without searching.
    ASSERT_TRUE(listed.contains("ok") && listed["ok"].size() == 1) << listed;
    const std::string schedule = listed["ok"][0]["id"];
    // Switched on here because each pass of the loop starts by expecting the switch to be on.
    ASSERT_TRUE(call_bridge(s, "schedule_set_enabled", {{"id", schedule}, {"enabled", true}}).contains("ok"));
    // A run is built in three steps: claim the occurrence, start a run for the same schedule and
    // time, then finish it with the id that the start returned.
    ASSERT_EQ(call_bridge(s, "schedule_claim", {{"scheduleId", schedule}, {"occurrenceAt", "2026-01-05T07:00"}}), (json{{"ok", true}}));
    auto run = call_bridge(s, "schedule_start_run", {{"scheduleId", schedule}, {"occurrenceAt", "2026-01-05T07:00"}, {"caughtUp", false}});
    ASSERT_TRUE(run.contains("ok")) << run;
    // The "nothing_due" outcome with no lines is what the run's summary must later put into words,
    // as "Nothing was due." in English.
    ASSERT_TRUE(call_bridge(s, "schedule_finish_run", {{"runId", run["ok"]}, {"outcome", "nothing_due"}, {"lines", json::array()}})
                    .contains("ok"));

    // The texts that differ by language. The data is created once, before the loop, so both passes
    // look at the same chats, schedule and run.
    struct Words { std::string lang, daily, all, archived, nothing_due; };
    for (const Words& w : {Words{"en", "Daily at ", "All (1)", "Archived (1)", "Nothing was due."},
                           Words{"ar", "يوميًا في ", "الكل (1)", "المؤرشفة (1)", "لم يكن هناك شيء مستحق."}}) {
        SCOPED_TRACE(w.lang);
        ASSERT_TRUE(language(s, w.lang));
        // The hash is set before the reload, so the new page opens straight on Today.
        s.execute("window.__beforeReload = true; location.hash = '#/today'; location.reload(); return true;");
        ASSERT_TRUE(s.wait_for("return " + page_let_in("__beforeReload") +
                               " && document.querySelector('[data-testid=today-view]')?.dataset.phase === 'body'", 30s));
        // Clicks are made by script in this test; moving by keys is covered by the other one.
        ASSERT_TRUE(truth(s, "document.querySelector('[data-testid=today-tab-schedules]').click(); return true;"));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=today-schedule]')", 15s)) << text(s, "return document.body.innerText;");
        // The schedule was seeded once, before any language was chosen here, yet its title has to
        // follow the current language.
        const std::string brief = w.lang == "en" ? "Morning brief" : "موجز الصباح";
        EXPECT_EQ(text_when(s, "[data-testid=today-schedule-title]", brief), brief);
        // The time as the Schedules settings write it, apart from the title.
        const std::string line = text(s, "return document.querySelector('[data-testid=today-schedule-line]').textContent;");
        // Both ends are checked and the hour between them is left open, so "Daily at 09:00" would
        // pass as well as any other full hour.
        EXPECT_TRUE(line.starts_with(w.daily) && line.ends_with(":00")) << line;
        // textContent joins neighbouring elements without a space, so a title directly followed by
        // its line would read "Morning briefDaily at ". That run of text must not occur.
        EXPECT_EQ(text(s, "return document.querySelector('[data-testid=today-schedule]').textContent;").find(brief + w.daily),
                  std::string::npos);
        EXPECT_EQ(text(s, "return document.querySelector('[data-testid=today-schedule-switch]').getAttribute('aria-checked');"), "true");
        ASSERT_TRUE(truth(s, "document.querySelector('[data-testid=today-schedule-switch]').click(); return true;"));
        EXPECT_TRUE(s.wait_for("return document.querySelector('[data-testid=today-schedule-switch]')?.getAttribute('aria-checked') === 'false'", 10s));
        // Switched back on, and the wait below confirms it, because the Arabic pass starts from
        // the state this pass leaves behind.
        ASSERT_TRUE(truth(s, "document.querySelector('[data-testid=today-schedule-switch]').click(); return true;"));
        EXPECT_TRUE(s.wait_for("return document.querySelector('[data-testid=today-schedule-switch]')?.getAttribute('aria-checked') === 'true'", 10s));
        // The run that happened, under the upcoming ones.
        ASSERT_TRUE(s.wait_for("return document.querySelectorAll('[data-testid=today-schedule-runs] [data-testid=schedule-run]').length >= 1", 10s))
            << text(s, "return document.querySelector('[data-testid=today-panel], .today-panel')?.innerText;");
        const std::string ran = text(s, "return document.querySelector('[data-testid=today-schedule-runs] summary').textContent;");
        // The summary has to name the schedule and end with the outcome; what stands between them,
        // such as a time, is not checked.
        EXPECT_TRUE(ran.find(brief) != std::string::npos && ran.ends_with(w.nothing_due)) << ran;
        shot(s, "today-schedules-" + w.lang);

        ASSERT_TRUE(truth(s, "document.querySelector('[data-testid=today-tab-chat]').click(); return true;"));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=today-open-history]')", 10s));
        ASSERT_TRUE(truth(s, "document.querySelector('[data-testid=today-open-history]').click(); return true;"));
        // dump() turns the label into a quoted and escaped JSON string, which is also a valid
        // script literal, so the Arabic text can be compared in the page.
        ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=today-history-tab-archived]')?.textContent === " + json(w.archived).dump(), 10s))
            << text(s, "return document.body.innerText;");
        // Two chats exist but the count is 1: "All" leaves out the archived one, and the row check
        // below expects ids[0] alone.
        EXPECT_EQ(text(s, "return document.querySelector('[data-testid=today-history-tab-all]').textContent;"), w.all);
        EXPECT_EQ(text(s, "return [...document.querySelectorAll('[data-testid=today-history-row]')].map(r => r.dataset.id).join();"), ids[0]);
        shot(s, "today-history-" + w.lang);
        ASSERT_TRUE(truth(s, "document.querySelector('[data-testid=today-history-tab-archived]').click(); return true;"));
        // Waits for the exact list of ids, so the screenshot is not taken while the rows of the
        // other tab are still shown.
        ASSERT_TRUE(s.wait_for("return [...document.querySelectorAll('[data-testid=today-history-row]')].map(r => r.dataset.id).join() === " + json(ids[1]).dump(), 10s));
        shot(s, "today-history-archived-" + w.lang);
        // A search that matches nothing on this tab.
        ASSERT_TRUE(truth(s, "const f = document.querySelector('[data-testid=today-history-search]');"
                             " Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(f, 'trip');"
                             " f.dispatchEvent(new Event('input', {bubbles: true})); return true;"));
        // "trip" would match "Trip plans", but the archived tab holds "Garden notes" alone, so the
        // result is empty. The value is set through the prototype's setter and followed by a
        // bubbling input event, so that the page's own handlers notice it as they would typing.
        EXPECT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=today-history-empty]')", 5s));
        // Leaves the history page the way a user would and checks that Today is back in its place.
        ASSERT_TRUE(truth(s, "document.querySelector('[data-testid=today-history-back]').click(); return true;"));
        ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=today-history]') && !!document.querySelector('[data-testid=today-view]')", 10s));
    }
}

}  // namespace
}  // namespace tolvar::testing
