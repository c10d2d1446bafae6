// Settings by keyboard alone, in the real app under Xvfb over WebDriver: the
// personalize, permissions and performance sections shown in Arabic and
// English; then, with real key presses only, Ctrl+, opens Settings, Tab
// reaches a section whose saving mode and character the arrows change and
// whose name field keeps what is typed, a search and Enter land on the theme
// and an arrow changes it, app lock, found by its name, is turned on and
// "Lock now" locks, a wrong password is refused on the lock screen, and the
// erase, found by its name and confirmed with typed "ERASE", brings the page
// back to onboarding. Each state leaves a screenshot under
// build/test-artifacts/ui/.
#include <gtest/gtest.h>

#include "support/prerequisite.h"
#include "support/temp_dir.h"
#include "support/walk_steps.h"
#include "support/webdriver.h"

namespace tolvar::testing {
namespace {
namespace settings_keyboard {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kTab = "\uE004";
constexpr const char* kEnter = "\uE007";
constexpr const char* kSpace = "\uE00D";
constexpr const char* kRight = "\uE014";
constexpr const char* kControl = "\uE009";
constexpr const char* kShift = "\uE008";
constexpr const char* kEscape = "\uE00C";

// Presses each key in turn (down, then up) as the keyboard would.
void keys(WebDriverSession& s, const std::vector<std::string>& presses) {
    json list = json::array();
    for (const auto& k : presses) {
        list.push_back({{"type", "keyDown"}, {"value", k}});
        list.push_back({{"type", "keyUp"}, {"value", k}});
    }
    s.command("POST", "/actions", {{"actions", json::array({{{"type", "key"}, {"id", "kb"}, {"actions", list}}})}});
}

// Types text one character at a time (the characters here are all ASCII).
void type(WebDriverSession& s, const std::string& text) {
    std::vector<std::string> presses;
    for (char c : text) presses.emplace_back(1, c);
    keys(s, presses);
}

void chord(WebDriverSession& s, const std::string& modifier, const std::string& key) {
    s.command("POST", "/actions",
              {{"actions", json::array({{{"type", "key"}, {"id", "kb"}, {"actions", json::array({
                                            {{"type", "keyDown"}, {"value", modifier}},
                                            {{"type", "keyDown"}, {"value", key}},
                                            {{"type", "keyUp"}, {"value", key}},
                                            {{"type", "keyUp"}, {"value", modifier}},
                                        })}}})}});
}

bool focused_on(WebDriverSession& s, const std::string& selector) {
    auto v = s.execute("return !!document.activeElement?.matches(arguments[0]);", {selector});
    return v && v->is_boolean() && v->get<bool>();
}

// Tabs (Shift+Tab with `back`) until the focus is on the selector's element, at most `most` presses.
bool tab_to(WebDriverSession& s, const std::string& selector, int most = 60, bool back = false) {
    for (int i = 0; i < most; ++i) {
        if (focused_on(s, selector)) return true;
        if (back) chord(s, kShift, kTab);
        else keys(s, {kTab});
    }
    return focused_on(s, selector);
}

// The section list comes before the open section: it is reached backwards.
bool back_to(WebDriverSession& s, const std::string& selector) { return tab_to(s, selector, 60, true); }

json stored(WebDriverSession& s) { return call_bridge(s, "settings_get").value("ok", json::object()); }

bool stored_as(WebDriverSession& s, const std::string& key, const json& want) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until)
        if (stored(s).value(key, json()) == want) return true;
    return false;
}

std::string focus_name(WebDriverSession& s) {
    auto v = s.execute("const e = document.activeElement; return e ? e.outerHTML.slice(0, 160) : '';");
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

TEST(SettingsKeyboardWalk, SearchSectionsAppLockAndEraseByKeyboardAlone) {
    TOLVAR_NEEDS(std::getenv("DISPLAY"), "needs a display (run under xvfb-run)");
    TOLVAR_NEEDS(std::getenv("DBUS_SESSION_BUS_ADDRESS"), "needs a session bus");
    TempDir home;
    WebDriverSession s(options_with_data_home(home.path()));
    ASSERT_TRUE(s.ok()) << s.error();
    s.command("POST", "/window/rect", {{"width", 1280}, {"height", 900}});
    ASSERT_TRUE(bridge_ready(s));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=screen-chat]')", 30s));
    ASSERT_TRUE(call_bridge(s, "settings_set", {{"patch", {{"onboardingDone", true}}}}).contains("ok"));

    // The new sections in both directions of writing.
    for (const std::string lang : {"ar", "en"}) {
        SCOPED_TRACE(lang);
        ASSERT_TRUE(call_bridge(s, "settings_set", {{"patch", {{"language", lang}}}}).contains("ok"));
        s.execute("window.__old = true; location.hash = '#/settings/personalize'; location.reload(); return true;");
        ASSERT_TRUE(s.wait_for("return " + page_let_in() + " && document.documentElement.lang === " + json(lang).dump() +
                                   " && !!document.querySelector('[data-testid=character-grid]')"
                                   " && document.querySelector('#memory-save-mode [role=radio]')?.disabled === false",
                               30s));
        shot(s, "settings-personalize-" + lang);
        ASSERT_TRUE(go(s, "#/settings/permissions"));
        ASSERT_TRUE(s.wait_for("return document.getElementById('due-notifications')?.disabled === false", 10s));
        EXPECT_TRUE(s.wait_for("return !!document.getElementById('notif-downloads')", 5s)) << "notices are on by default";
        shot(s, "settings-permissions-" + lang);
        ASSERT_TRUE(go(s, "#/settings/performance"));
        // The app answers "none" here: no pressure, so the banner reads cool once the reading is in.
        ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=perf-thermal]')?.dataset.level === 'cool'"
                               " && !!document.querySelector('[data-testid=perf-memory]')",
                               10s))
            << text_of(s, "[data-testid=screen-settings]");
        shot(s, "settings-performance-health-" + lang);
    }
    EXPECT_EQ(text_of(s, "[data-testid=perf-heat-level]"), "Cool");
    EXPECT_NE(text_of(s, "[data-testid=perf-memory]").find("No model loaded in memory"), std::string::npos)
        << text_of(s, "[data-testid=perf-memory]");

    // From the chat, by keyboard alone.
    ASSERT_TRUE(go(s, "#/chat"));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=screen-chat]')", 10s));
    chord(s, kControl, ",");
    ASSERT_TRUE(s.wait_for("return location.hash.startsWith('#/settings')", 5s)) << "Ctrl+, opens Settings";

    // A section by Tab: its saving mode moves with the arrows.
    ASSERT_TRUE(back_to(s, "[data-testid=settings-row-personalize]")) << focus_name(s);
    keys(s, {kEnter});
    ASSERT_TRUE(s.wait_for("return location.hash === '#/settings/personalize'"
                           " && document.querySelector('#memory-save-mode [role=radio]')?.disabled === false",
                           10s));
    ASSERT_TRUE(tab_to(s, "#memory-save-mode [role=radio]")) << focus_name(s);
    keys(s, {kRight});
    EXPECT_TRUE(stored_as(s, "memorySaveMode", "auto")) << stored(s);
    EXPECT_EQ(stored(s).value("memoryCapture", std::string()), "auto");
    EXPECT_TRUE(s.wait_for("return document.getElementById('memory-save-mode-hint')?.textContent.startsWith('Helpful facts')", 5s));
    // The name is kept when the field is left, trimmed.
    ASSERT_TRUE(tab_to(s, "#assistant-name", 20)) << focus_name(s);
    type(s, "  Sam ");
    keys(s, {kTab});
    EXPECT_TRUE(stored_as(s, "assistantCustomName", "Sam")) << stored(s);
    EXPECT_TRUE(s.wait_for("return document.getElementById('walk-on-chat-box-hint')?.textContent.startsWith('Let Sam stroll')", 5s))
        << text_of(s, "#walk-on-chat-box-row");
    // The character grid: arrows choose and write.
    ASSERT_TRUE(tab_to(s, "[data-testid=character-grid] [role=radio]", 20)) << focus_name(s);
    keys(s, {kRight});
    EXPECT_TRUE(stored_as(s, "assistantCharacter", "nova")) << stored(s);
    EXPECT_TRUE(s.wait_for("return document.activeElement?.dataset.testid === 'character-nova'", 5s)) << focus_name(s);
    shot(s, "settings-keyboard-personalize-en");

    // Search and Enter land on the theme row; an arrow changes it.
    ASSERT_TRUE(back_to(s, "[data-testid=settings-search]")) << focus_name(s);
    ASSERT_EQ(stored(s).value("theme", std::string("system")), "system");
    type(s, "theme");
    ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=settings-search-results] button')?.dataset.resultId === 'theme'", 5s));
    keys(s, {kEnter});
    ASSERT_TRUE(s.wait_for("return location.hash === '#/settings/appearance'"
                           " && document.getElementById('theme-row')?.dataset.match === 'true'"
                           " && !!document.activeElement?.closest('#theme')",
                           10s))
        << focus_name(s);
    EXPECT_FALSE(script_truth(s, "return !!document.querySelector('[data-testid=settings-search-results]');"))
        << "the results stay open over the section after a choice";
    keys(s, {kRight});
    EXPECT_TRUE(stored_as(s, "theme", "light")) << stored(s);
    shot(s, "settings-keyboard-theme-en");

    // App lock by its name: the switch opens the password panel, Tab and
    // Enter turn it on, "Lock now" locks.
    const std::string password = "keys only 42";
    ASSERT_TRUE(back_to(s, "[data-testid=settings-search]")) << focus_name(s);
    keys(s, {kEscape});
    ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=settings-search]').value === ''", 5s));
    type(s, "app lock");
    ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=settings-search-results] button')?.dataset.resultId === 'app-lock-switch'", 5s));
    keys(s, {kEnter});
    ASSERT_TRUE(s.wait_for("return location.hash === '#/settings/applock' && document.activeElement?.id === 'app-lock-switch'", 10s))
        << focus_name(s);
    keys(s, {kSpace});
    ASSERT_TRUE(s.wait_for("return document.activeElement?.id === 'al-pw-a'", 5s)) << focus_name(s);
    type(s, password);
    keys(s, {kTab});
    ASSERT_TRUE(focused_on(s, "#al-pw-b")) << focus_name(s);
    type(s, password);
    ASSERT_TRUE(tab_to(s, "[data-testid=al-turn-on]", 5)) << focus_name(s);
    keys(s, {kEnter});
    ASSERT_TRUE(s.wait_for("return !!document.getElementById('al-lock-now-button')", 20s))
        << text_of(s, "[data-testid=screen-settings]");
    EXPECT_EQ(call_bridge(s, "app_lock_status")["ok"].value("enabled", false), true);
    ASSERT_TRUE(tab_to(s, "#al-lock-now-button", 20)) << focus_name(s);
    keys(s, {kEnter});
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=lock-screen]')", 10s));
    ASSERT_TRUE(s.wait_for("return document.activeElement?.dataset.testid === 'lock-password'", 5s)) << focus_name(s);
    type(s, "not the password");
    keys(s, {kEnter});
    ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=lock-error]')?.textContent === 'That password is not right.'", 10s))
        << text_of(s, "[data-testid=lock-screen]");
    shot(s, "settings-keyboard-locked-en");
    ASSERT_TRUE(s.wait_for("return document.activeElement?.dataset.testid === 'lock-password'"
                           " && document.activeElement.value === ''",
                           5s))
        << focus_name(s);
    type(s, password);
    keys(s, {kEnter});
    ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=lock-screen]')"
                           " && !!document.querySelector('[data-testid=screen-settings]')",
                           15s));

    // The erase, found by its name and confirmed by typing.
    ASSERT_TRUE(back_to(s, "[data-testid=settings-search]")) << focus_name(s);
    type(s, "erase");
    ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=settings-search-results] button')?.dataset.resultId === 'erase'", 5s));
    keys(s, {kEnter});
    ASSERT_TRUE(s.wait_for("return location.hash === '#/settings/recovery' && document.activeElement?.id === 'erase'", 10s))
        << focus_name(s);
    keys(s, {kEnter});
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=settings-wipe-sheet]')", 5s));
    ASSERT_TRUE(tab_to(s, "[data-testid=settings-wipe-input]", 20)) << focus_name(s);
    type(s, "ERASE");
    ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=settings-wipe-confirm]:not([disabled]):not([aria-disabled=true])') !== null", 5s));
    ASSERT_TRUE(tab_to(s, "[data-testid=settings-wipe-confirm]", 20)) << focus_name(s);
    shot(s, "settings-keyboard-erase-en");
    keys(s, {kEnter});
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=onboarding]')", 40s)) << text_of(s, "body");
    json settings;
    for (const auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;)
        if ((settings = call_bridge(s, "settings_get")).contains("ok")) break;
    ASSERT_TRUE(settings.contains("ok")) << settings;
    EXPECT_NE(settings["ok"].value("theme", std::string()), "light") << "the settings went with the data";
}

}  // namespace settings_keyboard
}  // namespace
}  // namespace tolvar::testing
