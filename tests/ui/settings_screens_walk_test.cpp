// The navigation's marks and the settings screens in the real app under
// Xvfb, over WebDriver, in English and Arabic: the Today count coming with a
// due reminder and going once it is done, the Settings dot while start-up
// needs a look, the receipt section, the general, appearance and chat rows
// with a refused write on its row, and the settings search landing on a
// drawn row for every row it offers.
// Each view leaves a screenshot under build/test-artifacts/ui/ (and under
// TOLVAR_SHOTS_DIR when it is set).
#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "support/closed_port.h"
#include "support/prerequisite.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"
#include "support/walk_steps.h"
#include "support/webdriver.h"
#include "x_client.h"

namespace tolvar::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;


class SettingsScreens : public ::testing::Test {
protected:
    void SetUp() override {
        TOLVAR_NEEDS(std::getenv("DISPLAY"), "needs a display (run under xvfb-run)");
        TOLVAR_NEEDS(std::getenv("DBUS_SESSION_BUS_ADDRESS"), "needs a session bus");
    }

    std::unique_ptr<WebDriverSession> open(bool interrupted = false) {
        auto o = options_with_data_home(home.path());
        o.env["TOLVAR_LLAMA_SERVER"] = (fs::path(TOLVAR_SOURCE_DIR) / "engine" / "tolvar-engine").string();
        if (interrupted) {
            // An export that stopped half way, as a crash would leave it.
            auto put = run_tool("sql " + shell_quote((home.path() / "tolvar").string()) +
                                " \"INSERT INTO interrupted_operation VALUES ('op-1', 'export', 'x', 'started',"
                                " '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')\"");
            EXPECT_EQ(put.status, 0) << put.text;
        }
        auto s = std::make_unique<WebDriverSession>(o);
        if (!s->ok()) return s;
        s->command("POST", "/window/rect", {{"width", 1280}, {"height", 900}});
        EXPECT_TRUE(bridge_ready(*s));
        EXPECT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=shell]')", 30s));
        // Every walk here starts by changing the settings, which the page
        // takes only once it has read them.
        EXPECT_TRUE(s->wait_for("return window.__tolvarTest?.settingsReady?.() === true", 30s));
        return s;
    }
    static void shot(WebDriverSession& s, const std::string& name) {
        s.execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
        EXPECT_TRUE(s.screenshot(artifact_folder("ui") / (name + ".png"))) << name;
        if (const char* extra = std::getenv("TOLVAR_SHOTS_DIR")) {
            fs::create_directories(extra);
            (void)s.screenshot(fs::path(extra) / (name + ".png"));
        }
    }
    static std::string page_date(WebDriverSession& s) {
        return script_text(s, "const d = new Date();"
                       "return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;");
    }

    TempDir home;
};

// The Today count comes with a due reminder and goes once it is done, from
// the Today screen as a person marks it; the same in Arabic.
TEST_F(SettingsScreens, TheTodayCountComesWithADueReminderAndGoesWhenItIsDone) {
    auto session = open();
    ASSERT_TRUE(session->ok()) << session->error();
    auto& s = *session;
    const std::string count = "document.querySelector('[data-testid=nav-count-today]')";
    EXPECT_TRUE(script_truth(s, "return !" + count)) << "nothing is due yet";
    for (const std::string lang : {"en", "ar"}) {
        ASSERT_TRUE(language(s, lang));
        auto made = call_bridge(s, "ledger_record", {{"what", "Call Ann back"}, {"toWhom", "Ann"}, {"dueDate", page_date(s)},
                                                     {"linkedVersionIds", json::array()}, {"requestId", "due-" + lang}});
        ASSERT_TRUE(made.contains("ok")) << made;
        const std::string id = made["ok"];
        // A change of view reads the figures again.
        ASSERT_TRUE(go(s, "#/memory"));
        ASSERT_TRUE(s.wait_for("return " + count + "?.textContent === '1'", 15s)) << lang;
        const std::string label = script_text(s, "return document.querySelector('[data-testid=rail-nav-today]').getAttribute('aria-label')");
        EXPECT_EQ(label, lang == "en" ? "Today, 1 reminder due" : "اليوم، 1 تذكير مستحقة") << label;
        shot(s, "marks-today-count-" + lang);
        ASSERT_TRUE(go(s, "#/today"));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=today-due-" + id + "] .today-check')", 30s));
        ASSERT_TRUE(click(s, "[data-testid=today-due-" + id + "] .today-check"));
        EXPECT_TRUE(s.wait_for("return !" + count, 15s)) << lang << ": the count goes with the reminder";
        shot(s, "marks-today-done-" + lang);
    }
}

// An operation a crash cut short makes start-up need a look: the Settings
// dot and its words show, with the problem in the link's name; once it is
// gone, so are they.
TEST_F(SettingsScreens, TheSettingsDotShowsWhileStartUpNeedsALook) {
    {
        auto session = open(true);
        ASSERT_TRUE(session->ok()) << session->error();
        auto& s = *session;
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=nav-dot-settings]')", 30s))
            << call_bridge(s, "startup_state").dump();
        EXPECT_EQ(script_text(s, "return document.querySelector('[data-testid=nav-attention-settings]')?.textContent ?? ''"), "needs a look");
        EXPECT_TRUE(script_text(s, "return document.querySelector('[data-testid=rail-nav-settings]').getAttribute('aria-label')")
                        .starts_with("Settings, needs a look: "));
        shot(s, "marks-settings-dot-en");
        ASSERT_TRUE(language(s, "ar"));
        ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=nav-attention-settings]')?.textContent === 'يحتاج إلى نظرة'", 15s))
            << script_text(s, "return document.querySelector('[data-testid=nav-attention-settings]')?.textContent ?? ''");
        shot(s, "marks-settings-dot-ar");
        ASSERT_TRUE(language(s, "en"));
    }
    auto gone = run_tool("sql " + shell_quote((home.path() / "tolvar").string()) + " \"DELETE FROM interrupted_operation\"");
    ASSERT_EQ(gone.status, 0) << gone.text;
    auto session = open();
    ASSERT_TRUE(session->ok()) << session->error();
    auto& s = *session;
    ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=rail-nav-settings]')?.getAttribute('aria-label') === 'Settings'", 30s));
    EXPECT_TRUE(script_truth(s, "return !document.querySelector('[data-testid=nav-dot-settings]')"));
}

// The receipt section shows the receipt, in both languages.
TEST_F(SettingsScreens, TheReceiptSectionShowsTheReceipt) {
    auto session = open();
    ASSERT_TRUE(session->ok()) << session->error();
    auto& s = *session;
    for (const std::string lang : {"en", "ar"}) {
        ASSERT_TRUE(language(s, lang));
        ASSERT_TRUE(go(s, "#/settings/receipt"));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=privacy-receipt] [data-testid=receipt-line]')", 15s)) << lang;
        EXPECT_TRUE(script_truth(s, "return !document.querySelector('[data-testid=settings-not-built]')"));
        shot(s, "settings-receipt-" + lang);
        ASSERT_TRUE(go(s, "#/settings"));
    }
}

// An update check that never connected (the update server's port refuses
// every connection): About says the server could not be reached, and the
// day's receipt lists that very try as tried and not connected, 0 B each way,
// in both languages and at both window sizes; each receipt radio keeps its
// word beside it, and so does its check box.
TEST_F(SettingsScreens, TheReceiptListsTheUpdateCheckAboutSaysCouldNotConnect) {
    ClosedPort closed;
    ASSERT_NE(closed.port(), 0) << "no port of 127.0.0.1 could be held";
    auto o = options_with_data_home(home.path());
    o.env["TOLVAR_TEST_HUB"] = "127.0.0.1:" + std::to_string(closed.port());
    WebDriverSession s(o);
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_TRUE(bridge_ready(s));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=shell]')", 30s));
    // The run's own look-up at start-up is journalled when it ends, which on
    // a loaded machine came after the first round had cleared the journal,
    // and that round's receipt held two tries: it is waited for first.
    ASSERT_TRUE(s.wait_for("window.webkit.messageHandlers.tolvar.postMessage({cmd: 'network_list', args: {}})"
                           ".then((r) => { window.__journalled = JSON.parse(r)?.ok?.length ?? 0; }, () => {});"
                           " return window.__journalled > 0;",
                           30s));
    const std::map<std::string, std::pair<std::string, std::string>> words{
        {"en", {"Tolvar could not look for a new version: the update server could not be reached.", "Did not connect"}},
        {"ar", {"", "تعذّر الاتصال"}},
    };
    for (const auto& [lang, width, height] : {std::tuple{"en", 1400, 900}, std::tuple{"ar", 1400, 900},
                                              std::tuple{"en", 1920, 1080}, std::tuple{"ar", 1920, 1080}}) {
        SCOPED_TRACE(std::string(lang) + " " + std::to_string(width));
        s.command("POST", "/window/rect", {{"width", width}, {"height", height}});
        ASSERT_TRUE(language(s, lang));
        ASSERT_TRUE(call_bridge(s, "network_clear").contains("ok"));
        ASSERT_TRUE(go(s, "#/settings/about"));
        ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=about-check-now]')?.disabled === false", 10s));
        ASSERT_TRUE(click(s, "[data-testid=about-check-now]"));
        // The check's own sentence, not the "Looking…" line while it runs.
        ASSERT_TRUE(s.wait_for("const t = document.querySelector('[data-testid=about-update-result]')?.textContent ?? '';"
                               " return t.length > 0 && !t.trim().endsWith('…')"
                               " && document.querySelector('[data-testid=about-check-now]')?.disabled === false;",
                               30s));
        const std::string about = script_text(s, "return document.querySelector('[data-testid=about-update-result]').textContent");
        if (!words.at(lang).first.empty()) {
            EXPECT_TRUE(about.starts_with(words.at(lang).first)) << about;
        }
        shot(s, "about-update-unreachable-" + std::string(lang) + "-" + std::to_string(width));

        ASSERT_TRUE(go(s, "#/settings/receipt"));
        const std::string collect =
            "const text = [...document.querySelectorAll('[data-testid=privacy-receipt] [data-testid=receipt-entries] li')]"
            ".map((e) => e.textContent.replace(/\\u00a0/g, ' ').replace(/[\\u2066-\\u2069]/g, '')).join('\\n');";
        ASSERT_TRUE(s.wait_for(collect + " return text.includes(" + json(words.at(lang).second).dump() + ");", 15s))
            << script_text(s, collect + " return text;");
        const std::string lines = script_text(s, collect + " return text;");
        EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 0) << "one try, one row: " << lines;
        EXPECT_NE(lines.find("download.tolvar.app"), std::string::npos) << lines;
        EXPECT_NE(lines.find("0 B / 0 B"), std::string::npos) << lines;
        EXPECT_EQ(script_text(s, "return [...document.querySelectorAll('[data-testid=privacy-receipt] label:has(input)')].map((l) => {"
                                 " const r = l.getBoundingClientRect(), i = l.querySelector('input').getBoundingClientRect();"
                                 " return r.height < 60 && i.top >= r.top - 1 && i.bottom <= r.bottom + 1 ? 'beside' : 'under'; }).join(' ')"),
                  "beside beside beside");
        shot(s, "settings-receipt-not-connected-" + std::string(lang) + "-" + std::to_string(width));
    }
}

// Without a model the settings list says so under the search, with the way
// to the Models screen.
TEST_F(SettingsScreens, TheListSaysWhenNoModelIsInstalled) {
    auto session = open();
    ASSERT_TRUE(session->ok()) << session->error();
    auto& s = *session;
    for (const std::string lang : {"en", "ar"}) {
        ASSERT_TRUE(language(s, lang));
        ASSERT_TRUE(go(s, "#/settings"));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=settings-no-model-banner] a[href=\"#/models\"]')", 15s)) << lang;
        EXPECT_EQ(script_text(s, "return document.querySelector('[data-testid=settings-no-model-banner]').textContent"),
                  lang == "en" ? "No model is installed yet. Install one to start chatting. Install a model"
                               : "لا يوجد نموذج مثبّت بعد. ثبّت نموذجًا لبدء الدردشة. ثبّت نموذجًا");
        shot(s, "settings-no-model-" + lang);
    }
    ASSERT_TRUE(click(s, "[data-testid=settings-no-model-banner] a"));
    EXPECT_TRUE(s.wait_for("return location.hash === '#/models'", 5s));
}

// The performance section's voice block, from the voice turns this window
// recorded: none, then three with their medians, means and engine.
TEST_F(SettingsScreens, PerformanceShowsTheVoiceSpeedOfTheRecordedTurns) {
    auto session = open();
    ASSERT_TRUE(session->ok()) << session->error();
    auto& s = *session;
    ASSERT_TRUE(go(s, "#/settings/performance"));
    ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=perf-voice-none]')?.textContent ==="
                           " 'Complete a voice turn or dictation to see local voice speed here.'", 15s));
    const std::string turns =
        R"({"version":1,"turns":[],"voiceTurns":[)"
        R"({"id":"v-1-aaaaaa","sttEngine":"whisper-base","sttMs":300,"firstSentenceMs":900,"totalTurnMs":2000,"recordedAt":1},)"
        R"({"id":"v-2-bbbbbb","sttEngine":"whisper-base","sttMs":500,"firstSentenceMs":null,"totalTurnMs":2600,"recordedAt":2},)"
        R"({"id":"v-3-cccccc","sttEngine":"device-speech","sttMs":1000,"firstSentenceMs":1100,"totalTurnMs":3200,"recordedAt":3}],)"
        R"("archivedTokensOut":0,"archivedTurns":0,"warmEvents":0,"hotEvents":0,"dismissedIds":[]})";
    s.execute("localStorage.setItem('tolvar.perf.stats.v1', arguments[0]); window.__beforeReload = true;"
              " location.hash = '#/settings/performance'; location.reload(); return true;", {turns});
    for (const std::string lang : {"en", "ar"}) {
        if (lang == "ar") {
            ASSERT_TRUE(language(s, "ar"));
        }
        ASSERT_TRUE(s.wait_for("return !window.__beforeReload && !!document.querySelector('[data-testid=perf-voice-engine-value]')", 30s)) << lang;
        const auto value = [&](const std::string& id) { return script_text(s, "return document.querySelector('[data-testid=" + id + "-value]').textContent"); };
        EXPECT_EQ(value("perf-voice-stt"), "500");
        EXPECT_EQ(value("perf-voice-first"), "1.00");
        EXPECT_EQ(value("perf-voice-total"), "2.60");
        EXPECT_EQ(value("perf-voice-engine"), lang == "en" ? "Built-in device speech" : "كلام الجهاز المدمج");
        EXPECT_EQ(script_text(s, "return document.querySelector('[data-testid=perf-voice-count]').textContent"),
                  lang == "en" ? "3 voice turns" : "3 دورات صوتية");
        EXPECT_EQ(script_text(s, "return document.querySelector('[data-testid=perf-voice-stt] .muted').textContent"),
                  lang == "en" ? "Avg 600 ms" : "المتوسط 600 ms");
        shot(s, "settings-performance-voice-" + lang);
    }
}

// The general, appearance and chat rows, each doing what it says.
TEST_F(SettingsScreens, GeneralAppearanceAndChatRows) {
    auto session = open();
    ASSERT_TRUE(session->ok()) << session->error();
    auto& s = *session;
    for (const std::string lang : {"en", "ar"}) {
        ASSERT_TRUE(language(s, lang));
        ASSERT_TRUE(go(s, "#/settings/general"));
        ASSERT_TRUE(s.wait_for("return !!document.getElementById('start-screen-row') && !!document.getElementById('quick-capture-row') &&"
                               " !!document.getElementById('default-model-row')", 15s)) << lang;
        EXPECT_EQ(script_text(s, "return document.querySelector('#default-model').textContent.trim()"), lang == "en" ? "Automatic" : "تلقائي");
        shot(s, "settings-general-" + lang);
        ASSERT_TRUE(go(s, "#/settings/appearance"));
        ASSERT_TRUE(s.wait_for("return !!document.getElementById('theme-pack-row')", 15s));
        shot(s, "settings-appearance-" + lang);
        ASSERT_TRUE(go(s, "#/settings/chat"));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=mini-chat-preview]') && !!document.getElementById('chat-telemetry-hud-row')", 15s));
        shot(s, "settings-chat-" + lang);
    }
    ASSERT_TRUE(language(s, "en"));

    // The start screen: Today, kept, and the window opens on it.
    ASSERT_TRUE(go(s, "#/settings/general"));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=start-screen-today]')", 15s));
    ASSERT_TRUE(click(s, "[data-testid=start-screen-today]"));
    EXPECT_EQ(script_text(s, "return localStorage.getItem('tolvar.startScreen')"), "today");
    s.execute("window.__beforeReload = true; history.replaceState(null, '', location.pathname); location.reload(); return true;");
    ASSERT_TRUE(s.wait_for("return !window.__beforeReload && !!document.querySelector('[data-testid=today-view]')", 30s));

    // Quick capture is stored in the settings record.
    ASSERT_TRUE(go(s, "#/settings/general"));
    ASSERT_TRUE(s.wait_for("return document.getElementById('quick-capture')?.disabled === false", 15s));
    ASSERT_TRUE(click(s, "#quick-capture"));
    ASSERT_TRUE(s.wait_for("return document.getElementById('quick-capture').getAttribute('aria-checked') === 'true'", 15s));
    auto record = call_bridge(s, "settings_get");
    EXPECT_EQ(record["ok"]["quickCapture"], true) << record;

    // A theme pack locks the theme and colour rows behind one line, and the
    // plain look brings them back.
    ASSERT_TRUE(go(s, "#/settings/appearance"));
    ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=theme-pack-aurora]')?.disabled === false", 15s));
    ASSERT_TRUE(click(s, "[data-testid=theme-pack-aurora]"));
    ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=appearance-pack-locked] p')?.textContent ==="
                           " 'Theme and accent colour are set by Aurora.' && !document.getElementById('theme-row')", 15s));
    EXPECT_EQ(script_text(s, "return document.documentElement.getAttribute('data-theme-pack')"), "aurora");
    // The pack sets the theme (Aurora is a night look) and its accent both.
    EXPECT_TRUE(s.wait_for("const r = getComputedStyle(document.documentElement);"
                           " return r.getPropertyValue('--bg').trim() === '#0f1115' && r.getPropertyValue('--accent').trim() === '#22b8a6'"
                           " && getComputedStyle(document.body).backgroundColor === 'rgb(15, 17, 21)'", 5s))
        << script_text(s, "const r = getComputedStyle(document.documentElement); return r.getPropertyValue('--bg') + ' ' + r.getPropertyValue('--accent');");
    shot(s, "settings-appearance-locked-en");
    ASSERT_TRUE(click(s, "[data-testid=appearance-pack-plain]"));
    ASSERT_TRUE(s.wait_for("return !!document.getElementById('theme-row') && !document.documentElement.hasAttribute('data-theme-pack')", 15s));
    EXPECT_TRUE(s.wait_for("return getComputedStyle(document.documentElement).getPropertyValue('--accent').trim() === '#4b5bdc'", 5s));

    // Font, density and animation are this window's and change the chat and
    // the preview, kept over a reload; Reset puts all back. Each look is read
    // from the drawn text: its font, line spacing (to its size) and animation.
    auto seeded = run_tool("chat seed " + shell_quote((home.path() / "tolvar").string()) + " 2 'Reading'");
    ASSERT_EQ(seeded.status, 0) << seeded.text;
    const std::string reading_chat = "#/chat/" + seeded.json["id"].get<std::string>();
    const auto look = [&](const std::string& selector) {
        return script_text(s, "const e = document.querySelector(" + json(selector).dump() + "); if (!e) return 'none';"
                              " const c = getComputedStyle(e);"
                              " return c.fontFamily.split(',')[0].replaceAll('\"', '').trim() + ' | ' +"
                              " (parseFloat(c.lineHeight) / parseFloat(c.fontSize)).toFixed(1) + ' | ' + c.animationName;");
    };
    const auto chat_look = [&] {
        EXPECT_TRUE(go(s, reading_chat));
        EXPECT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=message-assistant] .prose')", 15s))
            << text_of(s, "body");
        return look("[data-testid=message-assistant] .prose");
    };
    const auto preview_look = [&] {
        EXPECT_TRUE(go(s, "#/settings/chat"));
        EXPECT_TRUE(s.wait_for("return !!document.querySelector('.mini-chat-reply p')", 15s));
        return look(".mini-chat-reply p");
    };
    const std::string chat_before = chat_look();
    EXPECT_EQ(chat_before, "Source Sans 3 Variable | 1.6 | none");
    EXPECT_EQ(preview_look(), "Source Sans 3 Variable | 1.5 | mini-chat-fade");
    EXPECT_TRUE(script_truth(s, "return document.querySelector('[data-testid=chat-reading-reset]').disabled"));
    ASSERT_TRUE(click(s, "[data-testid=chat-font-serif]"));
    ASSERT_TRUE(click(s, "[data-testid=reading-density-relaxed]"));
    ASSERT_TRUE(click(s, "[data-testid=response-animation-instant]"));
    EXPECT_EQ(script_text(s, "return document.documentElement.getAttribute('data-chat-font') + ' ' + document.documentElement.getAttribute('data-reading-density')"),
              "serif relaxed");
    const std::string serif_preview = "Source Serif 4 | 1.8 | none";
    EXPECT_EQ(look(".mini-chat-reply p"), serif_preview);
    const std::string serif_chat = "Source Serif 4 | 1.8 | none";
    EXPECT_EQ(chat_look(), serif_chat);
    s.execute("window.__beforeReload = true; location.reload(); return true;");
    ASSERT_TRUE(s.wait_for("return !window.__beforeReload && !!document.querySelector('[data-testid=shell]')", 30s));
    EXPECT_EQ(chat_look(), serif_chat) << "the stored choices apply from the start";
    EXPECT_EQ(preview_look(), serif_preview);
    ASSERT_TRUE(click(s, "[data-testid=reading-density-compact]"));
    ASSERT_TRUE(click(s, "[data-testid=response-animation-line]"));
    EXPECT_EQ(look(".mini-chat-reply p"), "Source Serif 4 | 1.3 | mini-chat-fade");
    ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=chat-reading-reset]').disabled", 5s));
    ASSERT_TRUE(click(s, "[data-testid=chat-reading-reset]"));
    EXPECT_TRUE(s.wait_for("return document.documentElement.getAttribute('data-chat-font') === 'source' &&"
                           " localStorage.getItem('tolvar.chat.readingDensity') === 'comfortable'", 5s));
    ASSERT_TRUE(click(s, "#chat-telemetry-hud"));
    EXPECT_EQ(script_text(s, "return localStorage.getItem('tolvar.chat.telemetryHud')"), "true");

    // A write the store refuses says so on its own row and the stored value
    // stays: with storage protection on and this machine's custody not
    // verified, the store pauses every write. The quick-capture keys another
    // program holds show on their row while the choice is kept.
    for (const std::string lang : {"en", "ar"}) {
        ASSERT_TRUE(language(s, lang));
        ASSERT_EQ(call_bridge(s, "settings_storage_protection_set", {{"enabled", true}})["ok"], true);
        const std::string refused = lang == "en"
            ? "The setting could not be saved: Changes are paused until your storage protection is verified. Open Memory, then Settings and About."
            : "تعذّر حفظ الإعداد: التغييرات متوقفة مؤقتًا إلى أن تُتحقَّق حماية التخزين. افتح الذاكرة، ثم الإعدادات وحول.";
        ASSERT_TRUE(go(s, "#/settings/appearance"));
        // Clicked as soon as it can be: the section is drawn again as the store reads the protection.
        ASSERT_TRUE(s.wait_for("const e = document.querySelector('[data-testid=theme-pack-orbit]');"
                               " if (!e || e.disabled) return false; e.click(); return true;", 15s));
        EXPECT_TRUE(s.wait_for("return document.getElementById('theme-pack-error')?.textContent === " + json(refused).dump(), 15s))
            << lang << ": " << text_of(s, "#theme-pack-row");
        EXPECT_EQ(script_text(s, "return document.querySelector('#theme-pack [aria-checked=true]').dataset.value"), "none");
        EXPECT_FALSE(script_truth(s, "return document.documentElement.hasAttribute('data-theme-pack')"));
        EXPECT_EQ(call_bridge(s, "settings_get")["ok"]["themePack"], "none");
        shot(s, "settings-theme-pack-refused-" + lang);
        ASSERT_TRUE(go(s, "#/settings/chat"));
        ASSERT_TRUE(s.wait_for("return document.getElementById('font-size')?.disabled === false", 15s));
        ASSERT_TRUE(script_truth(s, "const r = document.getElementById('font-size'); r.value = '20';"
                                    " r.dispatchEvent(new Event('change', {bubbles: true})); return true;"));
        EXPECT_TRUE(s.wait_for("return document.getElementById('font-size-error')?.textContent === " + json(refused).dump(), 15s))
            << lang << ": " << text_of(s, "#font-size-row");
        EXPECT_EQ(script_text(s, "return document.getElementById('font-size').value"), "15");
        EXPECT_EQ(call_bridge(s, "settings_get")["ok"]["fontSize"], 15);
        shot(s, "settings-font-size-refused-" + lang);
        ASSERT_EQ(call_bridge(s, "settings_storage_protection_set", {{"enabled", false}})["ok"], false);

        ASSERT_TRUE(go(s, "#/settings/general"));
        ASSERT_TRUE(s.wait_for("return document.getElementById('quick-capture')?.disabled === false", 15s));
        if (script_truth(s, "return document.getElementById('quick-capture').getAttribute('aria-checked') === 'true'")) {
            ASSERT_TRUE(click(s, "#quick-capture"));
            ASSERT_TRUE(s.wait_for("return document.getElementById('quick-capture').getAttribute('aria-checked') === 'false'", 15s));
        }
        {
            HeldKey other;
            ASSERT_TRUE(other.held()) << "needs the X display";
            ASSERT_TRUE(click(s, "#quick-capture"));
            const std::string taken = lang == "en"
                ? "Another app is using Ctrl+Shift+M, so quick capture cannot start. Close that app or turn its shortcut off, then turn this off and on again."
                : "تطبيق آخر يستخدم Ctrl+Shift+M، لذا لا يمكن بدء الالتقاط السريع. أغلق ذلك التطبيق أو أوقف اختصاره، ثم أوقف هذا الخيار وشغّله مجددًا.";
            EXPECT_TRUE(s.wait_for("return document.getElementById('quick-capture-error')?.textContent === " + json(taken).dump(), 15s))
                << lang << ": " << text_of(s, "#quick-capture-row");
            auto kept = call_bridge(s, "settings_get")["ok"];
            EXPECT_EQ(kept["quickCapture"], true) << kept;
            EXPECT_EQ(kept["quickCaptureBlocked"], true) << kept;
            shot(s, "settings-quick-capture-taken-" + lang);
            ASSERT_TRUE(click(s, "#quick-capture"));
            ASSERT_TRUE(s.wait_for("return document.getElementById('quick-capture').getAttribute('aria-checked') === 'false'", 15s));
        }
        // Free again: off and on takes the keys.
        ASSERT_TRUE(click(s, "#quick-capture"));
        EXPECT_TRUE(s.wait_for("return document.getElementById('quick-capture').getAttribute('aria-checked') === 'true' &&"
                               " !document.getElementById('quick-capture-error')", 15s))
            << lang << ": " << text_of(s, "#quick-capture-row");
    }
}

// A search lands on a drawn row: the words a person would type, then every
// row the search offers in this window.
TEST_F(SettingsScreens, SearchLandsOnADrawnRowForEveryRow) {
    auto session = open();
    ASSERT_TRUE(session->ok()) << session->error();
    auto& s = *session;
    ASSERT_TRUE(go(s, "#/settings"));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=settings-search]')", 15s));
    ASSERT_TRUE(s.wait_for("return window.__tolvarTest.settingsReady()", 15s));
    const auto search = [&](const std::string& words) {
        return s.execute_async(
            "const [words, done] = arguments; const box = document.querySelector('[data-testid=settings-search]');"
            "box.focus(); box.value = words; box.dispatchEvent(new Event('input', {bubbles: true}));"
            "requestAnimationFrame(() => { box.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true})); done(true); });",
            {words});
    };
    const auto landed = [&]() {
        return script_text(s, "return document.querySelector('[data-match=true]')?.id ?? ''");
    };
    for (const auto& [words, row] : std::vector<std::pair<std::string, std::string>>{
             {"font", "chat-font-row"}, {"start screen", "start-screen-row"}, {"quick capture", "quick-capture-row"},
             {"default model", "default-model-row"}, {"theme", "theme-row"}}) {
        search(words);
        EXPECT_TRUE(s.wait_for("return document.querySelector('[data-match=true]')?.id === '" + row + "'", 10s))
            << words << " landed on '" << landed() << "'";
    }
    shot(s, "settings-search-landed-en");

    auto rows = s.execute("return window.__tolvarTest.settingsRows()");
    ASSERT_TRUE(rows && rows->is_array() && rows->size() > 60) << (rows ? rows->dump() : "no rows");
    // Rows drawn only in a state this fresh folder is not in, and rows whose
    // jump lands on their section by design.
    const std::set<std::string> elsewhere{
        "model-settings",                                                     // with an installed model
        "al-idle",                                                            // while app lock is on
        "web-search-service", "web-search-custom-url", "web-search-unmasked", // while web search is on
        "sync-what", "sync-mobile-data", "sync-frequency",                    // with a synced device (the sharing walk)
        "al-password", "al-lock-now", "send-personal-data-unmasked"};         // the section
    std::vector<std::string> missing;
    for (const auto& r : *rows) {
        if (!r["route"].is_null() || elsewhere.contains(r["id"].get<std::string>())) continue;
        const std::string id = r["id"];
        const std::string element = r["element"];
        // The row's own result, clicked as a person would pick it.
        pick_settings_result(s, r["label"], id);
        if (!s.wait_for("return !!document.getElementById('" + element + "')", 10s)) missing.push_back(id);
    }
    EXPECT_TRUE(missing.empty()) << [&] {
        std::string all;
        for (const auto& m : missing) all += m + " ";
        return "rows with no element: " + all;
    }();
}

// The search finds sections by the names people give them and, in Arabic,
// by the words the Arabic page shows, with its results in Arabic.
TEST_F(SettingsScreens, SearchFindsSectionsByTheirNamesInEnglishAndArabic) {
    auto session = open();
    ASSERT_TRUE(session->ok()) << session->error();
    auto& s = *session;
    ASSERT_TRUE(go(s, "#/settings/general"));
    ASSERT_TRUE(s.wait_for("return window.__tolvarTest.settingsReady()", 15s));
    // The first result's id once it is the one wanted, or what it was last.
    // The words go in again should the page clear the box as a section it
    // was opening comes up.
    const auto first_result = [&](const std::string& words, const std::string& want) {
        const std::string put = "const box = document.querySelector('[data-testid=settings-search]'); const words = " + json(words).dump() + ";"
                                " if (box && box.value !== words) { box.focus(); box.value = words; box.dispatchEvent(new Event('input', {bubbles: true})); }";
        s.wait_for("(() => { " + put + " })(); return document.querySelector('[data-testid=settings-search-results] button')?.dataset.resultId === " +
                       json(want).dump() + ";",
                   5s);
        return script_text(s, "return document.querySelector('[data-testid=settings-search-results] button')?.dataset.resultId ?? ''");
    };
    for (const auto& [words, id] : std::vector<std::pair<std::string, std::string>>{
             {"assistants", "assistants-view"}, {"assistant", "assistants-view"}, {"api key", "developer-keys"}, {"circuit", "theme-pack"}})
        EXPECT_EQ(first_result(words, id), id) << words;
    shot(s, "settings-search-en");
    ASSERT_EQ(first_result("assistants", "assistants-view"), "assistants-view");
    s.execute("document.querySelector('[data-testid=settings-search-results] button').click(); return true;");
    EXPECT_TRUE(s.wait_for("return location.hash === '#/assistants' && !!document.querySelector('[data-testid=settings-embedded-assistants]')", 10s))
        << script_text(s, "return location.hash");

    ASSERT_TRUE(go(s, "#/settings/general"));
    ASSERT_TRUE(language(s, "ar"));
    ASSERT_TRUE(s.wait_for("return document.documentElement.dir === 'rtl' && !!document.querySelector('[data-testid=settings-search]')", 10s));
    ASSERT_EQ(first_result("مسح", "erase"), "erase")
        << script_text(s, "return document.documentElement.lang + ' ' + (document.querySelector('[data-testid=settings-search-none]')?.textContent ?? 'no none line')");
    EXPECT_EQ(script_text(s, "return document.querySelector('[data-testid=settings-search-results] button').textContent"),
              "مسح كل شيء على هذا الحاسوب · إعادة الضبط");
    // A row the page draws no sentence of its own for still reads in Arabic.
    ASSERT_EQ(first_result("إخفاء خارج البحث", "send-personal-data-unmasked"), "send-personal-data-unmasked");
    EXPECT_EQ(script_text(s, "return document.querySelector('[data-testid=settings-search-results] button').textContent"),
              "إرسال البيانات الشخصية دون إخفاء خارج البحث على الويب · الخصوصية");
    shot(s, "settings-search-unmasked-ar");
    ASSERT_EQ(first_result("مسح", "erase"), "erase");
    shot(s, "settings-search-ar");
    s.execute("document.querySelector('[data-testid=settings-search-results] button').click(); return true;");
    EXPECT_TRUE(s.wait_for("return document.querySelector('[data-match=true]')?.id === 'erase-row'", 10s))
        << script_text(s, "return document.querySelector('[data-match=true]')?.id ?? 'no row marked'");
}

// The larger models are a kept choice of the Engine section that Discover
// honours on every visit; the catalogue rows not yet checked against the hub
// carry a mark.
TEST_F(SettingsScreens, LargerModelsAreAKeptChoiceAndUncheckedRowsAreMarked) {
    auto session = open();
    ASSERT_TRUE(session->ok()) << session->error();
    auto& s = *session;
    for (const std::string lang : {"en", "ar"}) {
        ASSERT_TRUE(language(s, lang));
        ASSERT_TRUE(go(s, "#/models"));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=models-tab-discover]')", 15s));
        ASSERT_TRUE(click(s, "[data-testid=models-tab-discover]"));
        ASSERT_TRUE(s.wait_for("return document.querySelectorAll('[data-testid=catalogue-row]').length > 0", 30s)) << lang;
        // An unchecked row is never recommended: it is found by its name.
        s.execute("const e = document.querySelector('[data-testid=discover-search]'); e.value = 'SmolLM2';"
                  " e.dispatchEvent(new Event('input', { bubbles: true })); return true;");
        EXPECT_TRUE(s.wait_for("return document.querySelector('[data-testid=catalogue-unchecked]')?.textContent === '" +
                               std::string(lang == "en" ? "Not yet checked" : "لم يُتحقق منه بعد") + "'", 10s)) << lang;
        shot(s, "models-discover-unchecked-" + lang);
        s.execute("const e = document.querySelector('[data-testid=discover-search]'); e.value = '';"
                  " e.dispatchEvent(new Event('input', { bubbles: true })); return true;");
        ASSERT_TRUE(go(s, "#/settings"));
    }
    ASSERT_TRUE(language(s, "en"));
    ASSERT_TRUE(go(s, "#/models"));
    ASSERT_TRUE(click(s, "[data-testid=models-tab-discover]"));
    ASSERT_TRUE(s.wait_for("return document.querySelectorAll('[data-testid=catalogue-row]').length > 0", 30s));
    EXPECT_TRUE(script_truth(s, "return !document.querySelector('[data-testid=too-large-group]')")) << "off by default";

    ASSERT_TRUE(go(s, "#/settings/models"));
    ASSERT_TRUE(s.wait_for("return !!document.getElementById('models-show-larger')", 15s));
    shot(s, "settings-engine-larger-en");
    ASSERT_TRUE(click(s, "#models-show-larger"));
    EXPECT_EQ(script_text(s, "return localStorage.getItem('tolvar.models.showLargerModels')"), "true");
    // A new page reads it again, and Discover shows the larger models.
    s.execute("window.__beforeReload = true; location.hash = '#/models'; location.reload(); return true;");
    ASSERT_TRUE(s.wait_for("return !window.__beforeReload && !!document.querySelector('[data-testid=models-tab-discover]')", 30s));
    ASSERT_TRUE(click(s, "[data-testid=models-tab-discover]"));
    EXPECT_TRUE(s.wait_for("return document.querySelectorAll('[data-testid=too-large-group] [data-testid=catalogue-row]').length > 0", 30s));
    shot(s, "models-discover-larger-en");
}

// Every screen in Arabic, read as a person would: no English sentence is
// left among the drawn texts (names and model ids aside). On the way, the
// switch's word stays whole beside its track and the network filters are
// named.
TEST_F(SettingsScreens, TheScreensInArabicLeaveNoEnglishSentence) {
    auto session = open();
    ASSERT_TRUE(session->ok()) << session->error();
    auto& s = *session;
    ASSERT_TRUE(go(s, "#/settings/general"));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('#keep-running .switch-state')", 15s));
    EXPECT_TRUE(script_truth(s, "const w = document.querySelector('#keep-running .switch-state').getBoundingClientRect();"
                         " const t = document.getElementById('keep-running').getBoundingClientRect();"
                         " return w.width > 0 && (w.right <= t.left || w.left >= t.right);"))
        << "the On/Off word lies beside the track, not under its thumb";
    ASSERT_TRUE(go(s, "#/network"));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=net-outcome-filter]')", 15s));
    EXPECT_EQ(script_text(s, "return ['net-purpose-filter', 'net-outcome-filter'].map((id) =>"
                      " document.querySelector(`[data-testid=${id}] > span`)?.textContent).join('|')"),
              "Reason|Result");

    ASSERT_TRUE(language(s, "ar"));
    // Two Latin words in a row make a sentence; the names below, and model
    // ids, which carry digits and dashes, are left out.
    const std::string scan =
        "const names = /\\b(Tolvar|Source Sans 3|Ctrl|Shift|Enter|Alt|Space|Aurora|Orbit|Circuit|Holo|OpenAPI|SearXNG|ChatGPT|Claude|Gemini|Copilot|PDF|CSV|RAM|GGUF|Wi-Fi|https?:\\/\\/\\S+)\\b/g;"
        "const out = []; const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);"
        "for (let n = walker.nextNode(); n; n = walker.nextNode()) {"
        "  const el = n.parentElement; if (!el || el.closest('code, pre, [hidden], script, style, [data-model], [translate=no]')) continue;"
        "  if (!el.getClientRects().length) continue;"
        "  const t = n.textContent.replace(names, ' ');"
        "  const m = t.match(/[A-Za-z][a-z]+(?:[ ,'’][A-Za-z][a-z]+){1,}/);"
        "  if (m) out.push(m[0]);"
        "} return [...new Set(out)].join(' | ');";
    std::vector<std::string> screens{"#/today", "#/chat", "#/memory", "#/models", "#/network"};
    for (const char* section : {"general", "appearance", "chat", "shortcuts", "voice", "personalize", "performance", "models", "privacy",
                                "permissions", "receipt", "applock", "export", "devices", "cloud", "recovery", "developer", "advanced",
                                "help", "about"})
        screens.push_back(std::string("#/settings/") + section);
    std::string found;
    for (const auto& hash : screens) {
        ASSERT_TRUE(go(s, hash));
        s.execute_async("const done = arguments[0]; setTimeout(() => done(true), 700);");
        const std::string left = script_text(s, scan);
        if (!left.empty()) found += hash + ": " + left + "\n";
        if (hash == "#/network" || hash == "#/settings/general") shot(s, "arabic-" + hash.substr(hash.rfind('/') + 1));
    }
    EXPECT_EQ(found, "");
}

}  // namespace
}  // namespace tolvar::testing
