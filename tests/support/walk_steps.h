// The steps nearly every walk of the window takes: a screenshot once the
// page has painted, a click on an element, a move to a view, a change of
// language, an element's text (also once it reads the words awaited), what a
// script returns, a found passage opened, holding the page's next speech stop
// and counting the app's answers to a command. Shared so that walks compiled
// in one batch do not each carry a copy; a step that acts waits for the page
// with the one step limit rather than fail on one slow answer.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "inference/subprocess.h"
#include "support/webdriver.h"

namespace tolvar::testing {

// Waits two frames, so what the last step changed is painted, then keeps the
// window under build/test-artifacts/ui/NAME.png.
inline void shot(WebDriverSession& s, const std::string& name) {
    s.execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
    EXPECT_TRUE(s.screenshot(artifact_folder("ui") / (name + ".png"))) << name;
}

// How long a step waits for the page: a loaded machine may be slow to draw
// an element, or to answer the driver at all, and a step that asked once
// failed the walk when it was.
inline constexpr std::chrono::seconds step_limit{10};

// A number of its own for each step that acts, which the page keeps once the
// act is done: a step asked again after a driver call that failed does not
// act twice.
inline std::string step_mark() {
    static int made = 0;
    return nlohmann::json(std::to_string(++made)).dump();
}

// Clicks the first element the selector finds once it is there and enabled;
// false when it was not within the limit.
inline bool click(WebDriverSession& s, const std::string& selector, std::chrono::milliseconds limit = step_limit) {
    const std::string mark = step_mark();
    return s.wait_for("if (window.__clicked === " + mark + ") return true;"
                      " const e = document.querySelector(" + nlohmann::json(selector).dump() + "); if (!e || e.disabled) return false;"
                      " e.click(); window.__clicked = " + mark + "; return true;",
                      limit);
}

// Clicks the element if the page shows it now, for a question the page may or
// may not ask (a consent that an earlier answer already gave); false when it
// does not.
inline bool click_if_shown(WebDriverSession& s, const std::string& selector) {
    auto v = s.execute("const e = document.querySelector(arguments[0]); if (!e || e.disabled) return false; e.click(); return true;",
                       {selector});
    return v && v->is_boolean() && v->get<bool>();
}

// Moves the page to the view `hash` ("#/settings/about"); true once the page
// took it (a view may move on to one of its own).
inline bool go(WebDriverSession& s, const std::string& hash, std::chrono::milliseconds limit = step_limit) {
    return s.wait_for("location.hash = " + nlohmann::json(hash).dump() + "; return true;", limit);
}

// Switches the page to the language `code`; true once its settings took it
// and the page shows it (or, with its settings not yet read, shows it
// already). A page that reloaded meanwhile is asked once more, and so is one
// whose ask did not take, its test hooks not yet there or its settings not
// yet read: asked once, it would never be asked again.
inline bool language(WebDriverSession& s, const std::string& code, std::chrono::milliseconds limit = step_limit) {
    const std::string mark = step_mark(), c = nlohmann::json(code).dump();
    return s.wait_for("if (window.__languageAsked !== " + mark + ") {"
                      " const asked = window.__tolvarTest?.updateSettings({language: " + c + "});"
                      " if (asked) { window.__languageAsked = " + mark + "; window.__languageTaken = null;"
                      " asked.then((took) => { if (took || document.documentElement.lang === " + c + ") window.__languageTaken = " + mark + ";"
                      " else window.__languageAsked = null; },"
                      " () => { window.__languageAsked = null; }); } }"
                      " return window.__languageTaken === " + mark + " && document.documentElement.lang === " + c + ";",
                      limit);
}

// The text of the first element the selector finds ("" when there is none).
inline std::string text_of(WebDriverSession& s, const std::string& selector) {
    auto v = s.execute("return document.querySelector(arguments[0])?.textContent ?? '';", {selector});
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

// What a script returns once it returns want, or what it returned last when
// the limit passed: a step reads the words only once the page shows them
// (a page that has just reloaded may still be drawing its language).
inline std::string script_when(WebDriverSession& s, const std::string& script, const std::string& want,
                               std::chrono::milliseconds limit = step_limit) {
    s.wait_for("return (() => { " + script + " })() === " + nlohmann::json(want).dump() + ";", limit);
    auto v = s.execute(script);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

// The text of the first element the selector finds, once it reads want.
inline std::string text_when(WebDriverSession& s, const std::string& selector, const std::string& want,
                             std::chrono::milliseconds limit = step_limit) {
    return script_when(s, "return document.querySelector(" + nlohmann::json(selector).dump() + ")?.textContent ?? '';", want, limit);
}

// The text of the first element the selector finds, once it holds want
// among its other words (a card's sentence beside its buttons' labels).
inline std::string text_holding(WebDriverSession& s, const std::string& selector, const std::string& want,
                                std::chrono::milliseconds limit = step_limit) {
    s.wait_for("return (document.querySelector(" + nlohmann::json(selector).dump() + ")?.textContent ?? '').includes(" +
                   nlohmann::json(want).dump() + ");",
               limit);
    return text_of(s, selector);
}

// What a script returns, read as true only when it is the boolean true.
inline bool script_truth(WebDriverSession& s, const std::string& script) {
    auto v = s.execute(script);
    return v && v->is_boolean() && v->get<bool>();
}

// Switches the page to the language `code` and waits until its direction follows.
inline void in_language(WebDriverSession& s, const std::string& code) {
    ASSERT_TRUE(language(s, code));
    ASSERT_TRUE(s.wait_for(std::string("return document.documentElement.dir ") + (code == "ar" ? "===" : "!==") + " 'rtl'", step_limit));
}

// What a script returns, read as text ("" when it is not a string).
inline std::string script_text(WebDriverSession& s, const std::string& script) {
    auto v = s.execute(script);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

// A wait's condition for a page that reloaded: the mark `mark`, set on the old
// page's window, is gone and the terms gate, drawn over every new page until
// its read answers and holding the window inert meanwhile (and moving the
// focus once it lets the page in), is down.
inline std::string page_let_in(const std::string& mark = "__old") {
    return "!window." + mark + " && !document.querySelector('[data-testid=terms-gate]')";
}

// What a page that was to reload shows, for a wait after a reload that ran
// out: whether the old page (marked `mark` on its window) is gone, the hash,
// whether the terms gate still holds it, whether its settings came in, its
// root's theme marks and the body's words.
inline std::string reload_state(WebDriverSession& s, const std::string& mark = "__old") {
    auto v = s.execute("const r = document.documentElement;"
                       " return JSON.stringify({reloaded: !window[arguments[0]], hash: location.hash,"
                       " gate: !!document.querySelector('[data-testid=terms-gate]'),"
                       " settings: window.__tolvarTest?.settingsReady?.() ?? null,"
                       " theme: r.dataset.theme ?? null, pack: r.dataset.themePack ?? null,"
                       " body: (document.body?.innerText ?? '').slice(0, 2000)});",
                       nlohmann::json::array({mark}));
    return v && v->is_string() ? v->get<std::string>() : std::string("the page did not answer");
}

// Types a label into the settings search and picks the row's own result as
// a person would.
inline void pick_settings_result(WebDriverSession& s, const std::string& label, const std::string& id) {
    s.execute_async(
        "const [label, id, done] = arguments; const box = document.querySelector('[data-testid=settings-search]');"
        "box.focus(); box.value = label; box.dispatchEvent(new Event('input', {bubbles: true}));"
        "requestAnimationFrame(() => { document.querySelector(`[data-result-id=\"${id}\"]`)?.click(); done(true); });",
        {label, id});
}

// Opens a passage found by "docs search" the way a memory link does; true
// once the viewer shows it.
inline bool open_found_passage(WebDriverSession& s, const nlohmann::json& source) {
    s.execute("document.dispatchEvent(new CustomEvent('tolvar:memory-link', {detail: {action: 'passage', memoryId: '',"
              " documentId: arguments[0], passageId: arguments[1]}})); return true;",
              {std::string(source["documentId"]), std::string(source["passageId"])});
    return s.wait_for("return document.querySelector('[data-testid=passage-viewer]')?.dataset.status === 'ready'",
                      std::chrono::seconds(10));
}

// Holds the answer of the next "speech_stop" in the page until the test lets
// it go, so the writing-out state stays on screen; answers whether the hold
// took (the page's handler is an ordinary object here).
inline bool hold_next_stop(WebDriverSession& s) {
    auto v = s.execute(R"(
const h = window.webkit.messageHandlers.tolvar;
const plain = window.__plainPost || h.postMessage.bind(h);
window.__plainPost = plain;
window.__stopHeld = false;
window.__stopGo = false;
h.postMessage = (m) => {
  if (m?.cmd !== 'speech_stop') return plain(m);
  const answer = plain(m);
  window.__stopHeld = true;
  return new Promise((done) => { const tick = () => (window.__stopGo ? done(answer) : setTimeout(tick, 20)); tick(); });
};
return h.postMessage !== plain;)");
    return v && v->is_boolean() && v->get<bool>();
}

// Counts in window.__answered[command] the app's answers to the page's calls
// of command from now on, so a step can wait until the app has taken a call
// in and not only until the page sent it; answers whether the count took.
inline bool count_answers(WebDriverSession& s, const std::string& command) {
    auto v = s.execute(R"(
const h = window.webkit.messageHandlers.tolvar;
const plain = window.__plainPost || h.postMessage.bind(h);
window.__plainPost = plain;
window.__answered = { ...(window.__answered || {}), [arguments[0]]: 0 };
h.postMessage = (m) => {
  const answer = plain(m);
  if (Object.hasOwn(window.__answered, m?.cmd)) answer.then(() => { window.__answered[m.cmd] += 1; }, () => {});
  return answer;
};
return h.postMessage !== plain;)",
                       {command});
    return v && v->is_boolean() && v->get<bool>();
}

// Real key presses through the X server, 15 ms apart, into the X window
// `window` (an id xdotool gave): what a person typing fast sends. The last
// round trip returns once the server has made every key: a keyboard's keys
// are made as they are pressed, while xdotool's requests can still wait in
// a loaded server when it exits, and a press sent after them would then be
// made first, which no person's press is.
inline bool x_type_into(const std::string& window, const std::string& text) {
    auto done = inference::subprocess::output_with_timeout(
        {"xdotool", {"windowfocus", "--sync", window, "type", "--delay", "15", "--args", "1", text, "getwindowfocus"}},
        std::chrono::seconds(30));
    return done && done->status == 0;
}

// x_type_into the app's own window, found by the app's process.
inline bool x_type_app(WebDriverSession& s, const std::string& text) {
    auto window = inference::subprocess::output_with_timeout(
        {"xdotool", {"search", "--onlyvisible", "--pid", std::to_string(s.app_pid())}}, std::chrono::seconds(10));
    if (!window || window->status != 0 || window->stdout_text.empty()) return false;
    return x_type_into(window->stdout_text.substr(0, window->stdout_text.find('\n')), text);
}

// The middle of the element the selector finds, in the viewport, as [x, y]
// (null when there is none).
inline nlohmann::json middle_of(WebDriverSession& s, const std::string& selector) {
    auto at = s.execute("const r = document.querySelector(arguments[0])?.getBoundingClientRect();"
                        " return r ? [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)] : null;", {selector});
    return at && at->is_array() && at->size() == 2 ? *at : nlohmann::json();
}

// `presses` presses of the pointer's first button at `at` (from middle_of)
// through the driver's actions, one after the other, so the page's clicks
// count them (2 a double click); false when the driver refused them.
inline bool press_at(WebDriverSession& s, const nlohmann::json& at, int presses = 1) {
    if (!at.is_array()) return false;
    nlohmann::json steps = nlohmann::json::array({{{"type", "pointerMove"}, {"x", at[0]}, {"y", at[1]}, {"origin", "viewport"}}});
    for (int i = 0; i < presses; ++i) {
        steps.push_back({{"type", "pointerDown"}, {"button", 0}});
        steps.push_back({{"type", "pointerUp"}, {"button", 0}});
    }
    nlohmann::json pointer = {{"type", "pointer"}, {"id", "mouse"}, {"parameters", {{"pointerType", "mouse"}}}, {"actions", steps}};
    return s.command("POST", "/actions", {{"actions", nlohmann::json::array({pointer})}}).status == 200;
}

}  // namespace tolvar::testing
