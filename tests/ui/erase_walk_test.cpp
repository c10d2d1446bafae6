// The shortcuts, reset and advanced sections of the real app under Xvfb, over
// WebDriver, in Arabic and English: the quick ask keys refuse a key without
// a modifier and store a caught combination; with storage protection on the
// reset section names the fix and the advanced section lists the controls
// to mend; the erase dialog saves a local backup into Downloads first, and
// the erase then empties the data but leaves the backup. Each state leaves a
// screenshot under build/test-artifacts/ui/.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>

#include "support/prerequisite.h"
#include "support/temp_dir.h"
#include "support/walk_steps.h"
#include "support/webdriver.h"

namespace tolvar::testing {
namespace {
namespace erase_walk {

using namespace std::chrono_literals;
using nlohmann::json;

json stored(WebDriverSession& s) { return call_bridge(s, "settings_get").value("ok", json::object()); }

bool stored_as(WebDriverSession& s, const std::string& key, const json& want) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until)
        if (stored(s).value(key, json()) == want) return true;
    return false;
}

// A key press on the focused keys button, as its handler sees it.
void press(WebDriverSession& s, const json& init) {
    s.execute(
        "document.getElementById('quick-ask-keys').dispatchEvent(new "
        "KeyboardEvent('keydown', { ...arguments[0], bubbles: true, "
        "cancelable: true }));"
        " return true;",
        json::array({init}));
}

std::vector<std::filesystem::path> backups_in(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec))
        if (e.path().extension() == ".zip") out.push_back(e.path());
    return out;
}

TEST(EraseWalk, ShortcutCaptureFixAndBackupBeforeEraseInArabicAndEnglish) {
    TOLVAR_NEEDS(std::getenv("DISPLAY"), "needs a display (run under xvfb-run)");
    TOLVAR_NEEDS(std::getenv("DBUS_SESSION_BUS_ADDRESS"), "needs a session bus");
    TempDir home;
    TempDir picks;
    auto options = options_with_data_home(home.path());
    const std::filesystem::path downloads = picks.path() / "Downloads";
    std::filesystem::create_directories(downloads);
    std::filesystem::create_directories(home.path() / "config");
    std::ofstream(home.path() / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << downloads.string() << "\"\n";
    options.env["XDG_CONFIG_HOME"] = (home.path() / "config").string();
    WebDriverSession s(options);
    ASSERT_TRUE(s.ok()) << s.error();
    s.command("POST", "/window/rect", {{"width", 1280}, {"height", 900}});
    ASSERT_TRUE(bridge_ready(s));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=screen-chat]')", 30s));
    ASSERT_TRUE(
        call_bridge(s, "settings_set", {{"patch", {{"onboardingDone", true}, {"quickAsk", true}}}}).contains("ok"));

    struct Pass {
        std::string lang, refused, clash, fix;
        json keys;
        std::string accel;
    };
    const std::vector<Pass> passes = {
        {"ar",
         "اختر اختصارًا يتضمن Alt أو Ctrl أو Super أو Shift.",
         "هذا الاختصار مستخدم للالتقاط السريع. اختر غيره.",
         "أعد فحص ضوابط التخزين في «متقدم». افتح «متقدم»",
         {{"key", "J"}, {"code", "KeyJ"}, {"altKey", true}, {"shiftKey", true}},
         "Alt+Shift+J"},
        {"en",
         "Choose a shortcut that includes Alt, Ctrl, Super or Shift.",
         "That shortcut is already used for Quick capture. Pick another.",
         "Recheck your storage controls in Advanced. Open Advanced",
         {{"key", "K"}, {"code", "KeyK"}, {"ctrlKey", true}, {"shiftKey", true}},
         "Control+Shift+K"},
    };
    for (const auto& p : passes) {
        SCOPED_TRACE(p.lang);
        ASSERT_TRUE(call_bridge(s, "settings_storage_protection_set", {{"enabled", false}}).contains("ok"));
        ASSERT_TRUE(call_bridge(s, "settings_set", {{"patch", {{"language", p.lang}}}}).contains("ok"));
        s.execute(
            "window.__old = true; location.hash = '#/settings/shortcuts'; "
            "location.reload(); return true;");
        ASSERT_TRUE(s.wait_for("return " + page_let_in() + " && document.documentElement.lang === " + json(p.lang).dump() +
                                   " && !!document.getElementById('quick-ask-keys') && "
                                   "!document.getElementById('quick-ask-keys').disabled",
                               30s));
        // Each listed key combination reads left to right on a right-to-left
        // page: "Ctrl+5 or Ctrl+," never runs into "Ctrl+5أو".
        EXPECT_EQ(s.execute("const k = [...document.querySelectorAll('[data-testid=settings-view] kbd, main kbd')];"
                            " return k.length > 0 && k.every((e) => getComputedStyle(e).direction === 'ltr'"
                            " && getComputedStyle(e).unicodeBidi === 'isolate');"),
                  json(true));

        // A key alone is refused and writes nothing; quick capture's keys are
        // refused too.
        const json before = stored(s).value("quickAskAccel", json());
        ASSERT_TRUE(click(s, "#quick-ask-keys"));
        ASSERT_TRUE(
            s.wait_for("return document.getElementById('quick-ask-keys').dataset.capturing "
                       "=== 'true'",
                       5s));
        press(s, {{"key", " "}, {"code", "Space"}});
        ASSERT_TRUE(s.wait_for(
            "return document.getElementById('quick-ask-error')?.textContent === " + json(p.refused).dump(), 5s))
            << text_of(s, "#quick-ask-row");
        EXPECT_EQ(s.execute("return "
                            "document.getElementById('quick-ask-keys').dataset.capturing;"),
                  json("false"));
        shot(s, "settings-shortcut-refused-" + p.lang);
        ASSERT_TRUE(click(s, "#quick-ask-keys"));
        ASSERT_TRUE(
            s.wait_for("return document.getElementById('quick-ask-keys').dataset.capturing "
                       "=== 'true'",
                       5s));
        press(s, {{"key", "M"}, {"code", "KeyM"}, {"ctrlKey", true}, {"shiftKey", true}});
        ASSERT_TRUE(s.wait_for(
            "return document.getElementById('quick-ask-error')?.textContent === " + json(p.clash).dump(), 5s))
            << text_of(s, "#quick-ask-row");
        EXPECT_EQ(stored(s).value("quickAskAccel", json()), before) << "a refused combination writes nothing";

        // A combination with a modifier is stored as caught and shown in the keys
        // button.
        ASSERT_TRUE(click(s, "#quick-ask-keys"));
        ASSERT_TRUE(
            s.wait_for("return document.getElementById('quick-ask-keys').dataset.capturing "
                       "=== 'true'",
                       5s));
        press(s, p.keys);
        EXPECT_TRUE(stored_as(s, "quickAskAccel", p.accel)) << stored(s);
        ASSERT_TRUE(s.wait_for("return !document.getElementById('quick-ask-error')", 5s));
        shot(s, "settings-shortcut-captured-" + p.lang);

        // Storage protection on, with controls this folder does not meet:
        // the reset section names the fix, the advanced section the controls.
        ASSERT_TRUE(call_bridge(s, "settings_storage_protection_set", {{"enabled", true}}).contains("ok"));
        s.execute(
            "window.__old = true; location.hash = '#/settings/recovery'; "
            "location.reload(); return true;");
        ASSERT_TRUE(
            s.wait_for("return " + page_let_in() + " && "
                       "!!document.querySelector('[data-testid=recovery-problem-custody]')",
                       30s))
            << text_of(s, "body");
        EXPECT_EQ(text_of(s, "[data-testid=recovery-fix]"), p.fix);
        shot(s, "settings-reset-fix-" + p.lang);
        ASSERT_TRUE(click(s, "[data-testid=recovery-fix-link]"));
        ASSERT_TRUE(
            s.wait_for("return location.hash === '#/settings/advanced'"
                       " && !!document.querySelector('[data-testid=advanced-custody] [data-testid^=custody-issue-]')",
                       10s))
            << text_of(s, "body");
        shot(s, "settings-advanced-custody-" + p.lang);
        ASSERT_TRUE(call_bridge(s, "settings_storage_protection_set", {{"enabled", false}}).contains("ok"));

        // The erase dialog's backup step saves into Downloads and says where.
        ASSERT_TRUE(go(s, "#/settings/recovery"));
        ASSERT_TRUE(
            s.wait_for("return !!document.getElementById('erase') && "
                       "!document.getElementById('erase').disabled",
                       10s));
        if (p.lang == "en") {
            // The usage counts are cleared after a confirmation.
            ASSERT_TRUE(click(s, "[data-testid=usage-counts-reset]"));
            ASSERT_TRUE(
                s.wait_for("return "
                           "!!document.querySelector('[data-testid=usage-"
                           "counts-reset-confirm]')",
                           5s));
            ASSERT_TRUE(click(s, "[data-testid=usage-counts-reset-confirm]"));
            ASSERT_TRUE(
                s.wait_for("return "
                           "document.querySelector('[data-testid=usage-counts-done]')?."
                           "textContent ==="
                           " 'Local counts cleared. Your chats and memories were not touched.'",
                           10s))
                << text_of(s, "[data-testid=usage-counts]");
        }
        ASSERT_TRUE(click(s, "#erase"));
        ASSERT_TRUE(
            s.wait_for("return "
                       "!!document.querySelector('[data-testid=settings-wipe-backup-btn]')",
                       5s));
        const auto had = backups_in(downloads).size();
        ASSERT_TRUE(click(s, "[data-testid=settings-wipe-backup-btn]"));
        ASSERT_TRUE(
            s.wait_for("return "
                       "!!document.querySelector('[data-testid=settings-wipe-backup-saved]')",
                       30s))
            << text_of(s, "[data-testid=settings-wipe-sheet]");
        EXPECT_EQ(backups_in(downloads).size(), had + 1);
        EXPECT_NE(text_of(s, "[data-testid=settings-wipe-backup-saved]").find(downloads.string()), std::string::npos);
        // The path reads left to right on either page, on a line of its own
        // with no full stop of the sentence beside it.
        EXPECT_EQ(script_text(s, "const p = document.querySelector('[data-testid=settings-wipe-backup-path]');"
                                 " if (!p) return 'no path of its own';"
                                 " const beside = [...p.parentElement.childNodes].filter((n) => n !== p).map((n) => n.textContent).join('');"
                                 " return [getComputedStyle(p).direction, beside.trim() === '' ? 'alone' : 'beside: ' + beside].join(' ');"),
                  "ltr alone");
        shot(s, "settings-wipe-backup-" + p.lang);
        if (p.lang == "ar") {
            // Escape closes the dialog and gives the focus back to its opener.
            s.execute(
                "document.querySelector('[data-testid=settings-wipe-input]')."
                "dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', "
                "bubbles: true }));"
                " return true;");
            ASSERT_TRUE(
                s.wait_for("return !document.querySelector('[data-testid=settings-wipe-sheet]') "
                           "&& document.activeElement?.id === 'erase'",
                           5s));
        }
    }

    // The erase empties the data; the backup outside it stays. The word is
    // typed through the X server 15 ms a key and Erase pressed at once,
    // while each key takes the page 25 ms: a press on other words says what
    // to type and erases nothing, one on the word acts on the whole word.
    s.execute("document.addEventListener('keydown', () => { const t = performance.now(); while (performance.now() - t < 25); }, true);"
              " document.querySelector('[data-testid=settings-wipe-input]').focus(); return true;");
    ASSERT_TRUE(s.wait_for("const b = document.querySelector('[data-testid=settings-wipe-confirm]');"
                           " return !b.disabled && b.getAttribute('aria-disabled') === 'true'", 5s));
    const json erase_at = middle_of(s, "[data-testid=settings-wipe-confirm]");
    ASSERT_TRUE(x_type_app(s, "ERASED"));
    ASSERT_TRUE(press_at(s, erase_at));
    EXPECT_EQ(text_when(s, "[data-testid=settings-wipe-refused]", "Nothing was erased: type ERASE, in capital letters, to confirm."),
              "Nothing was erased: type ERASE, in capital letters, to confirm.");
    EXPECT_EQ(script_text(s, "return document.querySelector('[data-testid=settings-wipe-input]').value;"), "ERASED");
    EXPECT_TRUE(stored_as(s, "quickAskAccel", "Control+Shift+K")) << "it erased: " << stored(s);
    // Back in the field by a press of its own, so the press on Erase that
    // follows is a click of its own and not a double click's second.
    ASSERT_TRUE(press_at(s, middle_of(s, "[data-testid=settings-wipe-input]")));
    s.execute("document.querySelector('[data-testid=settings-wipe-input]').select(); return true;");
    ASSERT_TRUE(x_type_app(s, "ERASE"));
    ASSERT_TRUE(press_at(s, erase_at));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=onboarding]')", 40s)) << text_of(s, "body");
    json settings;
    for (const auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;)
        if ((settings = call_bridge(s, "settings_get")).contains("ok")) break;
    ASSERT_TRUE(settings.contains("ok")) << settings;
    EXPECT_NE(settings["ok"].value("quickAskAccel", std::string()), "Control+Shift+K")
        << "the settings went with the data";
    EXPECT_EQ(backups_in(downloads).size(), 2u) << "both backups outlive the erase";

    // With no model left, Settings says so at the head of the open section,
    // not squeezed into the column of section names.
    json onboarded;
    for (const auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(100ms))
        if ((onboarded = call_bridge(s, "settings_set", {{"patch", {{"onboardingDone", true}}}})).contains("ok")) break;
    ASSERT_TRUE(onboarded.contains("ok")) << onboarded;
    s.execute("window.__old = true; location.hash = '#/settings/recovery'; location.reload(); return true;");
    // The erase took the terms' acceptance too: the gate is up over this page.
    ASSERT_TRUE(s.wait_for("return !window.__old && !!document.querySelector('[data-testid=settings-no-model-banner]')", 30s))
        << text_of(s, "body");
    EXPECT_TRUE(script_truth(s, "const b = document.querySelector('[data-testid=settings-no-model-banner]');"
                                " return !b.closest('.settings-list-column') && !!b.closest('.settings-section-pane');"));
    shot(s, "settings-no-model-after-erase");
}

}  // namespace erase_walk
}  // namespace
}  // namespace tolvar::testing
