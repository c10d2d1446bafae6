// The short lines of a turn in the real app under Xvfb, over WebDriver, in
// English and Arabic: a reply written here while a named or unnamed paired
// computer slept, one that could not search the web offline, the divider
// where the chat changed model, and the on-device details that the chat
// settings' switch turns on, expanded and collapsed (those turns are stored
// the way the chat service stores them); and a reply from a server the
// person added, which waited for their yes, marked with a link to the
// Network page; and the live details while this computer's model writes,
// then the Models library's memory line.
// Each state leaves a screenshot under build/test-artifacts/ui/.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "support/engine_server.h"
#include "support/prerequisite.h"
#include "support/temp_dir.h"
#include "support/tiny_model.h"
#include "support/tool_run.h"
#include "support/walk_steps.h"
#include "support/webdriver.h"

namespace tolvar::testing::turn_lines_walk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

struct Words {
    std::string lang, asleep_named, asleep_all, offline, switched, speed, ttft, load, expand;
};

class TurnLinesWalk : public ::testing::Test {
protected:
    void SetUp() override { TOLVAR_NEEDS(std::getenv("DISPLAY"), "needs a display (run under xvfb-run)"); }
    fs::path data() const { return home.path() / "tolvar"; }

    // Runs a store statement, again while the app holds the write lock.
    ToolRun tool(const std::string& line) {
        auto run = run_tool_past_lock(line);
        EXPECT_EQ(run.status, 0) << line << "\n" << run.text;
        return run;
    }
    void sql(const std::string& query) { tool("sql " + shell_quote(data().string()) + " " + shell_quote(query)); }

    static std::string texts(WebDriverSession& s, const std::string& selector) {
        auto v = s.execute("return [...document.querySelectorAll(arguments[0])].map(e => e.textContent).join('|');", {selector});
        return v && v->is_string() ? v->get<std::string>() : std::string();
    }

    // The texts joined, once they read want (see script_when).
    static std::string texts_when(WebDriverSession& s, const std::string& selector, const std::string& want) {
        return script_when(s, "return [...document.querySelectorAll(" + json(selector).dump() + ")].map(e => e.textContent).join('|');", want);
    }

    static std::string text(WebDriverSession& s, const std::string& script) {
        auto v = s.execute(script);
        return v && v->is_string() ? v->get<std::string>() : std::string();
    }

    // Types into the composer as its input handler sees it, then presses Enter.
    static void send(WebDriverSession& s, const std::string& words) {
        s.execute("const f = document.getElementById('composer-message'); f.focus();"
                  " Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(f, arguments[0]);"
                  " f.dispatchEvent(new Event('input', {bubbles: true}));"
                  " f.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true})); return true;",
                  json::array({words}));
    }

    static bool reload(WebDriverSession& s, const std::string& hash) {
        s.execute("window.__old = true; location.hash = arguments[0]; location.reload(); return true;", json::array({hash}));
        return s.wait_for("return !window.__old && document.querySelectorAll('[data-testid=message-assistant]').length === 3", 30s);
    }

    TempDir home;
};

TEST_F(TurnLinesWalk, HouseOfflineSwitchAndOnDeviceDetailsInEnglishAndArabic) {
    WebDriverSession s(options_with_data_home(home.path()));
    ASSERT_TRUE(s.ok()) << s.error();
    s.command("POST", "/window/rect", {{"width", 1120}, {"height", 860}});
    ASSERT_TRUE(bridge_ready(s));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=screen-chat]')", 30s));

    // Three turns: the first two answered here while paired computers slept
    // (one named, then none named), the second on another model, the third
    // offline with its speed and timings kept.
    auto seeded = tool("chat seed " + shell_quote(data().string()) + " 6 'Turn lines' --model local/first-model");
    ASSERT_TRUE(seeded.json.is_object()) << seeded.text;
    const std::string id = seeded.json.value("id", std::string());
    ASSERT_FALSE(id.empty());
    sql("UPDATE message SET notice_kind = 'house_asleep', notice_text = 'Study PC' WHERE content = 'Answer 1'");
    sql("UPDATE message SET notice_kind = 'house_asleep', notice_text = '', model_ref = 'local/second-model' WHERE content = 'Answer 2'");
    sql("UPDATE message SET notice_kind = 'web_offline', notice_text = '', model_ref = 'local/second-model', tps = 12.5,"
        " ttft_ms = 85, tokens_out = 42, tokens_in = 120, load_ms = 1500 WHERE content = 'Answer 3'");

    for (const Words& w : {Words{"en", "Study PC is asleep. This reply is from this device.",
                                 "Your other devices are asleep. This reply is from this device.",
                                 "You are offline, so the web cannot be searched.", "Switched to ", "12.5 tok/s", "85 ms TTFT",
                                 "1.5 s load", "Expand speed and memory details"},
                           Words{"ar", "Study PC نائم. هذا الرد من هذا الجهاز.", "أجهزتك الأخرى نائمة. هذا الرد من هذا الجهاز.",
                                 "أنت غير متصل، لذا لا يمكن البحث في الويب.", "تم التبديل إلى ", "12.5 رمز/ث",
                                 "85 مللي ث حتى أول رمز", "1.5 ث للتحميل", "توسيع تفاصيل السرعة والذاكرة"}}) {
        SCOPED_TRACE(w.lang);
        ASSERT_TRUE(call_bridge(s, "settings_set", {{"patch", {{"language", w.lang}}}}).contains("ok"));
        s.execute("localStorage.removeItem('tolvar.chat.telemetryHud'); localStorage.removeItem('tolvar.chat.telemetryHudExpanded'); return true;");
        ASSERT_TRUE(reload(s, "#/chat/" + id)) << text_of(s, "[data-testid=screen-chat]");
        ASSERT_TRUE(s.wait_for(std::string("return document.documentElement.dir === '") + (w.lang == "ar" ? "rtl" : "ltr") + "'", 5s));

        // Each reply says where it came from; the first two were asleep, the
        // third offline; the others carry no such line.
        EXPECT_EQ(texts_when(s, "[data-testid=message-assistant] [data-testid=house-asleep]", w.asleep_named + "|" + w.asleep_all),
                  w.asleep_named + "|" + w.asleep_all);
        EXPECT_EQ(texts_when(s, "[data-testid=message-assistant] [data-testid=web-offline]", w.offline), w.offline);
        EXPECT_EQ(text(s, "return document.querySelectorAll('[data-testid=message-assistant]')[2]?.querySelector('[data-testid=house-asleep]')?.textContent ?? '-';"), "-");
        // No devices are paired here, so no reply names who answered it.
        EXPECT_EQ(texts(s, "[data-testid=answered-by]"), "");

        // The model changed at the second turn only: its question carries the divider.
        auto divider = s.execute("const u = [...document.querySelectorAll('[data-testid=message-user]')];"
                                 " return u.map(e => e.querySelector('[data-testid=model-switch-divider]')?.textContent ?? '-').join('|');");
        ASSERT_TRUE(divider && divider->is_string());
        const std::string lines = divider->get<std::string>();
        EXPECT_TRUE(lines.starts_with("-|" + w.switched) && lines.ends_with("|-")) << lines;
        EXPECT_EQ(text(s, "return document.querySelector('[data-testid=model-switch-divider]')?.title ?? '';"),
                  w.lang == "en" ? "Your memories and this conversation carry over." : "تنتقل ذكرياتك وهذه المحادثة معك.");
        // With the details off, the plain speed line.
        EXPECT_EQ(texts_when(s, "[data-testid=speed-line]", w.speed), w.speed);
        EXPECT_EQ(texts(s, "[data-testid=telemetry-hud]"), "");
        shot(s, "turn-lines-" + w.lang);

        // The chat settings' switch turns the details on; back in the chat
        // the third reply shows them expanded, with this computer's memory.
        ASSERT_TRUE(go(s, "#/settings/chat"));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('#chat-telemetry-hud')", 10s));
        ASSERT_TRUE(click(s, "#chat-telemetry-hud"));
        EXPECT_TRUE(s.wait_for("return localStorage.getItem('tolvar.chat.telemetryHud') === 'true' &&"
                               " document.querySelector('#chat-telemetry-hud').getAttribute('aria-checked') === 'true'", 5s));
        shot(s, "turn-lines-switch-" + w.lang);
        s.execute("location.hash = '#/chat/' + encodeURIComponent(arguments[0]); return true;", json::array({id}));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=telemetry-hud] [data-testid=telemetry-hud-memory]')", 15s))
            << texts(s, "[data-testid=telemetry-hud]");
        const std::string hud = texts(s, "[data-testid=telemetry-hud]");
        for (const std::string& part : {w.speed, w.ttft, w.load})
            EXPECT_NE(hud.find(part), std::string::npos) << part << " in " << hud;
        EXPECT_EQ(texts(s, "[data-testid=speed-line]"), "");
        shot(s, "turn-lines-details-" + w.lang);

        // Collapsed: only the speed, and the choice is kept.
        ASSERT_TRUE(click(s, "[data-testid=telemetry-hud-toggle]"));
        EXPECT_TRUE(s.wait_for("return localStorage.getItem('tolvar.chat.telemetryHudExpanded') === 'false'", 5s));
        EXPECT_EQ(texts_when(s, "[data-testid=telemetry-hud] > span", w.speed), w.speed);
        EXPECT_EQ(text(s, "return document.querySelector('[data-testid=telemetry-hud-toggle]')?.getAttribute('aria-label') ?? '';"),
                  w.expand);
        shot(s, "turn-lines-details-collapsed-" + w.lang);
    }
}

TEST_F(TurnLinesWalk, AReplyThatWaitedForAYesIsMarkedInEnglishAndArabic) {
    TOLVAR_NEEDS(std::getenv("DBUS_SESSION_BUS_ADDRESS"), "needs a session bus");
    TempDir work;
    // Room for the chat's own instructions before the question.
    EngineServer server("K", work.path() / "engine.log", 4096);
    ASSERT_TRUE(server.ready(30s));
    WebDriverSession s(options_with_data_home(home.path()));
    ASSERT_TRUE(s.ok()) << s.error();
    s.command("POST", "/window/rect", {{"width", 1120}, {"height", 860}});
    ASSERT_TRUE(bridge_ready(s));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=screen-chat]')", 30s));
    ASSERT_TRUE(call_bridge(s, "settings_set", {{"patch", {{"onboardingDone", true}}}}).contains("ok"));
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/v1";
    auto added = call_bridge(s, "providers_add", {{"provider", {{"label", "Lab"}, {"baseUrl", url}, {"models", {"tiny"}}, {"token", "K"}}}});
    ASSERT_TRUE(added.contains("ok")) << added;
    const std::string lab = added["ok"].value("id", std::string());
    ASSERT_FALSE(lab.empty()) << added;

    for (const std::string lang : {"en", "ar"}) {
        SCOPED_TRACE(lang);
        ASSERT_TRUE(call_bridge(s, "settings_set", {{"patch", {{"language", lang}}}}).contains("ok"));
        auto made = call_bridge(s, "chat_thread_create", {{"modelRef", {{"provider", "cloud:" + lab}, {"model", "tiny"}}}});
        ASSERT_TRUE(made.contains("ok")) << made;
        const std::string id = made["ok"]["id"];
        ASSERT_TRUE(call_bridge(s, "chat_thread_update", {{"id", id}, {"params", {{"maxTokens", 8}}}}).contains("ok"));
        s.execute("window.__old = true; location.hash = '#/chat/' + encodeURIComponent(arguments[0]); location.reload(); return true;",
                  json::array({id}));
        ASSERT_TRUE(s.wait_for("return !window.__old && !!document.getElementById('composer-message') &&"
                               " window.__tolvarTest.openThread() === " + json(id).dump(), 30s));
        ASSERT_TRUE(s.wait_for(std::string("return document.documentElement.dir === '") + (lang == "ar" ? "rtl" : "ltr") + "'", 5s));
        send(s, "Hello");
        // The server is asked for a yes each time: this reply waits for it.
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=consent-send]')", 20s))
            << text_of(s, "[data-testid=screen-chat]");
        ASSERT_TRUE(click(s, "[data-testid=consent-send]"));
        ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=message-streaming]') &&"
                               " !!document.querySelector('[data-testid=message-assistant] [data-testid=asked-permission]')", 60s))
            << text_of(s, "[data-testid=screen-chat]") << read_file(work.path() / "engine.log").substr(0, 4000);
        const std::string asked = lang == "en" ? "Asked for permission" : "طُلب الإذن";
        EXPECT_EQ(text_when(s, "[data-testid=asked-permission]", asked), asked);
        EXPECT_EQ(text(s, "return document.querySelector('[data-testid=asked-permission]')?.getAttribute('href') ?? '';"), "#/network");
        EXPECT_EQ(text(s, "return document.querySelector('[data-testid=asked-permission]')?.title ?? '';"),
                  lang == "en" ? "This reply waited for you to allow a connection. See the Network page for the record."
                               : "انتظر هذا الرد حتى تسمح باتصال. راجع صفحة الشبكة للاطلاع على السجل.");
        shot(s, "turn-lines-asked-" + lang);
        // The question came before the first reply only; a reply that asked
        // nothing carries no mark.
        EXPECT_EQ(text(s, "return String(document.querySelectorAll('[data-testid=asked-permission]').length);"), "1");
    }
}

TEST_F(TurnLinesWalk, TheDetailsFollowALocalReplyLiveInEnglishAndArabic) {
    TempDir picks;
    auto o = options_with_data_home(home.path());
    o.env["TOLVAR_LLAMA_SERVER"] = (fs::path(TOLVAR_SOURCE_DIR) / "engine" / "tolvar-engine").string();
    WebDriverSession s(o);
    ASSERT_TRUE(s.ok()) << s.error();
    s.command("POST", "/window/rect", {{"width", 1120}, {"height", 860}});
    ASSERT_TRUE(bridge_ready(s));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=screen-chat]')", 30s));
    fs::copy_file(tiny_chat_model(), picks.path() / "tiny.gguf");
    auto imported = call_bridge(s, "models_import", {{"path", (picks.path() / "tiny.gguf").string()}});
    ASSERT_TRUE(imported.contains("ok")) << imported;
    ASSERT_TRUE(call_bridge(s, "models_set_default", {{"id", imported["ok"]["id"]}}).contains("ok"));

    for (const std::string lang : {"en", "ar"}) {
        SCOPED_TRACE(lang);
        ASSERT_TRUE(call_bridge(s, "settings_set", {{"patch", {{"language", lang}}}}).contains("ok"));
        auto made = call_bridge(s, "chat_thread_create", json::object());
        ASSERT_TRUE(made.contains("ok")) << made;
        const std::string id = made["ok"]["id"];
        ASSERT_TRUE(call_bridge(s, "chat_thread_update", {{"id", id}, {"params", {{"maxTokens", 48}}}}).contains("ok"));
        s.execute("localStorage.setItem('tolvar.chat.telemetryHud', 'true'); localStorage.removeItem('tolvar.chat.telemetryHudExpanded');"
                  " window.__old = true; location.hash = '#/chat/' + encodeURIComponent(arguments[0]); location.reload(); return true;",
                  json::array({id}));
        ASSERT_TRUE(s.wait_for("return !window.__old && !!document.getElementById('composer-message') &&"
                               " window.__tolvarTest.openThread() === " + json(id).dump(), 30s));
        // Watch the live details from inside the page: they may come and go quickly.
        s.execute("window.__live = []; new MutationObserver(() => { const e = document.querySelector('[data-testid=telemetry-hud-live]');"
                  " if (e) window.__live.push(e.getAttribute('role') + ':' + e.textContent); }).observe(document.body,"
                  " {subtree: true, childList: true, characterData: true}); return true;");
        send(s, "Hello");
        ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=message-streaming]') &&"
                               " !!document.querySelector('[data-testid=message-assistant] [data-testid=telemetry-hud]')", 120s))
            << text_of(s, "[data-testid=screen-chat]");
        const std::string live = text(s, "return window.__live.join('\\n');");
        const std::string word = lang == "en" ? "Live" : "مباشر";
        EXPECT_NE(live.find("status:"), std::string::npos) << live;
        EXPECT_NE(live.find(word), std::string::npos) << live;
        // Finished: speed and the model's share of this computer's memory, with its meter.
        const std::string hud = text_of(s, "[data-testid=message-assistant] [data-testid=telemetry-hud]");
        EXPECT_NE(hud.find(lang == "en" ? " tok/s" : " رمز/ث"), std::string::npos) << hud;
        EXPECT_NE(hud.find(lang == "en" ? " RAM" : "ذاكرة"), std::string::npos) << hud;
        EXPECT_EQ(text(s, "return document.querySelector('[data-testid=telemetry-hud] meter')?.getAttribute('aria-label')?.split(':')[0] ?? '';"),
                  lang == "en" ? "Active memory footprint" : "حجم الذاكرة النشطة");
        EXPECT_EQ(texts(s, "[data-testid=speed-line]"), "");
        shot(s, "turn-lines-live-done-" + lang);

        // The Models library says how much of the usable memory the loaded model takes.
        ASSERT_TRUE(go(s, "#/models"));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=models-ram-hud]')", 20s))
            << text_of(s, "[data-testid=screen-models]");
        const std::string line = text_of(s, "[data-testid=models-ram-line]");
        EXPECT_TRUE(line.ends_with(lang == "en" ? " usable RAM (loaded)" : " ذاكرة متاحة (محمَّل)")) << line;
        EXPECT_TRUE(s.wait_for("const m = document.querySelector('[data-testid=models-ram-meter]'); return !!m && m.value >= 1 && m.value <= 100;", 5s));
        shot(s, "turn-lines-models-ram-" + lang);
    }
}

}  // namespace
}  // namespace tolvar::testing::turn_lines_walk
