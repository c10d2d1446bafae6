// The composer held still as a person meets it, in the real app under Xvfb
// over WebDriver, at 1400×900 and 1920×1080, in English and Arabic. A
// recorder in the page keeps every control's box on each frame in which one
// changes, through a model unloaded and loaded again, a new chat's first
// reply, a later reply, a stopped reply and Ctrl+N from the chat, and names
// each point of a control's old place that another control took. The plus
// button, the field and the send slot keep one place through all of it, and
// keys typed after a press where the field was, or between the controls,
// land in the field. Each round leaves a screenshot under
// build/test-artifacts/ui/composer-*.png. Beside it, the controls' row is held at
// the width where the model pill takes a line of its own, and one past it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/prerequisite.h"
#include "support/temp_dir.h"
#include "support/tiny_model.h"
#include "support/tool_run.h"
#include "support/walk_steps.h"
#include "support/webdriver.h"

namespace tolvar::testing::composer_layout {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Starts the recorder: window.__layout.faults collects each point of a
// control's old box that another control took, .moved each change of the
// plus button's, the field's or the send slot's box, .seen the states it
// saw (the slot's button, the pill's state, whether a load was shown).
const char* const kRecorder = R"(
const CONTROL = 'button, textarea, input, select, a[href], [role=combobox], [role=button]';
const form = () => document.querySelector('[data-testid=composer]');
// The send slot is one control whatever it says, but for Live conversation,
// which a late press on Stop must never open.
const keyOf = (e) => {
  if (e.closest('.send-slot')) return e.dataset.testid === 'live-button' ? 'live-button' : 'send-slot';
  const k = e.dataset.testid || e.id || e.getAttribute('aria-label') || e.textContent.trim().slice(0, 24) || e.tagName;
  return form()?.contains(e) ? k : 'page:' + k;
};
const round = (r) => [r.left, r.top, r.right, r.bottom].map(Math.round);
const boxes = () => {
  const out = {};
  for (const e of form()?.querySelectorAll(CONTROL) ?? []) {
    if (e.closest('[aria-hidden=true]')) continue;
    const r = e.getBoundingClientRect();
    if (r.width < 2 || r.height < 2 || getComputedStyle(e).visibility === 'hidden') continue;
    out[keyOf(e)] = round(r);
  }
  return out;
};
const anchors = () => {
  const of = (sel) => { const e = document.querySelector(sel); return e ? round(e.getBoundingClientRect()).join(',') : 'absent'; };
  return { plus: of('[data-testid=composer-plus-btn]'), field: of('#composer-message'), slot: of('.send-slot') };
};
const stateOf = () => {
  const pill = document.querySelector('[data-testid=composer-model]');
  return [document.querySelector('.send-slot button')?.dataset.testid ?? 'no slot', pill?.dataset.state ?? 'no pill',
          document.querySelector('[data-testid=composer-model-activity]') ? 'loading' : 'idle',
          window.__tolvarTest.openThread() === null ? 'new chat' : 'chat'].join(' ');
};
if (window.__layout) window.__layout.running = false;
const L = window.__layout = { faults: [], moved: [], seen: {}, last: null, sig: '', state: '', first: anchors(), running: true };
const check = () => {
  const now = boxes(), sig = JSON.stringify(now), state = stateOf();
  L.seen[state] = true;
  if (L.last && sig !== L.sig) {
    for (const [k, [l, t, r, b]] of Object.entries(L.last)) {
      const taken = new Set();
      for (let x = l + 1; x < r - 1; x += 3) for (let y = t + 1; y < b - 1; y += 3) {
        const hit = document.elementFromPoint(x, y)?.closest(CONTROL);
        if (!hit || hit.closest('[aria-hidden=true]')) continue;
        const hk = keyOf(hit);
        if (hk === k || taken.has(hk)) continue;
        taken.add(hk);
        L.faults.push(hk + ' took the place of ' + k + ' at ' + Math.round(x) + ',' + Math.round(y) + ' (' + L.state + ' → ' + state + ')');
      }
    }
  }
  const a = anchors();
  for (const k of Object.keys(a)) {
    const line = k + ' ' + L.first[k] + ' → ' + a[k] + ' (' + state + ')';
    if (a[k] !== L.first[k] && !L.moved.includes(line)) L.moved.push(line);
  }
  L.last = now; L.sig = sig; L.state = state;
};
const tick = () => {
  if (!L.running) return;
  try { check(); } catch (e) { L.faults.push('the recorder failed: ' + e); }
  requestAnimationFrame(tick);
};
requestAnimationFrame(tick);
return true;
)";

class ComposerLayout : public ::testing::Test {
protected:
    void SetUp() override { TOLVAR_NEEDS(std::getenv("DISPLAY"), "needs a display (run under xvfb-run)"); }

    // Every reply the engine gives from now on holds half written until `go` exists.
    void hold_replies_on(const fs::path& go) {
        std::ofstream out(work.path() / "engine-script.txt", std::ios::trunc);
        for (int i = 0; i < 80; ++i) out << "Hello\n---hold " << go.string() << "---\n there.\n---reply---\n";
    }

    static void keys(WebDriverSession& s, const json& list) {
        s.command("POST", "/actions", {{"actions", json::array({{{"type", "key"}, {"id", "kb"}, {"actions", list}}})}});
    }
    static void type(WebDriverSession& s, const std::string& text) {
        json list = json::array();
        for (char c : text) {
            list.push_back({{"type", "keyDown"}, {"value", std::string(1, c)}});
            list.push_back({{"type", "keyUp"}, {"value", std::string(1, c)}});
        }
        keys(s, list);
    }
    static void enter(WebDriverSession& s) { keys(s, json::array({{{"type", "keyDown"}, {"value", "\uE007"}}, {{"type", "keyUp"}, {"value", "\uE007"}}})); }
    static void ctrl_n(WebDriverSession& s) {
        keys(s, json::array({{{"type", "keyDown"}, {"value", "\uE009"}}, {{"type", "keyDown"}, {"value", "n"}},
                             {{"type", "keyUp"}, {"value", "n"}}, {{"type", "keyUp"}, {"value", "\uE009"}}}));
    }
    // A real press of the pointer at a point of the window.
    static void press_at(WebDriverSession& s, int x, int y) {
        json steps = json::array({{{"type", "pointerMove"}, {"duration", 0}, {"x", x}, {"y", y}},
                                  {{"type", "pointerDown"}, {"button", 0}}, {{"type", "pointerUp"}, {"button", 0}}});
        s.command("POST", "/actions", {{"actions", json::array({{{"type", "pointer"}, {"id", "mouse"},
                                                                {"parameters", {{"pointerType", "mouse"}}}, {"actions", steps}}})}});
    }
    static std::pair<int, int> centre_of(WebDriverSession& s, const std::string& script) {
        auto v = s.execute("const r = (" + script + ")?.getBoundingClientRect(); return r ? [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)] : null;");
        if (!v || !v->is_array() || v->size() != 2) return {-1, -1};
        return {(*v)[0].get<int>(), (*v)[1].get<int>()};
    }
    static std::string field(WebDriverSession& s) { return script_text(s, "return document.getElementById('composer-message')?.value ?? 'no field';"); }
    static void clear_field(WebDriverSession& s) {
        s.execute("const f = document.getElementById('composer-message');"
                  " Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(f, '');"
                  " f.dispatchEvent(new Event('input', {bubbles: true})); return true;");
    }

    // Sends `text` from the field, lets the reply be seen running, then ends
    // it: by the go file, or by a press on Stop.
    void reply(WebDriverSession& s, const std::string& text, const std::string& go_name, bool press_stop) {
        const fs::path go = work.path() / go_name;
        hold_replies_on(go);
        const auto [fx, fy] = centre_of(s, "document.getElementById('composer-message')");
        press_at(s, fx, fy);
        type(s, text);
        enter(s);
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=composer-stop]')"
                               " && !!document.querySelector('[data-testid=message-streaming]')", 30s))
            << text << ": " << field(s);
        if (press_stop) {
            const auto [sx, sy] = centre_of(s, "document.querySelector('[data-testid=composer-stop]')");
            press_at(s, sx, sy);
        } else {
            std::ofstream(go) << "go";
        }
        ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=composer-stop]')"
                               " && !document.querySelector('[data-testid=message-streaming]')", 30s)) << text;
        std::ofstream(go) << "go";
    }

    TempDir home;
    TempDir work;
};

TEST_F(ComposerLayout, NoControlTakesAnothersPlaceAsRepliesAndLoadsComeAndGo) {
    // The tiny model as the default; nothing but the sends asks the engine for a reply.
    const fs::path data = home.path() / "tolvar";
    fs::copy_file(tiny_chat_model(), work.path() / "tiny.gguf");
    auto imported = run_tool("models import " + shell_quote(data.string()) + " " + shell_quote((work.path() / "tiny.gguf").string()));
    ASSERT_EQ(imported.status, 0) << imported.text;
    const std::string model_id = imported.json.value("id", std::string());
    ASSERT_FALSE(model_id.empty()) << imported.text;
    const std::string dir = shell_quote(data.string());
    ASSERT_EQ(run_tool("settings set " + dir + " default_model " + shell_quote(json(model_id).dump())).status, 0);
    ASSERT_EQ(run_tool("settings set " + dir + " privacy " + shell_quote(R"({"memory_in_chats":false,"auto_titles":false})")).status, 0);
    ASSERT_EQ(run_tool("settings apply " + dir + " " + shell_quote(R"({"chatFollowUps":false,"onboardingDone":true})")).status, 0);
    hold_replies_on(work.path() / "go-start");
    std::ofstream(work.path() / "go-start") << "go";

    auto o = options_with_data_home(home.path());
    o.env["TOLVAR_LLAMA_SERVER"] = (fs::path(TOLVAR_SOURCE_DIR) / "engine" / "tolvar-engine").string();
    o.env["TOLVAR_ENGINE_SCRIPT"] = (work.path() / "engine-script.txt").string();
    WebDriverSession s(o);
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_TRUE(bridge_ready(s));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=composer-model]') && !document.querySelector('[data-testid=terms-gate]')", 30s));
    ASSERT_TRUE(started_up(s));

    struct Size {
        int width, height;
    };
    int round_no = 0;
    for (const Size size : {Size{1400, 900}, Size{1920, 1080}}) {
        for (const std::string lang : {"en", "ar"}) {
            ++round_no;
            const std::string name = std::to_string(size.width) + "-" + lang;
            SCOPED_TRACE(name);
            s.command("POST", "/window/rect", {{"width", size.width}, {"height", size.height}});
            ASSERT_NO_FATAL_FAILURE(in_language(s, lang));
            // A new chat, and the model loaded and then let go.
            ASSERT_TRUE(s.wait_for("return window.__tolvarTest.openThread() === null && !!document.getElementById('composer-message')", 10s));
            ASSERT_TRUE(s.wait_for("return !!window.__tolvarTest.engineSeen.at(-1)?.startsWith('ready:')", 60s))
                << s.execute("return window.__tolvarTest.engineSeen;")->dump();
            ASSERT_TRUE(call_bridge(s, "engine_unload", json::object()).contains("ok"));
            ASSERT_TRUE(s.wait_for("return !!window.__tolvarTest.engineSeen.at(-1)?.startsWith('stopped:')"
                                   " && document.querySelector('[data-testid=composer-model]')?.dataset.state === 'notLoaded'", 20s))
                << s.execute("return window.__tolvarTest.engineSeen;")->dump();
            // The sidebar's card says what the pill says.
            EXPECT_TRUE(s.wait_for("return (document.querySelector('[data-testid=rail-model-chip]')?.textContent ?? '').includes(" +
                                       json(lang == "en" ? "Local · not loaded" : "محلي · غير محمّل").dump() + ")", 5s))
                << script_text(s, "return document.querySelector('[data-testid=rail-model-chip]')?.textContent ?? 'no card';");
            // Two frames for the window's new size to settle before the first boxes are kept.
            s.execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
            ASSERT_TRUE(script_truth(s, kRecorder));

            // The load, shown and ended.
            s.execute("window.__tolvarTest.engineSeen = [];"
                      " window.webkit.messageHandlers.tolvar.postMessage({cmd: 'engine_load', args: {modelId: arguments[0]}}); return true;",
                      {model_id});
            EXPECT_TRUE(s.wait_for("return window.__tolvarTest.engineSeen.some((e) => e.startsWith('starting:'))"
                                   " && !!window.__tolvarTest.engineSeen.at(-1)?.startsWith('ready:')", 60s))
                << s.execute("return window.__tolvarTest.engineSeen;")->dump();
            EXPECT_TRUE(s.wait_for("return !document.querySelector('[data-testid=composer-model-activity]')", 10s));

            // The first reply of the new chat; then keys typed after a press where
            // the field was, and after a press between the controls.
            const auto [fx, fy] = centre_of(s, "document.getElementById('composer-message')");
            ASSERT_NO_FATAL_FAILURE(reply(s, "hi", "go-" + name + "-1", false));
            press_at(s, 20, 20);
            press_at(s, fx, fy);
            type(s, "ok");
            EXPECT_TRUE(s.wait_for("return document.getElementById('composer-message').value === 'ok'", 5s)) << field(s);
            clear_field(s);
            // The free room of the controls' row: between the model pill and the microphone or slot after it.
            auto gap = s.execute(
                "const a = document.querySelector('[data-testid=composer-model]').getBoundingClientRect();"
                " const ends = [...document.querySelectorAll('[data-testid=mic-button], .send-slot')].map((e) => e.getBoundingClientRect()).filter((r) => r.width);"
                " const rtl = document.documentElement.dir === 'rtl';"
                " const from = rtl ? Math.max(...ends.map((r) => r.right)) : a.right, to = rtl ? a.left : Math.min(...ends.map((r) => r.left));"
                " return to - from > 8 ? [Math.round((from + to) / 2), Math.round(a.top + a.height / 2)] : null;");
            if (gap && gap->is_array()) {
                press_at(s, 20, 20);
                press_at(s, (*gap)[0].get<int>(), (*gap)[1].get<int>());
                type(s, "ok");
                EXPECT_TRUE(s.wait_for("return document.getElementById('composer-message').value === 'ok'", 5s))
                    << "a press between the controls lost the keys: " << field(s);
                clear_field(s);
            } else {
                ADD_FAILURE() << "no room between the model pill and the controls at the row's end";
            }

            // A later reply, a stopped one, and Ctrl+N from the chat.
            ASSERT_NO_FATAL_FAILURE(reply(s, "again", "go-" + name + "-2", false));
            ASSERT_NO_FATAL_FAILURE(reply(s, "and stop", "go-" + name + "-3", true));
            if (!field(s).empty()) clear_field(s);
            ctrl_n(s);
            EXPECT_TRUE(s.wait_for("return window.__tolvarTest.openThread() === null && !!document.querySelector('[data-testid=chat-empty]')", 10s));
            s.execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
            shot(s, "composer-" + name);

            auto seen = s.execute("window.__layout.running = false; return window.__layout;");
            ASSERT_TRUE(seen && seen->is_object());
            const json& layout = *seen;
            EXPECT_TRUE(layout["faults"].empty()) << layout["faults"].dump(1);
            EXPECT_TRUE(layout["moved"].empty()) << layout["moved"].dump(1);
            // The walk went through the states it means to hold still through.
            std::string states;
            for (const auto& [state, _] : layout["seen"].items()) states += state + "; ";
            for (const std::string want : {" loading new chat",
                                           "composer-send loaded idle new chat", "composer-stop loaded idle chat",
                                           "composer-send loaded idle chat"})
                EXPECT_NE(states.find(want), std::string::npos) << want << " was never seen: " << states;
        }
    }
    EXPECT_EQ(round_no, 4);
}

// The box's own width decides the controls' row, whatever the window: with
// 560 px of room inside it the model pill sits on the row beside the others,
// and below that it takes a line of its own above them, as wide as the row.
// The box is held at each width by its style, at 560 px and one less, in
// English and Arabic.
TEST_F(ComposerLayout, BelowFiveHundredSixtyPixelsThePillTakesALineOfItsOwn) {
    const fs::path data = home.path() / "tolvar";
    fs::create_directories(data);
    auto applied = run_tool("settings apply " + shell_quote(data.string()) + " " +
                            shell_quote(R"({"chatFollowUps":false,"onboardingDone":true})"));
    ASSERT_EQ(applied.status, 0) << applied.text;
    WebDriverSession s(options_with_data_home(home.path()));
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_TRUE(bridge_ready(s));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=composer-model]') && !document.querySelector('[data-testid=terms-gate]')", 30s));
    ASSERT_TRUE(started_up(s));
    s.command("POST", "/window/rect", {{"width", 1400}, {"height", 900}});
    // "one row" or "pill above", with the room the box's content had.
    const char* const layout = R"(
const box = document.querySelector('.composer-box');
box.style.boxSizing = 'content-box'; box.style.maxWidth = 'none'; box.style.minWidth = '0';
box.style.width = arguments[0] + 'px';
const done = arguments[1];
requestAnimationFrame(() => requestAnimationFrame(() => {
  const cs = getComputedStyle(box);
  const room = box.getBoundingClientRect().width - ['paddingLeft', 'paddingRight', 'borderLeftWidth', 'borderRightWidth']
    .reduce((n, k) => n + parseFloat(cs[k]), 0);
  const row = document.querySelector('.composer-controls').getBoundingClientRect();
  const wrap = document.querySelector('[data-testid=composer-model]').closest('.model-pill-wrap');
  const pill = wrap.getBoundingClientRect();
  const others = [...document.querySelector('.composer-controls').children].filter((e) => e !== wrap)
    .map((e) => e.getBoundingClientRect()).filter((r) => r.width > 0 && r.height > 0);
  const mid = (r) => (r.top + r.bottom) / 2;
  let said;
  if (others.length === 0) said = 'no other controls';
  else if (others.every((r) => pill.bottom <= r.top + 0.5) && Math.abs(pill.width - row.width) < 1) said = 'pill above';
  else if (others.every((r) => mid(r) > pill.top && mid(r) < pill.bottom) && pill.width < row.width - 1) said = 'one row';
  else said = 'mixed: pill ' + JSON.stringify(pill) + ', row ' + JSON.stringify(row) + ', others ' + JSON.stringify(others);
  done(Math.round(room * 100) / 100 + ' px: ' + said);
}));
)";
    for (const std::string lang : {"en", "ar"}) {
        ASSERT_NO_FATAL_FAILURE(in_language(s, lang));
        for (const auto& [width, want] : std::vector<std::pair<int, std::string>>{{560, "one row"}, {559, "pill above"}, {600, "one row"}}) {
            SCOPED_TRACE(lang + " at " + std::to_string(width));
            auto said = s.execute_async(layout, json::array({width}));
            ASSERT_TRUE(said && said->is_string()) << (said ? said->dump() : "no answer");
            EXPECT_EQ(said->get<std::string>(), std::to_string(width) + " px: " + want);
            shot(s, "composer-row-" + lang + "-" + std::to_string(width));
        }
    }
}

}  // namespace
}  // namespace tolvar::testing::composer_layout
