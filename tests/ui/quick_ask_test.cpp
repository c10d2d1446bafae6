// The quick-ask window in the real app under Xvfb: the shortcut pressed with
// xdotool opens a second window the WebDriver can enter, 560 × 380 with the
// quick-ask page; it hands over to main and hides; old terms or a lock keep
// it shut. The main window's quick prompts are checked on the same run.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "inference/subprocess.h"
#include "support/prerequisite.h"
#include "support/signal_process.h"
#include "support/temp_dir.h"
#include "support/tiny_model.h"
#include "support/walk_steps.h"
#include "support/webdriver.h"

namespace tolvar::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace sp = inference::subprocess;

class QuickAskWindow : public ::testing::Test {
protected:
    void SetUp() override { TOLVAR_NEEDS(std::getenv("DISPLAY"), "needs a display (run under xvfb-run)"); }

    WebDriverSession::Options options() { return options_with_data_home(home.path()); }
    // Start-up refuses writes until it is done: the first settings write is retried.
    static json settle_settings(WebDriverSession& s, const json& patch) {
        json reply;
        for (int i = 0; i < 200; ++i) {
            reply = call_bridge(s, "settings_set", {{"patch", patch}});
            if (reply.contains("ok")) return reply["ok"];
            std::this_thread::sleep_for(100ms);
        }
        return reply;
    }
    static std::vector<std::string> handles(WebDriverSession& s) {
        auto body = json::parse(s.command("GET", "/window/handles").body, nullptr, false);
        std::vector<std::string> out;
        if (body.is_object() && body["value"].is_array())
            for (const auto& h : body["value"]) out.push_back(h.get<std::string>());
        return out;
    }
    static bool handles_become(WebDriverSession& s, std::size_t n, std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (handles(s).size() == n) return true;
            std::this_thread::sleep_for(50ms);
        }
        return handles(s).size() == n;
    }
    static void press() { ASSERT_EQ(std::system("xdotool key --clearmodifiers alt+space"), 0); }
    static bool quick_ask_visible() {
        auto found = sp::output_with_timeout({"xdotool", {"search", "--onlyvisible", "--name", "^Ask Tolvar$"}}, 5s);
        return found && found->status == 0 && !found->stdout_text.empty();
    }
    // Whether the window comes to be shown (or hidden) within limit: the
    // display takes it in after the app has answered.
    static bool shown_becomes(bool shown, std::chrono::milliseconds limit = step_limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (quick_ask_visible() != shown) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }
    static bool switch_to(WebDriverSession& s, const std::string& handle) {
        return s.command("POST", "/window", {{"handle", handle}}).status == 200;
    }

    // The app with the scripted engine, which gives each request the next
    // reply of `script`.
    WebDriverSession::Options scripted(const TempDir& work, const std::string& script) {
        namespace fs = std::filesystem;
        std::ofstream(work.path() / "engine-script.txt") << script;
        auto o = options();
        o.env["TOLVAR_LLAMA_SERVER"] = (fs::path(TOLVAR_SOURCE_DIR) / "engine" / "tolvar-engine").string();
        o.env["TOLVAR_ENGINE_SCRIPT"] = (work.path() / "engine-script.txt").string();
        return o;
    }
    // The main window's handle once its bridge answers, with the current
    // terms and quick ask on Alt+Space.
    static void quick_ask_on(WebDriverSession& s, std::string& main_handle) {
        ASSERT_TRUE(s.ok()) << s.error();
        ASSERT_TRUE(bridge_ready(s));
        main_handle = handles(s).at(0);
        ASSERT_EQ(settle_settings(s, {{"termsAccepted", "1.1.0"}, {"quickAsk", true}, {"quickAskAccel", "Alt+Space"}})["quickAskBlocked"], false);
    }
    // The tiny model installed as the default through the window in focus.
    static void install_tiny_model(WebDriverSession& s, const TempDir& work) {
        namespace fs = std::filesystem;
        fs::copy_file(tiny_chat_model(), work.path() / "tiny.gguf", fs::copy_options::overwrite_existing);
        auto imported = call_bridge(s, "models_import", {{"path", (work.path() / "tiny.gguf").string()}});
        ASSERT_TRUE(imported.contains("ok")) << imported;
        ASSERT_TRUE(call_bridge(s, "models_set_default", {{"id", imported["ok"]["id"]}}).contains("ok"));
    }
    // The quick-ask window's X id, found by its English title.
    static void quick_window_id(std::string& id) {
        auto found = sp::output_with_timeout({"xdotool", {"search", "--onlyvisible", "--name", "^Ask Tolvar$"}}, 5s);
        ASSERT_TRUE(found && found->status == 0 && !found->stdout_text.empty());
        id = found->stdout_text.substr(0, found->stdout_text.find('\n'));
    }
    // Each key takes the page 100 ms, as on a heavily loaded machine, with
    // the question's field in focus.
    static void slow_keys(WebDriverSession& s) {
        s.execute("document.addEventListener('keydown', () => { const t = performance.now(); while (performance.now() - t < 100); }, true);"
                  " document.getElementById('quick-ask-field').focus(); return true;");
    }
    // The shortcut pressed, and the handle of the second window it opens.
    static void open_quick_ask(WebDriverSession& s, const std::string& main_handle, std::string& quick_handle) {
        press();
        ASSERT_TRUE(handles_become(s, 2, 10s));
        for (const auto& h : handles(s))
            if (h != main_handle) quick_handle = h;
    }
    // Quick ask on with the tiny model as the default, opened by its
    // shortcut: both windows' handles and the quick window's X id, read
    // while its title is still the English one.
    static void open_with_tiny_model(WebDriverSession& s, const TempDir& work, std::string& main_handle,
                                     std::string& quick_handle, std::string& quick_window) {
        ASSERT_NO_FATAL_FAILURE(quick_ask_on(s, main_handle));
        ASSERT_NO_FATAL_FAILURE(install_tiny_model(s, work));
        ASSERT_NO_FATAL_FAILURE(open_quick_ask(s, main_handle, quick_handle));
        ASSERT_NO_FATAL_FAILURE(quick_window_id(quick_window));
    }

    TempDir home;
};

TEST_F(QuickAskWindow, TheShortcutOpensItAndItHandsTheChatOverToMain) {
    WebDriverSession s(options());
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_TRUE(bridge_ready(s));
    const auto main_handle = handles(s).at(0);

    // The main window's quick prompts: nothing stored, "{}" refused, "[]" kept.
    auto settings = settle_settings(s, {{"termsAccepted", "1.1.0"}, {"quickAsk", true}, {"quickAskAccel", "Alt+Space"}});
    ASSERT_EQ(settings["quickAskBlocked"], false) << settings.dump();
    EXPECT_EQ(call_bridge(s, "quick_prompts_get"), json({{"ok", nullptr}}));
    EXPECT_EQ(call_bridge(s, "quick_prompts_set", {{"json", "{}"}}),
              json({{"err", {{"key", "quick_prompts"}, {"kind", "invalid_setting"}, {"reason", "must be a list"}}}}));
    EXPECT_EQ(call_bridge(s, "quick_prompts_get"), json({{"ok", nullptr}})) << "a refused list stores nothing";
    EXPECT_EQ(call_bridge(s, "quick_prompts_set", {{"json", "[]"}}), json({{"ok", nullptr}}));
    EXPECT_EQ(call_bridge(s, "quick_prompts_get"), json({{"ok", "[]"}}));
    EXPECT_EQ(call_bridge(s, "quick_ask_close"), json({{"err", "Command quick_ask_close not allowed by ACL"}}));

    press();
    ASSERT_TRUE(handles_become(s, 2, 10s)) << "no second window";
    std::string quick_handle;
    for (const auto& h : handles(s))
        if (h != main_handle) quick_handle = h;
    ASSERT_TRUE(switch_to(s, quick_handle));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=quick-ask-root]')", 10s));
    EXPECT_EQ(s.execute("return location.search;"), "?quick-ask");
    auto rect = json::parse(s.command("GET", "/window/rect").body)["value"];
    EXPECT_EQ(rect["width"], 560) << rect.dump();
    EXPECT_EQ(rect["height"], 380) << rect.dump();
    EXPECT_TRUE(quick_ask_visible());
    EXPECT_TRUE(s.screenshot(artifact_folder("ui") / "quick-ask.png"));

    // Its own commands pass here; main's do not.
    EXPECT_EQ(call_bridge(s, "settings_get"), json({{"err", "Command settings_get not allowed by ACL"}}));
    auto unknown = call_bridge(s, "quick_ask_consent_answer", {{"requestId", "nobody"}, {"decision", "deny"}});
    EXPECT_EQ(unknown["err"]["kind"], "unknown_consent_request") << unknown.dump();

    const std::string thread = "0f8fad5b-d9cb-469f-a165-70867728950e";
    EXPECT_EQ(call_bridge(s, "quick_ask_open_main", {{"threadId", thread}}), json({{"ok", nullptr}}));
    ASSERT_TRUE(switch_to(s, main_handle));
    EXPECT_TRUE(s.wait_for("return location.hash === '#/chat/" + thread + "'", 5s))
        << s.execute("return location.hash;").value_or("").dump();
    EXPECT_TRUE(shown_becomes(false)) << "handing over hides quick ask";

    // A second press shows the same window again; odd ids open the chat list.
    press();
    EXPECT_TRUE(shown_becomes(true));
    EXPECT_EQ(handles(s).size(), 2u);
    ASSERT_TRUE(switch_to(s, quick_handle));
    for (const json& odd : {json("it's"), json("a/b"), json("a b"), json(std::string(81, 'a')), json(nullptr)}) {
        ASSERT_TRUE(switch_to(s, quick_handle));
        call_bridge(s, "quick_ask_open_main", {{"threadId", odd}});
        ASSERT_TRUE(switch_to(s, main_handle));
        EXPECT_TRUE(s.wait_for("return location.hash === '#/chat'", 5s)) << odd.dump();
        ASSERT_TRUE(go(s, "#/"));
    }
    ASSERT_TRUE(switch_to(s, quick_handle));
    press();
    ASSERT_TRUE(shown_becomes(true));
    call_bridge(s, "quick_ask_close");
    EXPECT_TRUE(shown_becomes(false)) << "the page's close hides it";
}

// The keymap changing as the shortcut is pressed (a keyboard's first key,
// another layout chosen) loses no press: each round changes the keymap while
// the shortcut goes down, and each press must show the hidden window.
TEST_F(QuickAskWindow, APressWhileTheKeymapChangesIsNotLost) {
    WebDriverSession s(options());
    std::string main_handle, quick_handle;
    ASSERT_NO_FATAL_FAILURE(quick_ask_on(s, main_handle));
    ASSERT_NO_FATAL_FAILURE(open_quick_ask(s, main_handle, quick_handle));
    int lost = 0;
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(switch_to(s, quick_handle));
        call_bridge(s, "quick_ask_close");
        ASSERT_TRUE(shown_becomes(false)) << "round " << round;
        ASSERT_EQ(std::system("setxkbmap us & setxkbmap us & xdotool key --clearmodifiers alt+space; s=$?; wait; exit $s"), 0);
        if (!shown_becomes(true)) ++lost;
    }
    EXPECT_EQ(lost, 0) << "presses the app never had, of 20";
}

TEST_F(QuickAskWindow, OldTermsOrALockKeepItShut) {
    WebDriverSession s(options());
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_TRUE(bridge_ready(s));
    auto settings = settle_settings(s, {{"termsAccepted", "1.0.0"}, {"quickAsk", true}});
    ASSERT_EQ(settings["quickAskBlocked"], false) << settings.dump();
    press();
    EXPECT_FALSE(handles_become(s, 2, 1500ms)) << "terms of an older version";

    ASSERT_TRUE(settle_settings(s, {{"termsAccepted", "1.1.0"}}).is_object());
    ASSERT_TRUE(call_bridge(s, "app_lock_enable", {{"password", "correct horse"}}).contains("ok"));
    ASSERT_EQ(call_bridge(s, "app_lock_lock_now")["ok"]["state"], "locked");
    press();
    EXPECT_FALSE(handles_become(s, 2, 1500ms)) << "locked";

    ASSERT_EQ(call_bridge(s, "app_lock_unlock", {{"password", "correct horse"}}), json({{"ok", true}}));
    press();
    EXPECT_TRUE(handles_become(s, 2, 10s)) << "unlocked, with the current terms";
}

// A question the main window asks (a server's check) is not the quick-ask
// window's: it is never shown there, and once answered anywhere it leaves
// every window. The dialog stands outside the page it makes inert, and the
// window follows a language switched in the main window.
TEST_F(QuickAskWindow, OnlyItsOwnQuestionsShowThereAndAnAnsweredOneLeavesEveryWindow) {
    auto o = options();
    o.env["TOLVAR_TEST_CONSENT_QUESTIONS"] = "1";
    WebDriverSession s(o);
    std::string main_handle, quick_handle;
    ASSERT_NO_FATAL_FAILURE(quick_ask_on(s, main_handle));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=consent-dialog]')", 15s))
        << "the main window asks it";

    ASSERT_NO_FATAL_FAILURE(open_quick_ask(s, main_handle, quick_handle));
    ASSERT_TRUE(switch_to(s, quick_handle));
    ASSERT_TRUE(bridge_ready(s));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=quick-ask-root]')", 10s));
    // The page subscribes once it has drawn; a subscription taken before
    // the page's own would be replaced by it and let go unheard.
    ASSERT_TRUE(s.wait_for("return window.__tolvarTest.consentListening()", 10s)) << "the page's own subscription";
    // A second subscription of this page, read where the app pushes its frames.
    ASSERT_TRUE(s.execute(
        "window.__asked = [];"
        "const deliver = window.__TOLVAR_IPC__.deliver;"
        "window.__TOLVAR_IPC__.deliver = (id, frame) => {"
        "  if (id !== 9001) return deliver(id, frame);"
        "  const f = typeof frame === 'string' ? JSON.parse(frame) : frame;"
        "  if (f.message) window.__asked.push(f.message);"
        "};"
        "return true;"));
    EXPECT_EQ(call_bridge(s, "quick_ask_consent_events", {{"onEvent", "__CHANNEL__:9001"}}), json({{"ok", nullptr}}));
    EXPECT_FALSE(script_truth(s, "return !!document.querySelector('main [data-testid=consent-gone-region]');"))
        << "the dialog is not inside the page it makes inert";

    // The main window's question, answered through the commands as another window would.
    ASSERT_TRUE(switch_to(s, main_handle));
    ASSERT_TRUE(s.execute(
        "window.__waiting = [];"
        "const deliver = window.__TOLVAR_IPC__.deliver;"
        "window.__TOLVAR_IPC__.deliver = (id, frame) => {"
        "  if (id !== 9002) return deliver(id, frame);"
        "  const f = typeof frame === 'string' ? JSON.parse(frame) : frame;"
        "  if (f.message) window.__waiting.push(f.message);"
        "};"
        "return true;"));
    EXPECT_EQ(call_bridge(s, "network_consent_events", {{"onEvent", "__CHANNEL__:9002"}}), json({{"ok", nullptr}}));
    ASSERT_TRUE(s.wait_for("return window.__waiting.length === 1", 10s));
    const std::string id = s.execute("return window.__waiting[0].requestId;")->get<std::string>();
    EXPECT_EQ(call_bridge(s, "network_consent_answer", {{"requestId", id}, {"decision", "deny"}}), json({{"ok", nullptr}}));
    EXPECT_TRUE(s.wait_for("return !document.querySelector('[data-testid=consent-dialog]')", 10s))
        << "answered elsewhere, it leaves the main window too";
    auto again = call_bridge(s, "network_consent_answer", {{"requestId", id}, {"decision", "deny"}});
    EXPECT_EQ(again["err"]["kind"], "unknown_consent_request") << "answered once: " << again.dump();

    ASSERT_TRUE(switch_to(s, quick_handle));
    ASSERT_TRUE(s.wait_for("return window.__asked.some((m) => m.settled && m.requestId === '" + id + "')", 10s))
        << s.execute("return window.__asked;")->dump();
    EXPECT_EQ(s.execute("return window.__asked.filter((m) => !m.settled).length;").value_or(nullptr), json(0))
        << "the main window's question never came here";
    EXPECT_FALSE(script_truth(s, "return !!document.querySelector('[data-testid=consent-dialog]');"));
    EXPECT_TRUE(script_truth(s, "return !document.querySelector('[data-testid=quick-ask]').inert;"));
    auto bad = call_bridge(s, "quick_ask_consent_answer", {{"requestId", id}, {"decision", "maybe"}});
    ASSERT_TRUE(bad.contains("err")) << bad.dump();
    EXPECT_TRUE(bad["err"].get<std::string>().starts_with("invalid args `decision` for command `quick_ask_consent_answer`"))
        << bad.dump();

    // The language switched in the main window while this one was hidden.
    call_bridge(s, "quick_ask_close");
    ASSERT_TRUE(switch_to(s, main_handle));
    auto set = s.execute_async("window.__tolvarTest.updateSettings({language: 'ar'}).then(() => arguments[0](true), () => arguments[0](false));");
    ASSERT_TRUE(set && *set == true);
    press();
    ASSERT_TRUE(switch_to(s, quick_handle));
    EXPECT_TRUE(s.wait_for("return document.documentElement.lang === 'ar' && document.documentElement.dir === 'rtl' &&"
                           " document.querySelector('[data-testid=quick-ask-ask]').textContent === 'اسأل'", 10s))
        << s.execute("return document.documentElement.lang + ' ' + document.body.innerText;").value_or("").dump();
}

// The page itself, in English and Arabic: without a model it says so and
// cannot ask; with one it asks, streams the answer into its chat, and
// "Open in Tolvar" opens that chat in the main window.
TEST_F(QuickAskWindow, ThePageAsksStreamsTheAnswerAndOpensItsChatInMain) {
    TempDir work;
    WebDriverSession s(scripted(work, "Paris is the capital.\n---reply---\nParis is the capital.\n"));
    std::string main_handle, quick_handle;
    ASSERT_NO_FATAL_FAILURE(quick_ask_on(s, main_handle));
    ASSERT_NO_FATAL_FAILURE(open_quick_ask(s, main_handle, quick_handle));
    ASSERT_TRUE(switch_to(s, quick_handle));

    struct Words { std::string lang, no_model, ask, open; };
    for (const Words& w : {Words{"en", "No model is installed yet. Install one to start chatting.", "Ask", "Open in Tolvar"},
                           Words{"ar", "لم يُثبَّت أي نموذج بعد. ثبّت نموذجًا لتبدأ المحادثة.", "اسأل", "فتح في Tolvar"}}) {
        SCOPED_TRACE(w.lang);
        ASSERT_TRUE(switch_to(s, main_handle));
        // Through the page's settings, which keep the language where the quick-ask page reads it first.
        auto set = s.execute_async("window.__tolvarTest.updateSettings({language: arguments[0]}).then(() => arguments[1](true), () => arguments[1](false));",
                                   json::array({w.lang}));
        ASSERT_TRUE(set && *set == true);
        ASSERT_TRUE(switch_to(s, quick_handle));
        s.execute("window.__old = true; location.reload(); return true;");
        ASSERT_TRUE(s.wait_for("return !window.__old && !!document.querySelector('[data-testid=quick-ask-no-model]')", 15s))
            << s.execute("return document.body.innerText;").value_or("").dump();
        EXPECT_EQ(text_of(s, "[data-testid=quick-ask-no-model]"), w.no_model);
        EXPECT_EQ(text_of(s, "[data-testid=quick-ask-ask]"), w.ask);
        EXPECT_EQ(text_of(s, "[data-testid=quick-ask-open-main]"), w.open);
        EXPECT_FALSE(s.execute("return !!document.querySelector('[data-testid=quick-ask-presets]');")->get<bool>());
        EXPECT_TRUE(s.execute("return document.querySelector('[data-testid=quick-ask-ask]').matches(':disabled, [aria-disabled=true]');")->get<bool>());
        shot(s, "quick-ask-no-model-" + w.lang);
    }

    // A model, then a question asked in the window (in Arabic, as left).
    ASSERT_TRUE(switch_to(s, main_handle));
    ASSERT_NO_FATAL_FAILURE(install_tiny_model(s, work));
    ASSERT_TRUE(switch_to(s, quick_handle));
    s.execute("window.__old = true; location.reload(); return true;");
    ASSERT_TRUE(s.wait_for("return !window.__old && !!document.querySelector('[data-testid=quick-ask-presets]')", 15s))
        << s.execute("return document.body.innerText;").value_or("").dump();
    shot(s, "quick-ask-presets-ar");
    ASSERT_TRUE(s.execute("const f = document.getElementById('quick-ask-field');"
                          " Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(f, 'What is the capital of France?');"
                          " f.dispatchEvent(new Event('input', {bubbles: true}));"
                          " document.querySelector('[data-testid=quick-ask-ask]').click(); return true;"));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=quick-ask-message][data-role=assistant]') &&"
                           " !document.querySelector('[data-testid=quick-ask-stop]')", 120s))
        << s.execute("return document.body.innerText;").value_or("").dump();
    EXPECT_EQ(text_of(s, "[data-testid=quick-ask-message][data-role=user]"), "What is the capital of France?");
    EXPECT_NE(text_of(s, "[data-testid=quick-ask-message][data-role=assistant]").find("Paris"), std::string::npos);
    EXPECT_EQ(s.execute("return document.getElementById('quick-ask-field').value;").value_or(nullptr), json("")) << "the field empties on ask";
    shot(s, "quick-ask-answer-ar");
    ASSERT_TRUE(switch_to(s, main_handle));
    auto english = s.execute_async("window.__tolvarTest.updateSettings({language: 'en'}).then(() => arguments[0](true), () => arguments[0](false));");
    ASSERT_TRUE(english && *english == true);
    ASSERT_TRUE(switch_to(s, quick_handle));
    s.execute("window.__old = true; location.reload(); return true;");
    ASSERT_TRUE(s.wait_for("return !window.__old && document.documentElement.lang === 'en' &&"
                           " !!document.querySelector('[data-testid=quick-ask-message][data-role=assistant]')", 15s));
    shot(s, "quick-ask-answer-en");
    auto state = call_bridge(s, "quick_ask_state");
    const std::string thread = state["ok"]["threadId"];
    ASSERT_TRUE(click(s, "[data-testid=quick-ask-open-main]"));
    ASSERT_TRUE(switch_to(s, main_handle));
    EXPECT_TRUE(s.wait_for("return location.hash === '#/chat/" + thread + "'", 5s)) << s.execute("return location.hash;").value_or("").dump();
    EXPECT_TRUE(s.wait_for("return document.body.innerText.includes('What is the capital of France?')", 10s));
    // The chat the other window made is named in the header and listed in the sidebar at once.
    const auto thread_shown = call_bridge(s, "chat_threads_list", json::object());
    std::string title;
    for (const auto& t : thread_shown["ok"])
        if (t["id"] == thread) title = t["title"];
    ASSERT_FALSE(title.empty()) << thread_shown;
    EXPECT_TRUE(s.wait_for("return document.querySelector('[data-testid=chat-bar-title]')?.textContent === " + json(title).dump() +
                           " && !!document.querySelector('[data-testid=thread-row][data-id=\"" + thread + "\"]')", 10s))
        << s.execute("return document.querySelector('[data-testid=chat-bar-title]')?.textContent + ' | ' +"
                     " [...document.querySelectorAll('[data-testid=thread-row]')].map((r) => r.dataset.id).join();").value_or("").dump();
}

// A question typed through the X server 15 ms a key and Ask pressed with the
// pointer at once, in English and Arabic: what is asked is the whole typed
// text, and it is answered.
TEST_F(QuickAskWindow, AQuestionAskedTheMomentItIsTypedGoesWhole) {
    TempDir work;
    WebDriverSession s(scripted(work, "Green.\n---reply---\nGreen.\n---reply---\nGreen.\n---reply---\nGreen.\n"));
    std::string main_handle, quick_handle, quick_window;
    ASSERT_NO_FATAL_FAILURE(open_with_tiny_model(s, work, main_handle, quick_handle, quick_window));

    for (const std::string lang : {"en", "ar"}) {
        SCOPED_TRACE(lang);
        ASSERT_TRUE(switch_to(s, main_handle));
        auto set = s.execute_async("window.__tolvarTest.updateSettings({language: arguments[0]}).then(() => arguments[1](true), () => arguments[1](false));",
                                   json::array({lang}));
        ASSERT_TRUE(set && *set == true);
        ASSERT_TRUE(switch_to(s, quick_handle));
        if (lang == "en") {
            // Every other fence the window puts carries Shift, which the page
            // reads to tell a fence from the one before it.
            auto marks = s.execute_async(
                "const done = arguments[0]; const seen = [];"
                " const note = (e) => { if (e.key === 'F20') seen.push(e.shiftKey); };"
                " window.addEventListener('keydown', note, true);"
                " const put = (marked) => window.webkit.messageHandlers.tolvar.postMessage({cmd: 'plugin:window|key_fence', args: {marked}});"
                " const until = Date.now() + 20000;"
                " const wait = () => { if (seen.length >= 2 || Date.now() > until) { window.removeEventListener('keydown', note, true); done(seen); }"
                " else setTimeout(wait, 20); };"
                " put(false).then(() => put(true)).then(wait, (e) => done(String(e)));");
            ASSERT_TRUE(marks);
            EXPECT_EQ(*marks, json::array({false, true}));
        }
        // The page is drawn before its stored chat answers, so the answer
        // asked for in English is awaited in Arabic, not read at once.
        const int answers = lang == "en" ? 0 : 1;
        s.execute("window.__old = true; location.reload(); return true;");
        ASSERT_TRUE(s.wait_for("return !window.__old && document.documentElement.lang === " + json(lang).dump() +
                               " && !!document.querySelector('[data-testid=quick-ask-ask]') && !document.querySelector('[data-testid=quick-ask-no-model]') &&"
                               " document.querySelectorAll('[data-testid=quick-ask-message][data-role=assistant]').length === " + std::to_string(answers), 15s))
            << s.execute("return document.body.innerText;").value_or("").dump();
        // Each key takes the page 100 ms, as on a heavily loaded machine, so
        // keys typed 15 ms apart are still queued when the press comes, and
        // the page is handed them for longer than the longest wait of a
        // press (the question is some 80 keys).
        slow_keys(s);
        // What the page was handed, in its order: each key's and press's
        // stamp, and where the form was sent.
        s.execute("window.__handed = []; const note = (e) => window.__handed.push(`${e.type} ${e.key ?? e.detail} ${Math.round(e.timeStamp)}`);"
                  " window.addEventListener('keydown', note, true); window.addEventListener('click', note, true);"
                  " document.addEventListener('submit', () => window.__handed.push('submit'), true); return true;");
        const json ask_at = middle_of(s, "[data-testid=quick-ask-ask]");
        ASSERT_TRUE(ask_at.is_array());
        const std::string question = lang == "en" ? "What colour is fresh green grass in the early morning light, after a night of rain?"
                                                  : "What colour is the quiet sea at dawn when the first boats go out to fish?";
        ASSERT_TRUE(x_type_into(quick_window, question));
        ASSERT_TRUE(press_at(s, ask_at));
        // The chat asked in before is shown: its answer is one more.
        ASSERT_TRUE(s.wait_for("return document.querySelectorAll('[data-testid=quick-ask-message][data-role=assistant]').length === " +
                                   std::to_string(answers + 1) + " && !document.querySelector('[data-testid=quick-ask-stop]')", 120s))
            << s.execute("return document.body.innerText;").value_or("").dump();
        EXPECT_EQ(s.execute("return [...document.querySelectorAll('[data-testid=quick-ask-message][data-role=user]')].at(-1)?.textContent;")
                      .value_or(nullptr),
                  json(question))
            // Where the keys the question lacks went: still coming into the
            // field after it was asked, or to another window.
            << s.execute("return JSON.stringify({field: document.getElementById('quick-ask-field')?.value, focused: document.hasFocus(),"
                         " at: document.activeElement?.id, handed: window.__handed});").value_or(nullptr).dump();
        shot(s, "quick-ask-asked-at-once-" + lang);
    }
}

// The window stalled (its process stopped) right after Ask was pressed with
// the question's keys still on their way, for longer than the page's
// longest wait: the page's clock runs out first, yet the keys are held by
// the window, so the question asked once it runs again is the whole one.
TEST_F(QuickAskWindow, AQuestionAskedAsTheWindowStallsGoesWhole) {
    TempDir work;
    WebDriverSession s(scripted(work, "Green.\n"));
    std::string main_handle, quick_handle, quick_window;
    ASSERT_NO_FATAL_FAILURE(open_with_tiny_model(s, work, main_handle, quick_handle, quick_window));
    ASSERT_TRUE(switch_to(s, quick_handle));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=quick-ask-ask]') && !document.querySelector('[data-testid=quick-ask-no-model]')", 15s));
    // Keys the page takes 100 ms each, so most are still the window's when it stops.
    slow_keys(s);
    const json ask_at = middle_of(s, "[data-testid=quick-ask-ask]");
    const std::string question = "Which birds sing first when the sun comes up over the hills in spring?";
    ASSERT_TRUE(x_type_into(quick_window, question));
    ASSERT_TRUE(press_at(s, ask_at));
    // Past the page's longest wait once the window has put its fence (30 s).
    ASSERT_TRUE(signal_process(s.app_pid(), SIGSTOP));
    std::this_thread::sleep_for(33s);
    ASSERT_TRUE(signal_process(s.app_pid(), SIGCONT));
    ASSERT_TRUE(s.wait_for("return document.querySelectorAll('[data-testid=quick-ask-message][data-role=assistant]').length === 1"
                           " && !document.querySelector('[data-testid=quick-ask-stop]')", 120s))
        << s.execute("return document.body.innerText;").value_or("").dump();
    EXPECT_EQ(s.execute("return [...document.querySelectorAll('[data-testid=quick-ask-message][data-role=user]')].at(-1)?.textContent;")
                  .value_or(nullptr),
              json(question))
        << s.execute("return document.getElementById('quick-ask-field')?.value;").value_or(nullptr).dump();
    EXPECT_EQ(s.execute("return document.getElementById('quick-ask-field')?.value;").value_or(nullptr), json(""));
}

}  // namespace
}  // namespace tolvar::testing
