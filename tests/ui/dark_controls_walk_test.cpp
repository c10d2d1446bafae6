// The window's own form controls in the dark theme, in the real app under
// Xvfb: the erase box, the feedback select, a schedule's action, a
// reminder's date and the model sheet's thinking levels each draw a dark
// field with light words, as the page's computed colours read them. Each
// leaves a screenshot under build/test-artifacts/ui/.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/prerequisite.h"
#include "support/temp_dir.h"
#include "support/tiny_model.h"
#include "support/walk_steps.h"
#include "support/webdriver.h"

namespace tolvar::testing {
namespace {
namespace dark_controls_walk {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The controls under the selector that would read badly on a dark page: a
// light field (behind a see-through control, the nearest painted ancestor's)
// or words of less than 4.5:1 contrast against it. "" when every one reads.
constexpr const char* kBadControls = R"(
const rgba = (c) => { const m = c.match(/[\d.]+/g) || []; return m.length < 3 ? null : m.slice(0, 4).map(Number).concat(m.length < 4 ? [1] : []); };
const lum = ([r, g, b]) => { const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
  return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b); };
const fill = (e) => { for (let n = e; n; n = n.parentElement) { const c = rgba(getComputedStyle(n).backgroundColor); if (c && c[3] >= 0.5) return c; } return [255, 255, 255, 1]; };
const bad = [];
for (const e of document.querySelectorAll(arguments[0])) {
  if (!e.getClientRects().length) continue;
  const bg = fill(e), fg = rgba(getComputedStyle(e).color);
  const [hi, lo] = [lum(bg), lum(fg)].sort((a, b) => b - a);
  const ratio = (hi + 0.05) / (lo + 0.05);
  if ((arguments[1] !== false && lum(bg) > 0.4) || ratio < 4.5) bad.push(`${e.outerHTML.slice(0, 80)}: ${getComputedStyle(e).backgroundColor} / ${getComputedStyle(e).color}`);
}
return bad.length ? bad.join('\n') : (document.querySelector(arguments[0]) ? '' : 'nothing matches ' + arguments[0]);
)";

// dark_field false: any fill, as long as the words on it read.
std::string bad_controls(WebDriverSession& s, const std::string& selector, bool dark_field = true) {
    auto v = s.execute(kBadControls, {selector, dark_field});
    return v && v->is_string() ? v->get<std::string>() : "the script failed";
}

TEST(DarkControlsWalk, NativeControlsDrawDarkFieldsWithLightWords) {
    TOLVAR_NEEDS(std::getenv("DISPLAY"), "needs a display (run under xvfb-run)");
    TOLVAR_NEEDS(std::getenv("DBUS_SESSION_BUS_ADDRESS"), "needs a session bus");
    TempDir home;
    TempDir picks;
    auto options = options_with_data_home(home.path());
    options.env["TOLVAR_LLAMA_SERVER"] = (fs::path(TOLVAR_SOURCE_DIR) / "engine" / "tolvar-engine").string();
    WebDriverSession s(options);
    ASSERT_TRUE(s.ok()) << s.error();
    s.command("POST", "/window/rect", {{"width", 1280}, {"height", 900}});
    ASSERT_TRUE(bridge_ready(s));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=screen-chat]')", 30s));
    // A model that thinks, so the model sheet offers its thinking levels.
    fs::copy_file(make_tiny_model("thinking-chat.gguf", {"--kind", "thinking"}), picks.path() / "thinking.gguf");
    auto imported = call_bridge(s, "models_import", {{"path", (picks.path() / "thinking.gguf").string()}});
    ASSERT_TRUE(imported.contains("ok")) << imported;
    ASSERT_TRUE(call_bridge(s, "models_set_default", {{"id", imported["ok"]["id"]}}).contains("ok"));
    ASSERT_TRUE(call_bridge(s, "settings_set", {{"patch", {{"onboardingDone", true}, {"theme", "dark"}}}}).contains("ok"));
    s.execute("localStorage.setItem('tolvar.notif.reminders', 'true'); window.__old = true; location.hash = '#/chat'; location.reload(); return true;");
    // The steps start once the reloaded page has its settings and is let in.
    ASSERT_TRUE(s.wait_for("return " + page_let_in() + " && window.__tolvarTest.settingsReady() &&"
                           " document.documentElement.dataset.theme === 'dark' &&"
                           " !!document.querySelector('[data-testid=composer-model]')",
                           30s))
        << reload_state(s);

    struct Place {
        std::string name, open, ready, controls;
    };
    const std::vector<Place> places = {
        {"model-sheet", "location.hash = '#/chat'; document.querySelector('[data-testid=composer-model]').click();",
         "!!document.querySelector('[data-testid=model-effort-off]')", "[data-testid=model-effort] button"},
        {"erase", "location.hash = '#/settings/recovery';", "!!document.getElementById('erase') && !document.getElementById('erase').disabled", ""},
        {"erase-box", "document.getElementById('erase').click();", "!!document.getElementById('settings-wipe-input')",
         "#settings-wipe-input, [data-testid=settings-wipe-sheet] button"},
        {"feedback", "location.hash = '#/settings/feedback';", "!!document.querySelector('[data-testid=feedback-task]')",
         "[data-testid=feedback-note] select, [data-testid=feedback-note] textarea"},
        {"schedules", "location.hash = '#/schedules';", "!!document.querySelector('[data-testid=schedules-add]')", ""},
        {"schedule-form", "document.querySelector('[data-testid=schedules-add]').click();",
         "!!document.querySelector('[data-testid=schedule-action]')",
         "[data-testid=schedule-form] select, [data-testid=schedule-form] input:not([type=checkbox])"},
        {"memory", "location.hash = '#/memory';", "!!document.querySelector('[data-testid=memory-tab-commitments]')", ""},
        {"commitments", "document.querySelector('[data-testid=memory-tab-commitments]').click();",
         "!!document.querySelector('[data-testid=reminders-empty] button')", ""},
        {"reminder-form", "document.querySelector('[data-testid=reminders-empty] button').click();",
         "!!document.querySelector('[data-testid=form-due] select')",
         "[data-testid=reminder-form] select, [data-testid=reminder-form] input:not([type=checkbox])"},
    };
    for (const auto& p : places) {
        SCOPED_TRACE(p.name);
        s.execute(p.open + " return true;");
        const bool ready = s.wait_for("return " + p.ready + ";", 15s);
        if (!p.controls.empty() || !ready) shot(s, "dark-controls-" + p.name);
        ASSERT_TRUE(ready) << text_of(s, "body");
        if (p.controls.empty()) continue;
        EXPECT_EQ(bad_controls(s, p.controls), "");
    }

    // The Circuit pack's accent is a light grey: the chosen level and the
    // primary buttons on it carry dark words.
    // The pack is chosen as the settings screen keeps it: the page's own copy
    // only paints the first frame, and the stored record the page loads next
    // sets the pack it names.
    ASSERT_TRUE(call_bridge(s, "settings_set", {{"patch", {{"themePack", "circuit"}}}}).contains("ok"));
    s.execute("window.__old = true; location.hash = '#/chat'; location.reload(); return true;");
    ASSERT_TRUE(s.wait_for("return " + page_let_in() + " && window.__tolvarTest.settingsReady() &&"
                           " document.documentElement.dataset.themePack === 'circuit' &&"
                           " !!document.querySelector('[data-testid=composer-model]')", 30s))
        << reload_state(s);
    s.execute("document.querySelector('[data-testid=composer-model]').click(); return true;");
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=model-effort] [aria-selected=true]')", 15s)) << text_of(s, "body");
    shot(s, "circuit-selected");
    EXPECT_EQ(bad_controls(s, "[data-testid=model-effort] [aria-selected=true]", false), "");
    ASSERT_TRUE(go(s, "#/schedules"));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=schedules-add]')", 15s));
    s.execute("document.querySelector('[data-testid=schedules-add]').click(); return true;");
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=schedule-form] .btn-primary')", 15s));
    EXPECT_EQ(bad_controls(s, "[data-testid=schedule-form] .btn-primary", false), "");
}

}  // namespace dark_controls_walk
}  // namespace
}  // namespace tolvar::testing
