// The window measured as a person meets it, in the real app under Xvfb over
// WebDriver, in English and Arabic at the default 1120×720 and at
// 1920×1080: the buttons of a long dialog and of the first run's steps in
// sight without scrolling, a delete question on a line of its own, settings
// controls beside or under their labels and never over them, a menu by its
// control and not over the sidebar, the radios level with their words, the
// model settings page leaving the sidebar in sight, select-all kept off the window's chrome, the notifications row
// telling the truth, the slot under the composer carrying no tooltip that
// outlives it, and every letter and symbol the screens draw found in some
// font. Each screen leaves a screenshot under
// build/test-artifacts/ui/layout-*.png.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/prerequisite.h"
#include "support/temp_dir.h"
#include "support/tiny_model.h"
#include "support/walk_steps.h"
#include "support/webdriver.h"

namespace tolvar::testing::window_layout {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Measures the page: the body pushes onto `out` what is wrong and the
// answer is those lines joined ("" when nothing is).
const char* const kMeasure = R"(
const out = [];
const box = (e) => e.getBoundingClientRect();
const named = (e) => (e.dataset?.testid || e.id || String(e.className || e.tagName)) + ' "' + (e.textContent || '').trim().slice(0, 24) + '"';
const overlap = (a, b) => Math.max(0, Math.min(a.right, b.right) - Math.max(a.left, b.left)) * Math.max(0, Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top));
// Where an element's words are drawn, overflow and all.
const wordsBox = (e, after) => { const r = document.createRange(); r.selectNodeContents(e); if (after) r.setStartAfter(after); return r.getBoundingClientRect(); };
// Seen without scrolling: inside the window, and the element itself is what is drawn at its centre.
const inSight = (e, what) => {
  if (!e) return void out.push(what + ' is not there');
  const r = box(e);
  if (r.left < -1 || r.top < -1 || r.right > innerWidth + 1 || r.bottom > innerHeight + 1)
    return void out.push(what + ' lies outside the window at ' + [r.left, r.top, r.right, r.bottom].map(Math.round).join(','));
  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  if (!hit || !(hit === e || e.contains(hit))) out.push(what + ' is covered by ' + (hit ? named(hit) : 'nothing'));
};
// Each setting's control beside or under its label, never over it, and inside its row.
const rowsClear = () => {
  for (const row of document.querySelectorAll('.setting-row')) {
    const label = row.querySelector(':scope > .setting-text > label'), control = row.querySelector(':scope > .setting-control');
    if (!label || !control || !box(control).width) continue;
    if (overlap(wordsBox(label), box(control)) > 1) out.push(named(control) + ' is drawn over its label');
    const r = box(row), c = box(control);
    if (c.left < r.left - 1 || c.right > r.right + 1) out.push(named(control) + ' runs out of its row');
  }
};
// Characters no font on the machine has come out as the same box as a code point nobody assigned.
const drawn = (ch, font) => {
  const c = document.createElement('canvas'); c.width = 96; c.height = 64;
  const g = c.getContext('2d'); g.font = font; g.fillText(ch, 16, 44);
  return Array.from(g.getImageData(0, 0, 96, 64).data).join(',');
};
const lettersDrawn = (e, what) => {
  if (!e) return void out.push(what + ' is not there');
  const s = getComputedStyle(e);
  const font = s.fontWeight + ' 32px ' + s.fontFamily;
  const nobody = drawn('\u0378', font);
  const boxes = [...new Set([...e.textContent].filter((ch) => ch.trim()))].filter((ch) => drawn(ch, font) === nobody);
  if (boxes.length) out.push(what + ' draws boxes for ' + boxes.join(' '));
};
)";

class WindowLayout : public ::testing::Test {
protected:
    void SetUp() override { TOLVAR_NEEDS(std::getenv("DISPLAY"), "needs a display (run under xvfb-run)"); }

    // The tiny model installed, a conversation and an assistant wearing a sparkle.
    std::unique_ptr<WebDriverSession> open() {
        auto s = std::make_unique<WebDriverSession>(options_with_data_home(home.path()));
        if (!s->ok()) {
            ADD_FAILURE() << s->error();
            return nullptr;
        }
        if (!bridge_ready(*s) || !s->wait_for("return !!document.querySelector('[data-testid=screen-chat]')", 30s)) {
            ADD_FAILURE() << "no chat screen";
            return nullptr;
        }
        fs::copy_file(tiny_chat_model(), work.path() / "tiny.gguf", fs::copy_options::overwrite_existing);
        auto imported = call_bridge(*s, "models_import", {{"path", (work.path() / "tiny.gguf").string()}});
        EXPECT_TRUE(imported.contains("ok")) << imported;
        EXPECT_TRUE(call_bridge(*s, "settings_set", {{"patch", {{"onboardingDone", true}}}}).contains("ok"));
        // Enough chats to fill the sidebar's list at the smallest size.
        for (int i = 0; i < 9; ++i) EXPECT_TRUE(call_bridge(*s, "chat_thread_create", json::object()).contains("ok"));
        auto saved = call_bridge(*s, "assistants_save", {{"assistant", {{"name", "Sparkle"}, {"emoji", "✨"}, {"systemPrompt", ""},
                                                                        {"memory", false}, {"toolsAllowed", json::array()}}}});
        EXPECT_TRUE(saved.contains("ok")) << saved;
        return s;
    }

    // Reloads the page on an address in a language and waits for the element,
    // enabled when it is a control: settings controls stay disabled until the
    // page has read the settings.
    static bool page(WebDriverSession& s, const std::string& lang, const std::string& hash, const std::string& ready) {
        if (!call_bridge(s, "settings_set", {{"patch", {{"language", lang}}}}).contains("ok")) return false;
        s.execute("window.__old = true; location.hash = arguments[0]; location.reload(); return true;", json::array({hash}));
        const bool shown = s.wait_for("return " + page_let_in() + " && document.documentElement.dir === '" + std::string(lang == "ar" ? "rtl" : "ltr") +
                                          "' && ((e) => !!e && !e.disabled)(document.querySelector(" + json(ready).dump() + "))",
                                      30s);
        return shown && settled(s);
    }

    // Waits until what the page is moving has stopped (every finite
    // animation and transition ended) and two frames have been drawn since,
    // so a measure reads where things stand: a wait on the page itself, not
    // a guess at how long a loaded machine takes.
    static bool settled(WebDriverSession& s) {
        return s.wait_for("return document.getAnimations().every((a) => a.playState !== 'running'"
                          " || a.effect?.getComputedTiming().iterations === Infinity);",
                          step_limit) &&
               s.execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
                       .value_or(false) == true;
    }

    static std::string measure(WebDriverSession& s, const std::string& body) {
        auto v = s.execute(std::string(kMeasure) + body + "\nreturn out.join('; ');");
        return v && v->is_string() ? v->get<std::string>() : std::string("no answer");
    }

    static void keys(WebDriverSession& s, const json& list) {
        s.command("POST", "/actions", {{"actions", json::array({{{"type", "key"}, {"id", "kb"}, {"actions", list}}})}});
    }

    static void select_all(WebDriverSession& s) {
        keys(s, json::array({{{"type", "keyDown"}, {"value", "\uE009"}}, {{"type", "keyDown"}, {"value", "a"}},
                             {{"type", "keyUp"}, {"value", "a"}}, {{"type", "keyUp"}, {"value", "\uE009"}}}));
    }

    TempDir home;
    TempDir work;
};

TEST_F(WindowLayout, EveryScreenKeepsItsControlsInSightApartAndDrawn) {
    auto s = open();
    ASSERT_TRUE(s);
    for (const auto& [width, height] : {std::pair{1120, 720}, std::pair{1920, 1080}}) {
        s->command("POST", "/window/rect", {{"width", width}, {"height", height}});
        for (const std::string lang : {"en", "ar"}) {
            const std::string at = lang + "-" + std::to_string(width);
            SCOPED_TRACE(at);

            // The first run's buttons in sight on both steps without scrolling the card.
            ASSERT_TRUE(call_bridge(*s, "settings_set", {{"patch", {{"onboardingDone", false}}}}).contains("ok"));
            ASSERT_TRUE(page(*s, lang, "#/chat", "[data-testid=onboarding][data-step=language] [data-testid=onboarding-continue]"));
            const std::string first_run = "const d = document.querySelector('[data-testid=onboarding]');"
                                          "for (const b of d.querySelectorAll('.modal-actions button, [data-testid=onboarding-skip]')) inSight(b, named(b));"
                                          "const r = box(d); if (r.top < 0 || r.bottom > innerHeight) out.push('the dialog runs from ' + Math.round(r.top) + ' to ' + Math.round(r.bottom));";
            EXPECT_EQ(measure(*s, first_run), "");
            ASSERT_TRUE(click(*s, "[data-testid=onboarding-continue]"));
            ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=onboarding][data-step=model] [data-testid=onboarding-models] .model-card')", 20s))
                << script_text(*s, "return document.querySelector('[data-testid=onboarding]')?.innerText ?? 'no onboarding';");
            ASSERT_TRUE(settled(*s));
            EXPECT_EQ(measure(*s, first_run + "if (d.querySelectorAll('.modal-actions button').length < 2) out.push('the step has no button to go on');"), "");
            shot(*s, "layout-first-run-model-" + at);
            ASSERT_TRUE(call_bridge(*s, "settings_set", {{"patch", {{"onboardingDone", true}}}}).contains("ok"));

            // A long dialog's buttons in sight without scrolling it.
            ASSERT_TRUE(page(*s, lang, "#/settings/recovery", "#erase"));
            ASSERT_TRUE(click(*s, "#erase"));
            ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=settings-wipe-confirm]')", 5s));
            ASSERT_TRUE(settled(*s));
            EXPECT_EQ(measure(*s, "const d = document.querySelector('[data-testid=settings-wipe-sheet]');"
                                  "for (const b of d.querySelectorAll('.modal-actions button')) inSight(b, named(b));"
                                  "inSight(d.querySelector('#settings-wipe-input'), 'the field');"
                                  "const r = box(d); if (r.top < 0 || r.bottom > innerHeight) out.push('the dialog runs from ' + Math.round(r.top) + ' to ' + Math.round(r.bottom));"),
                      "");
            shot(*s, "layout-erase-" + at);

            // A menu opens by its control, on a right-to-left page too, never over the sidebar.
            ASSERT_TRUE(page(*s, lang, "#/settings/general", "#language"));
            ASSERT_TRUE(click(*s, "#language"));
            ASSERT_TRUE(s->wait_for("const l = document.querySelector('.select-list'); return !!l && l.getBoundingClientRect().width > 0", 5s));
            ASSERT_TRUE(settled(*s));
            EXPECT_EQ(measure(*s, "const l = box(document.querySelector('.select-list')); const b = box(document.getElementById('language'));"
                                  "if (overlap(l, box(document.querySelector('[data-testid=rail]'))) > 0) out.push('the menu lies over the sidebar');"
                                  "if (Math.min(l.right, b.right) - Math.max(l.left, b.left) <= 0) out.push('the menu is not under its control');"),
                      "");
            shot(*s, "layout-language-menu-" + at);

            ASSERT_TRUE(page(*s, lang, "#/chat", "[data-testid=thread-actions]"));
            // Select-all takes neither the sidebar nor, in a field, more than the field.
            // The composer takes focus once the terms and the first run have let
            // the person in: blurred sooner, the keys would land in that empty field.
            ASSERT_TRUE(s->wait_for("return document.activeElement?.id === 'composer-message'", 10s));
            s->execute("document.activeElement?.blur(); return true;");
            select_all(*s);
            // The driver answers once it has sent the keys, which the page may not have handled yet.
            EXPECT_TRUE(s->wait_for("return !!String(getSelection()).trim()", 5s))
                << "select-all outside a field took nothing; the focus is on "
                << script_text(*s, "const e = document.activeElement; return e?.id || e?.dataset?.testid || e?.tagName || 'nothing';");
            EXPECT_EQ(script_text(*s, "const g = getSelection(); return g.containsNode(document.querySelector('nav.rail'), true) ? 'the sidebar'"
                                      " : !String(g).trim() ? 'nothing' : '';"),
                      "")
                << "select-all outside a field took that";
            s->execute("const f = document.getElementById('composer-message'); f.focus(); f.value = 'hello there';"
                       " f.dispatchEvent(new Event('input', { bubbles: true })); return true;");
            select_all(*s);
            EXPECT_TRUE(s->wait_for("const f = document.getElementById('composer-message'); return f.selectionStart === 0 && f.selectionEnd === f.value.length", 5s));
            EXPECT_EQ(script_text(*s, "const f = document.getElementById('composer-message');"
                                      " return document.activeElement === f && f.selectionStart === 0 && f.selectionEnd === f.value.length"
                                      " && !getSelection().containsNode(document.querySelector('nav.rail'), true) ? ''"
                                      " : [document.activeElement?.id, f.selectionStart, f.selectionEnd, f.value.length].join(' ');"),
                      "")
                << "select-all in the field did not select just the field";
            // With a handful of chats only their list scrolls, never the sidebar's navigation.
            EXPECT_EQ(measure(*s, R"(
const rail = document.querySelector('nav.rail'), list = rail.querySelector('[data-testid=thread-list]');
if (rail.scrollHeight > rail.clientHeight + 1) out.push('the whole sidebar scrolls by ' + (rail.scrollHeight - rail.clientHeight) + ' px');
if (innerHeight < 800 && list.scrollHeight <= list.clientHeight + 1) out.push('the chats do not fill their list, so nothing was shown');
)"),
                      "");
            // The delete question gets a line of its own in the sidebar.
            ASSERT_TRUE(click(*s, "[data-testid=thread-actions]"));
            ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=thread-delete]')", 5s));
            ASSERT_TRUE(click(*s, "[data-testid=thread-delete]"));
            ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=thread-confirm]')", 5s));
            EXPECT_EQ(measure(*s, R"(
const c = document.querySelector('[data-testid=thread-confirm]'), rail = box(document.querySelector('nav.rail'));
const q = c.querySelector('p'), link = c.closest('.thread-row').querySelector('.thread-link');
if (box(q).width < 160) out.push('the question is squeezed to ' + Math.round(box(q).width) + ' px');
if (box(link).width < 160) out.push('the conversation is squeezed to ' + Math.round(box(link).width) + ' px');
for (const b of c.querySelectorAll('button')) { inSight(b, named(b)); if (box(b).left < rail.left - 1 || box(b).right > rail.right + 1) out.push(named(b) + ' runs out of the sidebar'); }
)"),
                      "");
            shot(*s, "layout-delete-question-" + at);

            // The slot beside the field changes meaning under a resting pointer: no tooltip of its own to outlive it.
            EXPECT_EQ(measure(*s, "for (const b of document.querySelectorAll('.send-slot, .send-slot button')) if (b.tagName === 'BUTTON' && b.title) out.push(named(b) + ' has the tooltip ' + b.title);"),
                      "");

            // Settings rows: controls beside or under their labels; the radios level with their words.
            for (const std::string section : {"personalize", "voice", "permissions", "general"}) {
                SCOPED_TRACE(section);
                ASSERT_TRUE(page(*s, lang, "#/settings/" + section, ".setting-row"));
                EXPECT_EQ(measure(*s, "rowsClear();"), "");
                // The pose selector is the widest control: the picture shows it.
                s->execute("document.getElementById('preview-pose')?.scrollIntoView({ block: 'center' }); return true;");
                shot(*s, "layout-settings-" + section + "-" + at);
            }
            ASSERT_TRUE(page(*s, lang, "#/settings/voice", "#voice-speech-model .radio-line"));
            EXPECT_EQ(measure(*s, R"(
const lines = [...document.querySelectorAll('#voice-speech-model .radio-line')];
if (lines.length < 2) out.push(lines.length + ' radios');
const rtl = document.documentElement.dir === 'rtl';
const starts = new Set();
for (const l of lines) {
  const input = l.querySelector('input'), i = box(input), w = wordsBox(l, input);
  const middle = (r) => (r.top + r.bottom) / 2;
  if (Math.abs(middle(i) - middle(w)) > 3) out.push(named(l) + ': the radio sits ' + Math.round(middle(i) - middle(w)) + ' px off its words');
  if (rtl ? w.right > i.left + 1 : w.left < i.right - 1) out.push(named(l) + ': the words run into the radio');
  starts.add(Math.round(rtl ? i.right : i.left));
}
if (starts.size > 1) out.push('the radios start at ' + [...starts].join(', '));
)"),
                      "");

            // Notifications read as on only while some kind of them is.
            ASSERT_TRUE(page(*s, lang, "#/settings/permissions", "#due-notifications"));
            const std::string kinds = "[...document.querySelectorAll('#notif-reminders, #notif-schedules, #notif-downloads')]";
            const std::string master = "document.getElementById('due-notifications').getAttribute('aria-checked') === 'true'";
            const bool some_on = script_truth(*s, "return " + kinds + ".some((k) => k.getAttribute('aria-checked') === 'true');");
            EXPECT_EQ(script_truth(*s, "return " + master + ";"), some_on) << "the master row disagrees with its kinds";
            if (!script_truth(*s, "return " + master + ";")) {
                ASSERT_TRUE(click(*s, "#due-notifications"));
                EXPECT_TRUE(s->wait_for("return " + master + " && " + kinds + ".every((k) => k.getAttribute('aria-checked') === 'true');", 5s))
                    << "turning notifications on left every kind off";
            }
            s->execute("for (const k of " + kinds + ") if (k.getAttribute('aria-checked') === 'true') k.click(); return true;");
            EXPECT_TRUE(s->wait_for("return !(" + master + ");", 5s)) << "notifications read as on with every kind off";
            shot(*s, "layout-notifications-" + at);

            // The model settings page beside the sidebar, not over it.
            ASSERT_TRUE(page(*s, lang, "#/models", "[data-testid=library-more]"));
            ASSERT_TRUE(click(*s, "[data-testid=library-more]"));
            ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=menu-model-settings]')", 5s));
            ASSERT_TRUE(click(*s, "[data-testid=menu-model-settings]"));
            ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=ms-back]')", 10s));
            ASSERT_TRUE(settled(*s));
            EXPECT_EQ(measure(*s, "for (const a of document.querySelectorAll('nav.rail .rail-nav a')) inSight(a, named(a));"
                                  "inSight(document.querySelector('[data-testid=ms-back]'), 'Back');"),
                      "");
            shot(*s, "layout-model-settings-" + at);
            // Models in the sidebar, the screen beneath, goes back to it.
            ASSERT_TRUE(click(*s, "nav.rail [data-testid=rail-nav-models]"));
            ASSERT_TRUE(s->wait_for("return !document.querySelector('[data-testid=model-settings-page]')", 5s))
                << "the sidebar's Models left the model's settings open";
            ASSERT_TRUE(click(*s, "[data-testid=library-more]"));
            ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=menu-model-settings]')", 5s));
            ASSERT_TRUE(click(*s, "[data-testid=menu-model-settings]"));
            ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=ms-back]')", 10s));
            // Reached from the sidebar, another screen closes the page rather than leave it waiting.
            ASSERT_TRUE(click(*s, "nav.rail [data-testid=rail-nav-chat]"));
            ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=screen-chat]')", 5s));
            ASSERT_TRUE(go(*s, "#/models"));
            ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=library-more]')", 10s));
            EXPECT_FALSE(script_truth(*s, "return !!document.querySelector('[data-testid=model-settings-page]');")) << "the page waited behind";

            // Letters and symbols found in some font.
            ASSERT_TRUE(page(*s, lang, "#/settings/general", "#language"));
            ASSERT_TRUE(click(*s, "#language"));
            ASSERT_TRUE(s->wait_for("return !!document.querySelector('#language-list li')", 5s));
            EXPECT_EQ(measure(*s, "lettersDrawn(document.getElementById('language-list'), 'the language list');"), "");
            shot(*s, "layout-languages-" + at);
            ASSERT_TRUE(page(*s, lang, "#/assistants", ".assistant-avatar"));
            EXPECT_EQ(measure(*s, "for (const a of document.querySelectorAll('.assistant-avatar')) lettersDrawn(a, 'an assistant avatar');"), "");
            shot(*s, "layout-assistants-" + at);
            ASSERT_TRUE(page(*s, lang, "#/settings/developer", "[data-testid=developer-model] button"));
            EXPECT_EQ(measure(*s, "lettersDrawn(document.querySelector('[data-testid=developer-model] button'), 'the copy button');"), "");
            shot(*s, "layout-developer-" + at);
        }
    }
}

}  // namespace
}  // namespace tolvar::testing::window_layout
