// The settings view of the real app under Xvfb, over WebDriver, in English
// and Arabic: the search ranks and jumps to a row, the network route opens
// inside the frame, a theme and a text size are stored, the privacy
// section says what leaves the computer, the developer section checks the
// local server's port, shares and stops, and shows and saves the app log,
// the engine section's switches are stored, a model's settings page saves
// and restarts the loaded model and records a speed test, the performance
// section counts one reply, a feedback note is saved into
// Downloads, and the about page shows the build and finds a package in its
// licence list. Each state leaves a screenshot under build/test-artifacts/ui/.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "support/app_store.h"
#include "support/prerequisite.h"
#include "support/temp_dir.h"
#include "support/tiny_model.h"
#include "support/walk_steps.h"
#include "support/webdriver.h"

namespace tolvar::testing {
namespace {

// The items of README's "What this build does not do" list.
std::size_t readme_not_in_build() {
    // The path starts at the source folder given at build time, so the count follows the README in
    // the tree. If the file does not open, the first getline fails, the loop body is skipped and
    // the result is 0.
    std::ifstream in(std::filesystem::path(TOLVAR_SOURCE_DIR) / "README.md");
    std::string line;
    std::size_t items = 0;
    bool inside = false;
    while (std::getline(in, line)) {
        // Each level-two heading sets the flag anew: the exact title turns counting on and the
        // next "## " line turns it off. A "### " line does not match, so a subheading does not end
        // the list. Only a dash in the first column counts, so an item wrapped over two lines, or
        // an indented one below it, adds nothing.
        if (line.starts_with("## ")) inside = line == "## What this build does not do";
        else if (inside && line.starts_with("- ")) ++items;
    }
    return items;
}
// Named so that the helpers' short names stay apart from other files of the same batch.
namespace settings_view {

using namespace std::chrono_literals;
using nlohmann::json;

// Types into the search box as its input handler sees it, then presses a key there.
void search(WebDriverSession& s, const std::string& query, const std::string& key = "") {
    // Setting the value from a script raises no event, so the input event is sent by hand, and it
    // bubbles so that a handler on an outer element sees it too. The query travels as an argument
    // and needs no quoting inside the script.
    s.execute("const e = document.querySelector('[data-testid=settings-search]'); e.focus(); e.value = arguments[0];"
              " e.dispatchEvent(new Event('input', { bubbles: true })); return true;",
              {query});
    // The key goes out in a call of its own, after the one that typed, so the page can handle the
    // new text before the key arrives. Without a key the helper only types; the tests here pass
    // "Enter" to jump to a result and "Escape" to clear the box.
    if (!key.empty())
        s.execute("document.querySelector('[data-testid=settings-search]').dispatchEvent(new KeyboardEvent('keydown', { key: arguments[0], bubbles: true }));"
                  " return true;",
                  {key});
}

// A reply without "ok" becomes an empty object, so a caller that reads a field with a default gets
// that default and not an exception.
json stored(WebDriverSession& s) { return call_bridge(s, "settings_get").value("ok", json::object()); }

// The page shows a change before the app has stored it: asks the app until it has, within a deadline.
bool stored_as(WebDriverSession& s, const std::string& key, const json& want) {
    // There is no pause between tries, since each one is already a round trip to the app. A
    // missing key reads as null and so differs from any real value. The whole JSON value is
    // compared: for localServer, both enabled and port must match in the same reply.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until)
        if (stored(s).value(key, json()) == want) return true;
    return false;
}

// A listener on a loopback port the system picks: another app holding the
// port while it lives, a free port once closed.
struct PortHolder {
    // If the socket cannot be made, this is -1; the bind in the constructor then fails as well and
    // port keeps its 0.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero means that no port is held, because the constructor sets this only after bind, listen
    // and getsockname have all succeeded. Tests therefore check the port before they use it. The
    // number stays readable after close().
    int port = 0;
    PortHolder() {
        // The braces zero the whole structure, so sin_port is 0, which asks the system for a free
        // port.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The chain stops at the first call that fails. Bind does not write the chosen port back,
        // so getsockname reads it into the same structure, in network byte order, which ntohs
        // turns round. Nothing ever accepts a connection: listening is enough to keep the port
        // taken.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
    void close() {
        // Setting fd to -1 makes a second call do nothing. The first test relies on that: it frees
        // the port halfway through, and the destructor calls this again at the end.
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    ~PortHolder() { close(); }
};

// Types into a field and commits it with Enter, as its handlers see it.
void type_and_enter(WebDriverSession& s, const std::string& selector, const std::string& text) {
    // The input event tells the page of the new text and the Enter key commits it. Both go out in
    // one script call, so no other call of the test can come between them.
    s.execute("const f = document.querySelector(arguments[0]); f.focus(); f.value = arguments[1];"
              " f.dispatchEvent(new Event('input', { bubbles: true }));"
              " f.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })); return true;",
              {selector, text});
}

// The steps build on each other. The language loop imports nothing itself and uses the model
// imported before it; the developer, feedback and about steps then run in English; the app lock is
// turned on near the end. Erasing comes last because it wipes the data that the earlier steps rely
// on, the password among it, and the final checks compare the new store with what those steps had
// left behind.
TEST(SettingsView, SearchJumpAndStoredChoicesInEnglishAndArabic) {
    TOLVAR_NEEDS(std::getenv("DISPLAY"), "needs a display (run under xvfb-run)");
    TOLVAR_NEEDS(std::getenv("DBUS_SESSION_BUS_ADDRESS"), "needs a session bus");
    // Both folders are declared before the session, so they are destroyed after it, and the app's
    // data home is still there while the session shuts down.
    TempDir home;
    TempDir picks;
    auto options = options_with_data_home(home.path());
    const std::filesystem::path log_copy = picks.path() / "tolvar-log.txt";
    // Saving the log later in this test ends in this file, and the test reads it back from here.
    // The variable has to be in the options before the session is made from them.
    options.env["TOLVAR_TEST_PICK"] = log_copy.string();
    // The feedback file goes to Downloads: a folder of the test's own, as the user-dirs file names it.
    const std::filesystem::path downloads = picks.path() / "Downloads";
    std::filesystem::create_directories(downloads);
    std::filesystem::create_directories(home.path() / "config");
    // The stream is a temporary, closed at the end of this statement, so the file is complete on
    // disk before the app starts.
    std::ofstream(home.path() / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << downloads.string() << "\"\n";
    options.env["XDG_CONFIG_HOME"] = (home.path() / "config").string();
    options.env["TOLVAR_LLAMA_SERVER"] = (std::filesystem::path(TOLVAR_SOURCE_DIR) / "engine" / "tolvar-engine").string();
    const std::filesystem::path tiny = picks.path() / "tiny-q4_k_m.gguf";
    // The copy gets a name of the test's own, because the search through the installed models
    // below looks for exactly this file name or for a name that starts with "tiny".
    std::filesystem::copy_file(tiny_chat_model(), tiny);
    WebDriverSession s(options);
    ASSERT_TRUE(s.ok()) << s.error();
    // The width matters: the loop below expects the settings screen in its "split" layout, with
    // list and section side by side.
    s.command("POST", "/window/rect", {{"width", 1280}, {"height", 900}});
    ASSERT_TRUE(bridge_ready(s));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=screen-chat]')", 30s));
    ASSERT_TRUE(call_bridge(s, "settings_set", {{"patch", {{"onboardingDone", true}}}}).contains("ok"));
    ASSERT_TRUE(call_bridge(s, "models_import", {{"path", tiny.string()}}).contains("ok"));
    std::string model;
    // The id is found by file name or by display name, and if several entries match, the last one
    // wins. It stays empty when nothing matches, which the check below reports with the whole
    // list. Later steps build selectors, a localStorage key and the expected engine events from
    // this id.
    for (const auto& m : call_bridge(s, "models_installed").value("ok", json::array()))
        if (m.value("path", "").ends_with("tiny-q4_k_m.gguf") || m.value("name", "").starts_with("tiny")) model = m.value("id", "");
    ASSERT_FALSE(model.empty()) << call_bridge(s, "models_installed");

    // Each row holds the language, the label expected on the appearance row and the text for a
    // search without results. English runs first and also does the steps marked lang == "en", such
    // as the speed test and the chat reply; the Arabic pass then meets the data those steps left.
    for (const auto& [lang, appearance, no_match] : {std::tuple<std::string, std::string, std::string>{"en", "Appearance", "No setting called that"},
                                                     {"ar", "المظهر", "لا يوجد إعداد بهذا الاسم"}}) {
        SCOPED_TRACE(lang);
        // Each pass starts from the same theme and text size, whatever the one before it chose, so
        // that picking the dark theme and moving the slider are real changes in both languages.
        ASSERT_TRUE(call_bridge(s, "settings_set", {{"patch", {{"language", lang}, {"theme", "system"}, {"fontSize", 15}}}}).contains("ok"));
        // The mark lives on the window object, which a reload replaces, so it is present only on
        // the page from before. The hash is set first, so the new page starts on the settings
        // view.
        s.execute("window.__old = true; location.hash = '#/settings'; location.reload(); return true;");
        // Dumping a JSON string yields a quoted and escaped JavaScript literal: for en the script
        // compares the lang attribute with "en", quotes included. The same trick puts other values
        // into scripts throughout these tests.
        ASSERT_TRUE(s.wait_for("return " + page_let_in() + " && document.documentElement.lang === " + json(lang).dump() +
                                   " && !!document.querySelector('[data-testid=settings-list]')",
                               30s));
        // The wide window shows the list and the first section beside it.
        EXPECT_EQ(s.execute("return document.querySelector('[data-testid=screen-settings]').dataset.layout;"), json("split"));
        // A language's own texts come in a file of their own, fetched as the page
        // starts in it; until that has arrived they read as English.
        EXPECT_TRUE(s.wait_for("return document.querySelector('[data-testid=settings-row-appearance] .settings-row-label')?.textContent === " +
                                   json(appearance).dump(),
                               10s))
            << text_of(s, "[data-testid=settings-row-appearance] .settings-row-label");
        ASSERT_TRUE(s.wait_for("return !!document.getElementById('language-row')", 5s));
        shot(s, "settings-general-" + lang);

        // The index is English whatever the language: "theme" ranks the row first and Enter lands on it.
        search(s, "theme");
        // The query string of optional chaining makes an empty result list compare as undefined,
        // so the wait goes on until the first button is there and carries the id theme.
        ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=settings-search-results] button')?.dataset.resultId === 'theme'", 5s));
        EXPECT_EQ(s.execute("return [...document.querySelectorAll('[data-testid=settings-list] a')].map((a) => a.dataset.section);"),
                  json::array({"appearance"}))
            << "the list keeps only the matching sections";
        shot(s, "settings-search-" + lang);
        // The box still holds this word; typing it again is harmless to the result, and the Enter
        // that follows acts on the first hit.
        search(s, "theme", "Enter");
        // Three things must hold at once: the address names the section, the row is marked as the
        // match, and the focus sits inside that row. A jump that only scrolled there would not
        // pass.
        ASSERT_TRUE(s.wait_for("return location.hash === '#/settings/appearance'"
                               " && document.getElementById('theme-row')?.dataset.match === 'true'"
                               " && document.getElementById('theme-row').contains(document.activeElement)",
                               10s));
        // Exactly one element may carry the mark, so a highlight left over from an earlier jump
        // would show up here.
        EXPECT_EQ(s.execute("return document.querySelectorAll('[data-match]').length;"), json(1));
        shot(s, "settings-jump-theme-" + lang);

        ASSERT_TRUE(click(s, "[data-testid=theme-dark]"));
        ASSERT_TRUE(s.wait_for("return document.documentElement.dataset.theme === 'dark'", 5s));
        // The wait above sees only the page's own attribute change. This asks the app whether the
        // choice was stored as well.
        EXPECT_TRUE(stored_as(s, "theme", "dark")) << stored(s);

        search(s, "zzzz");
        ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=settings-search-none]')?.textContent === " + json(no_match).dump(), 5s));
        // Escape has to do two things: empty the box and bring back the full list. More than ten
        // links means the list is no longer narrowed to matching sections.
        search(s, "zzzz", "Escape");
        ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=settings-search]').value === ''"
                               " && document.querySelectorAll('[data-testid=settings-list] a').length > 10",
                               5s));

        // The text size is written once, when the slider is let go.
        ASSERT_TRUE(go(s, "#/settings/chat"));
        // The slider is used only once it is enabled, since the section can be drawn while its
        // controls are still disabled.
        ASSERT_TRUE(s.wait_for("const e = document.getElementById('font-size'); return !!e && !e.disabled;", 10s));
        // The second language starts from the size the first one stored.
        const int before = stored(s).value("fontSize", 0);
        // The target must differ from the stored size, or the slider would not move. With the 15
        // set at the top of the pass, the size becomes 19; 17 is used only if 19 is stored
        // already.
        const int size = before == 19 ? 17 : 19;
        // The input event stands for the slider being dragged. The stored size, read right after
        // it, must still be the old one.
        s.execute("const e = document.getElementById('font-size'); e.value = String(arguments[0]);"
                  " e.dispatchEvent(new Event('input', { bubbles: true })); return true;",
                  json::array({size}));
        EXPECT_EQ(stored(s).value("fontSize", 0), before);
        // The change event stands for letting the slider go. Only after it are the hint and the
        // stored value expected to show the new size.
        s.execute("document.getElementById('font-size').dispatchEvent(new Event('change', { bubbles: true })); return true;");
        ASSERT_TRUE(s.wait_for("return document.getElementById('font-size-hint')?.textContent.includes('" +
                                   std::to_string(size) + "')",
                               5s));
        EXPECT_TRUE(stored_as(s, "fontSize", size)) << stored(s);
        shot(s, "settings-chat-" + lang);

        ASSERT_TRUE(go(s, "#/settings/privacy"));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=privacy-promises]')", 10s));
        // The promises are opened by script so that their text is visible in the screenshot.
        s.execute("document.querySelector('[data-testid=privacy-promises]').open = true; return true;");
        // The exact sentences are compared in English only; the Arabic pass shows the section and
        // takes its screenshot.
        if (lang == "en") {
            EXPECT_NE(text_of(s, "[data-testid=privacy-promises]").find("Tolvar sends your chats to no AI service. Only servers you add receive chat text, after you allow it."),
                      std::string::npos);
            EXPECT_EQ(text_of(s, "[data-testid=privacy-on-device]"), "Your chats, memories and documents are stored on this computer.");
        }
        shot(s, "settings-privacy-" + lang);

        // A route row opens its view inside the frame.
        search(s, "network", "Enter");
        // The address leaves the #/settings prefix here, so the hash alone does not show that the
        // frame stayed. The embedded view and the list row marked as the current page do.
        ASSERT_TRUE(s.wait_for("return location.hash === '#/network' && !!document.querySelector('[data-testid=settings-embedded-network]')"
                               " && document.querySelector('[data-testid=settings-row-network]')?.getAttribute('aria-current') === 'page'",
                               10s));
        shot(s, "settings-network-" + lang);

        ASSERT_TRUE(go(s, "#/settings/developer"));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=developer-api]')"
                               " && document.getElementById('local-server')?.disabled === false",
                               10s));
        shot(s, "settings-developer-" + lang);

        // The engine section's switches write the app's settings.
        ASSERT_TRUE(go(s, "#/settings/models"));
        ASSERT_TRUE(s.wait_for("return document.getElementById('engine-reuse-earlier-text')?.disabled === false", 10s));
        // The starting value is read and not assumed, and the click must store its opposite.
        // Nothing else in the loop sets this switch, so the two passes undo each other: from true,
        // the English pass leaves false and the Arabic one true again.
        const bool reuse = stored(s).value("engineReuseEarlierText", true);
        ASSERT_TRUE(click(s, "#engine-reuse-earlier-text"));
        EXPECT_TRUE(stored_as(s, "engineReuseEarlierText", !reuse));
        shot(s, "settings-engine-" + lang);

        // The model's settings page opens from the section.
        const std::string opener = "[data-testid=open-model-settings][data-model=" + json(model).dump() + "]";
        // The selector is quoted twice. For a model id a1 the inner dump gives data-model="a1",
        // and the outer dump turns the whole selector into one JavaScript string with those inner
        // quotes escaped. Without the outer one the quotes would end the script's string early.
        ASSERT_TRUE(s.wait_for("return !!document.querySelector(" + json(opener).dump() + ")", 15s));
        ASSERT_TRUE(click(s, opener));
        // The focus must have moved to the page's back button, so that a keyboard user starts on
        // the page that has just opened.
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=model-settings-page] .ms-form')"
                               " && document.activeElement?.dataset.testid === 'ms-back'",
                               10s));
        shot(s, "settings-model-page-" + lang);
        // The speed test and the saved change run in one language only, so the exact counts below,
        // one recorded run and one row, hold.
        if (lang == "en") {
            // A speed test loads the model, is measured and recorded on the page.
            ASSERT_TRUE(click(s, "[data-testid=ms-speed-test]"));
            ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=speed-test-start]')", 5s));
            ASSERT_TRUE(click(s, "[data-testid=speed-test-start]"));
            // The time covers loading the model as well as measuring it. If the wait runs out, the
            // message shows where the page was, what the dialog said and which engine states it
            // had seen; that script runs only on failure.
            ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=speed-test-line]')?.textContent === 'Completed · Saved to recorded speed tests'", 30s))
                << s.execute("return [location.hash, !!document.querySelector('[data-testid=model-settings-page]'),"
                             " document.querySelector('[data-testid=speed-test-modal]')?.textContent ?? 'no dialog', window.__tolvarTest.engineSeen];")->dump();
            shot(s, "settings-speed-test-en");
            ASSERT_TRUE(click(s, "[data-testid=speed-test-close]"));
            ASSERT_TRUE(s.wait_for("return document.querySelectorAll('[data-testid=ms-run]').length === 1 && !document.querySelector('[data-testid=speed-test-modal]')", 5s));
            // The runs are kept in the page's localStorage under a key that ends in the model's
            // id, so the row shown above is also checked where it is stored.
            EXPECT_EQ(s.execute("return JSON.parse(localStorage.getItem(" + json("tolvar.models.speedRuns." + model).dump() + ")).length;"), json(1));
            shot(s, "settings-model-runs-en");

            // Loaded, the page saves by restarting the model: the engine goes through starting to ready.
            const std::string ready = json("ready:" + model).dump();
            // The last state seen must be this model being ready, and the button must offer a
            // restart. Saving before that would not test the path that restarts a loaded model.
            ASSERT_TRUE(s.wait_for("return window.__tolvarTest.engineSeen.at(-1) === " + ready +
                                       " && document.querySelector('[data-testid=ms-save]')?.textContent === 'Save and restart'",
                                   30s));
            // The list is emptied because the speed test has already put its own starting and
            // ready states in it. What is found after saving then belongs to the restart.
            s.execute("window.__tolvarTest.engineSeen = []; return true;");
            // This clicks the first thread choice other than the automatic one and hands back its
            // number, so the test does not depend on how many threads the machine offers.
            auto threads = s.execute("const b = document.querySelector('[data-testid^=ms-threads-]:not([data-testid=ms-threads-auto])');"
                                     " b.click(); return Number(b.dataset.value);");
            // The result is dereferenced further down, so a script that gave no number has to stop
            // the test here.
            ASSERT_TRUE(threads && threads->is_number());
            ASSERT_TRUE(click(s, "[data-testid=ms-save]"));
            ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=ms-notice]')?.textContent === 'Saved and restarted.'", 30s))
                << text_of(s, "[data-testid=model-settings-page]");
            // The order counts, not just the presence. With seen as starting, ready, i is 0 and
            // ready is found at 1, which passes. A ready without a starting before it gives i as
            // -1 and fails.
            ASSERT_TRUE(s.wait_for("const seen = window.__tolvarTest.engineSeen; const i = seen.indexOf(" + json("starting:" + model).dump() +
                                       "); return i >= 0 && seen.indexOf(" + ready + ", i) > i;",
                                   30s))
                << s.execute("return window.__tolvarTest.engineSeen;")->dump();
            // The page's notice is not taken as proof: the thread count is read back from the app
            // and must equal the one that was clicked.
            EXPECT_EQ(call_bridge(s, "models_settings_get", {{"id", model}})["ok"].value("threads", json()), *threads);
            shot(s, "settings-model-saved-en");
        }
        ASSERT_TRUE(click(s, "[data-testid=ms-back]"));
        ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=model-settings-page]')", 5s));
        if (lang == "en") {
            // One short reply of the model counts in the performance section, beside its speed test.
            ASSERT_TRUE(call_bridge(s, "models_set_default", {{"id", model}}).contains("ok"));
            auto made = call_bridge(s, "chat_thread_create", json::object());
            ASSERT_TRUE(made.contains("ok")) << made;
            const std::string thread = made["ok"]["id"];
            // A limit of eight tokens keeps the reply short, since the step needs only one
            // finished answer.
            ASSERT_TRUE(call_bridge(s, "chat_thread_update", {{"id", thread}, {"params", {{"maxTokens", 8}}}}).contains("ok"));
            s.execute("location.hash = '#/chat/' + encodeURIComponent(arguments[0]); return true;", {thread});
            // Changing the hash returns at once, so the wait makes sure that this very thread is
            // open and still empty before anything is typed.
            ASSERT_TRUE(s.wait_for("return window.__tolvarTest.openThread() === " + json(thread).dump() + " && !!document.querySelector('[data-testid=chat-empty]')", 10s));
            // The key actions below go to whichever element has the focus, so the message box must
            // have it first.
            s.execute("document.getElementById('composer-message').focus(); return true;");
            json keys = json::array();
            // These are real key presses through WebDriver, not events made by a script. U+E007 is
            // its code for Enter, which sends the message. Three keys give six actions, a down and
            // an up for each.
            for (const std::string k : {"H", "i", "\uE007"}) {
                keys.push_back({{"type", "keyDown"}, {"value", k}});
                keys.push_back({{"type", "keyUp"}, {"value", k}});
            }
            s.command("POST", "/actions", {{"actions", json::array({{{"type", "key"}, {"id", "kb"}, {"actions", keys}}})}});
            // The first half alone would already be true before the reply begins, when nothing is
            // streaming yet. The speed line on an assistant message shows that a reply came and
            // has finished.
            ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=message-streaming]')"
                                   " && !!document.querySelector('[data-testid=message-assistant] [data-testid=speed-line]')",
                                   60s))
                << s.execute("return JSON.stringify(window.__tolvarTest.messages()) + ' ' + window.__tolvarTest.chatNotice();")->dump();
            ASSERT_TRUE(go(s, "#/settings/performance"));
            // The count is expected to be exactly 1: the one chat reply made above. The speed test
            // of the same model must not be added to it.
            const std::string row = "[data-testid=perf-model][data-model=" + json(model).dump() + "] [data-testid=perf-model-turns]";
            ASSERT_TRUE(s.wait_for("return document.querySelector(" + json(row).dump() + ")?.textContent === '1'", 10s))
                << text_of(s, "[data-testid=perf-table]");
            EXPECT_NE(text_of(s, "[data-testid=perf-tokens-value]"), "0");
            // Nothing in this test touches this switch, so being on is its starting state.
            EXPECT_EQ(s.execute("return document.getElementById('perf-thermal-guard')?.getAttribute('aria-checked');"), json("true"));
            // The loaded model: its bar highlighted, its memory counted, and unloaded from here.
            const std::string bar = "[data-testid=perf-chart-row][data-model=" + json(model).dump() + "]";
            EXPECT_EQ(s.execute("return document.querySelector(" + json(bar).dump() + ")?.dataset.loaded;"), json("true"))
                << text_of(s, "[data-testid=perf-chart]");
            EXPECT_TRUE(s.wait_for("return document.querySelector('[data-testid=perf-memory]')?.textContent.includes('Loaded: ')", 10s))
                << text_of(s, "[data-testid=perf-memory]");
            shot(s, "settings-performance-loaded-en");
            ASSERT_TRUE(click(s, "[data-testid=perf-unload]"));
            // Both signs are needed: the line that reports the unloading, and the unload button
            // gone because no model is loaded any more. The next check asks the app itself for the
            // engine's state.
            ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=perf-action-line]')?.textContent === 'Model unloaded from memory.'"
                                   " && !document.querySelector('[data-testid=perf-unload]')",
                                   20s))
                << text_of(s, "[data-testid=perf-thermal]");
            EXPECT_EQ(call_bridge(s, "engine_state")["ok"].value("type", ""), "stopped");
            EXPECT_NE(text_of(s, "[data-testid=perf-memory]").find("No model loaded in memory"), std::string::npos);
        }
        // Both languages come through here. The English pass is already on this section, the
        // Arabic one arrives from the models section.
        ASSERT_TRUE(go(s, "#/settings/performance"));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=perf-summary]')", 10s));
        shot(s, "settings-performance-" + lang);

        ASSERT_TRUE(go(s, "#/settings/about"));
        // The build line names the commit in the page's language, the commit
        // in an isolate of its own on a right-to-left page.
        const std::string commit_word = lang == "en" ? "commit" : "الإيداع";
        // The pattern covers the whole line: the commit word, a space and eight hexadecimal
        // digits, as in "commit 1a2b3c4d". The direction isolates U+2066 and U+2069 are optional,
        // so one pattern serves both languages. The anchors at both ends make any further text on
        // the line fail.
        ASSERT_TRUE(s.wait_for("return new RegExp('^' + " + json(commit_word).dump() +
                                   " + ' \u2066?[0-9a-f]{8}\u2069?$').test(document.querySelector('[data-testid=about-build]')?.textContent ?? '')",
                               10s))
            << text_of(s, "[data-testid=about-brand]");
        shot(s, "settings-about-" + lang);
        // What this build leaves out is one click away on the about page.
        ASSERT_TRUE(click(s, "[data-testid=about-not-in-build] summary"));
        // The window's list mirrors README's, one item for each of its lines.
        EXPECT_EQ(s.execute("return document.querySelectorAll('[data-testid=about-not-in-build][open] li').length;"), json(readme_not_in_build()));
        EXPECT_NE(text_of(s, "[data-testid=about-not-in-build]").find(lang == "en" ? "Tool servers are off on Linux."
                                                                                  : "خوادم الأدوات متوقفة على Linux."),
                  std::string::npos)
            << text_of(s, "[data-testid=about-not-in-build]");
        shot(s, "settings-about-not-in-build-" + lang);
        ASSERT_TRUE(go(s, "#/settings/feedback"));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=feedback-note]')", 10s));
        shot(s, "settings-feedback-" + lang);

        // "danger" is the reset section's other name.
        ASSERT_TRUE(go(s, "#/settings/danger"));
        // The address uses the other name, while the list must mark the row called recovery as the
        // current one.
        ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=settings-row-recovery]')?.getAttribute('aria-current') === 'page'", 5s));
    }

    // Developer, in English: the port is checked before anything is written,
    // sharing starts and stops on a free port, and the log shows a run of
    // three same gate lines once and saves to the picked file.
    ASSERT_TRUE(call_bridge(s, "settings_set", {{"patch", {{"language", "en"}}}}).contains("ok"));
    // The loop ended in Arabic, and the texts compared from here on are English, so the page is
    // loaded afresh in that language.
    s.execute("window.__old = true; location.hash = '#/settings/developer'; location.reload(); return true;");
    ASSERT_TRUE(s.wait_for("return " + page_let_in() + " && document.documentElement.lang === 'en'"
                           " && document.getElementById('local-api-port')?.disabled === false",
                           30s));
    // The two values lie on either side of the accepted range: 70000 is above 65535 and 80 is
    // below 1024.
    for (const std::string refused : {"70000", "80"}) {
        type_and_enter(s, "#local-api-port", refused);
        ASSERT_TRUE(s.wait_for("return document.getElementById('local-api-port-error')?.textContent === 'Use a number from 1024 to 65535.'", 5s))
            << refused;
        // The whole object is compared, so a refused port must leave both fields as they were.
        // Nothing before this has changed them: sharing is off and the port is 1337.
        EXPECT_EQ(stored(s)["localServer"], json({{"enabled", false}, {"port", 1337}})) << refused;
    }
    shot(s, "settings-developer-port-refused-en");
    // Another app holds the port: the start fails in plain words and the
    // setting stays off; once the port is free, Try again starts it.
    PortHolder holder;
    const int port = holder.port;
    // This catches both a holder that got no port, whose number is 0, and a port below 1024, which
    // the field would refuse with a different error from the one tested here.
    ASSERT_GT(port, 1023);
    type_and_enter(s, "#local-api-port", std::to_string(port));
    // A port in range is stored at once, even though another program holds it and sharing is still
    // off. That it is taken only shows when the server tries to start.
    EXPECT_TRUE(stored_as(s, "localServer", json({{"enabled", false}, {"port", port}})));
    // The error from the refused values must be gone and the switch usable again before it is
    // clicked.
    ASSERT_TRUE(s.wait_for("return !document.getElementById('local-api-port-error') && document.getElementById('local-server')?.disabled === false", 10s));
    ASSERT_TRUE(click(s, "#local-server"));
    ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=local-api-failure] p')?.textContent === " +
                               json("Could not start: another app is already using port " + std::to_string(port) +
                                    ". Choose another port and try again.")
                                   .dump(),
                           30s))
        << text_of(s, "[data-testid=developer-api]");
    // The start failed, so the setting must not claim that sharing is on. The port stays, ready
    // for another try.
    EXPECT_TRUE(stored_as(s, "localServer", json({{"enabled", false}, {"port", port}})));
    // The focus moves on the frame after the failure is drawn.
    EXPECT_TRUE(s.wait_for("return document.activeElement?.id === 'local-api-port'", 10s));
    shot(s, "settings-developer-port-taken-en");
    // The port has to be free before the next click, as the same number is used again. It was
    // copied into port above, and the address below is built from it.
    holder.close();
    ASSERT_TRUE(click(s, "[data-testid=local-api-failure] button"));
    const std::string address = "http://127.0.0.1:" + std::to_string(port) + "/v1";
    ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=local-api-status]')?.textContent === " +
                               json("On. Apps on this computer can reach Tolvar at " + address).dump(),
                           30s))
        << text_of(s, "[data-testid=developer-api]");
    // The default is the answer that would fail, here false where true is expected, and true in
    // the check after switching off. A reply without the field therefore cannot pass.
    EXPECT_EQ(call_bridge(s, "local_api_status")["ok"].value("running", false), true);
    EXPECT_EQ(text_of(s, "[data-testid=local-api-address-openai]"), address);
    shot(s, "settings-developer-sharing-en");
    ASSERT_TRUE(click(s, "#local-server"));
    ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=local-api-status]')?.textContent === 'Off. No app can reach Tolvar.'", 30s));
    EXPECT_EQ(call_bridge(s, "local_api_status")["ok"].value("running", true), false);

    // The app is asked for its data folder, so the lines below go into the log that it reads
    // itself.
    const std::string data_dir = call_bridge(s, "build_info")["ok"].value("dataDir", "");
    ASSERT_FALSE(data_dir.empty());
    {
        // The file is opened for appending, to keep what the app has logged so far. The inner
        // block closes the stream, so the lines are on disk before the page is sent to the log.
        std::ofstream log(std::filesystem::path(data_dir) / "logs" / "app.log", std::ios::app);
        // The three lines differ only in their time, and they must still be folded into one line
        // with a count of three.
        log << "2026-12-28 05:00:01 · Gate · test probe allowed\n2026-12-28 05:00:02 · Gate · test probe allowed\n"
               "2026-12-28 05:00:03 · Gate · test probe allowed\n";
    }
    // A search jump to the log opens its tab.
    search(s, "logs", "Enter");
    ASSERT_TRUE(s.wait_for("return document.getElementById('developer-tab-logs')?.getAttribute('aria-selected') === 'true'"
                           " && document.getElementById('app-logs-row')?.dataset.match === 'true'",
                           10s));
    ASSERT_TRUE(s.wait_for("return (document.querySelector('[data-testid=app-logs-lines]')?.textContent ?? '')"
                           ".includes('· Gate · test probe allowed (×3)')",
                           10s))
        << text_of(s, "[data-testid=app-logs]");
    // The fallback to an empty array covers a match that finds nothing, which gives null in
    // JavaScript. The count is then 0 and the check fails plainly, without a script error.
    EXPECT_EQ(s.execute("return (document.querySelector('[data-testid=app-logs-lines]').textContent.match(/test probe allowed/g) || []).length;"), json(1));
    shot(s, "settings-developer-logs-en");
    ASSERT_TRUE(click(s, "[data-testid=app-logs-save]"));
    ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=app-logs-saved]')?.textContent === 'Saved to tolvar-log.txt'", 30s))
        << text_of(s, "[data-testid=app-logs]");
    {
        std::ifstream saved(log_copy);
        // The extra parentheses round the first iterator keep the line from being read as the
        // declaration of a function. The whole file ends up in one string.
        const std::string text((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find("=== Tolvar Diagnostic Snapshot ==="), std::string::npos) << text;
        EXPECT_NE(text.find("Gate · test probe allowed"), std::string::npos) << text;
    }
    shot(s, "settings-developer-log-saved-en");

    // Feedback, in English: a note is previewed, then saved as a file in Downloads.
    ASSERT_TRUE(go(s, "#/settings/feedback"));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=feedback-note]')", 10s));
    ASSERT_TRUE(click(s, "[data-testid=feedback-review-open]"));
    // The review button is pressed with no note written. The page must say why nothing happened,
    // in the place where a preview would otherwise follow.
    ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=feedback-error]')?.textContent === "
                           "'Nothing was saved: write a note first. The file is not saved without one.'",
                           5s));
    // The note is one character over the limit, 2001 against 2000, so the check below sees the
    // cut. The task is set in the same script and announced with a change event; its text is
    // looked for again in the saved file.
    s.execute("const f = document.querySelector('[data-testid=feedback-draft]'); f.value = arguments[0];"
              " f.dispatchEvent(new Event('input', { bubbles: true }));"
              " const task = document.querySelector('[data-testid=feedback-task]'); task.value = 'Fix a memory';"
              " task.dispatchEvent(new Event('change', { bubbles: true })); return true;",
              {std::string(2001, 'n')});
    EXPECT_EQ(s.execute("return document.querySelector('[data-testid=feedback-draft]').value.length;"), json(2000)) << "the note is cut";
    ASSERT_TRUE(click(s, "[data-testid=feedback-review-open]"));
    // The wait is for a preview with text in it, as an element that is merely present could still
    // be empty.
    ASSERT_TRUE(s.wait_for("return (document.querySelector('[data-testid=feedback-preview]')?.textContent ?? '') !== ''", 30s))
        << text_of(s, "[data-testid=screen-settings]");
    shot(s, "settings-feedback-review-en");
    ASSERT_TRUE(click(s, "[data-testid=feedback-save]"));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=feedback-saved]')", 30s)) << text_of(s, "[data-testid=screen-settings]");
    {
        std::vector<std::filesystem::path> saved;
        for (const auto& e : std::filesystem::directory_iterator(downloads))
            if (e.path().filename().string().starts_with("tolvar-feedback-")) saved.push_back(e.path());
        // The folder was created empty for this test, so one click must leave exactly one file.
        // The check stops the test otherwise, because the first entry is read right after it.
        ASSERT_EQ(saved.size(), 1u);
        EXPECT_EQ(saved[0].extension(), ".json");
        std::ifstream in(saved[0]);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find("tolvar-feedback/1"), std::string::npos);
        EXPECT_NE(text.find("Fix a memory"), std::string::npos);
        // The page must show the full path of the file that was really written, not only its name.
        EXPECT_NE(text_of(s, "[data-testid=feedback-saved-path]").find(saved[0].string()), std::string::npos);
    }
    shot(s, "settings-feedback-saved-en");

    // About, in English: the licence list is read from the app's own files and finds preact.
    ASSERT_TRUE(go(s, "#/settings/about"));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=about-licences-open]')", 10s));
    ASSERT_TRUE(click(s, "[data-testid=about-licences-open]"));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=licence-search]')", 10s)) << text_of(s, "[data-testid=screen-settings]");
    s.execute("const f = document.querySelector('[data-testid=licence-search]'); f.value = 'preact';"
              " f.dispatchEvent(new Event('input', { bubbles: true })); return true;");
    // The search is done when the entry itself is there. The click after it opens the entry, and
    // the licence text inside is waited for separately.
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=licence-entry][data-name=preact]')", 5s));
    s.execute("document.querySelector('[data-testid=licence-entry][data-name=preact] button').click(); return true;");
    ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=licence-entry][data-name=preact] pre')?.textContent.includes('Permission is hereby granted')", 5s));
    shot(s, "settings-about-licences-en");
    ASSERT_TRUE(click(s, "[data-testid=about-back]"));
    // Going back must put the focus on the button that opened the list, where a keyboard user left
    // off.
    ASSERT_TRUE(s.wait_for("return document.activeElement?.id === 'about-licences-open'", 5s));

    // App lock, in English: a short password is refused without a call, eight
    // emoji are eight characters, Lock now shows the lock screen, which refuses
    // a wrong password and opens on the right one.
    s.execute("window.__old = true; location.hash = '#/settings/applock'; location.reload(); return true;");
    ASSERT_TRUE(s.wait_for("return " + page_let_in() + " && document.documentElement.lang === 'en'"
                           " && document.getElementById('app-lock-switch')?.disabled === false",
                           30s));
    // One script fills both password fields, so a call gives the password and its repeat. It does
    // not submit; the button is clicked separately.
    const std::string type_pw =
        "for (const [id, v] of [['al-pw-a', arguments[0]], ['al-pw-b', arguments[1]]]) { const f = document.getElementById(id);"
        " f.value = v; f.dispatchEvent(new Event('input', { bubbles: true })); } return true;";
    ASSERT_TRUE(click(s, "#app-lock-switch"));
    ASSERT_TRUE(s.wait_for("return document.activeElement?.id === 'al-pw-a'", 5s));
    // Seven characters, one below the minimum. Both fields match, so the length is the only reason
    // to refuse.
    ASSERT_TRUE(s.execute(type_pw, {"seven77", "seven77"}));
    ASSERT_TRUE(click(s, "[data-testid=al-turn-on]"));
    ASSERT_TRUE(s.wait_for("return document.getElementById('al-pw-a-error')?.textContent === 'Use at least 8 characters.'", 5s));
    // The app must still report the lock as off after the refusal. The default of true makes a
    // reply without the field fail.
    EXPECT_EQ(call_bridge(s, "app_lock_status")["ok"].value("enabled", true), false);
    shot(s, "settings-applock-short-en");
    // Eight characters by code point, but 16 units in a JavaScript string and 32 bytes in UTF-8.
    // The same string has to open the lock screen again further down.
    const std::string emoji = "😀🐢🌵🎈🍋🚲🎧🧭";
    ASSERT_TRUE(s.execute(type_pw, {emoji, emoji}));
    ASSERT_TRUE(click(s, "[data-testid=al-turn-on]"));
    ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=al-toast]')?.textContent === 'App lock is on.'"
                           " && !!document.getElementById('al-lock-now-button')",
                           10s))
        << text_of(s, "[data-testid=screen-settings]") << call_bridge(s, "app_lock_status");
    shot(s, "settings-applock-on-en");
    ASSERT_TRUE(click(s, "#al-lock-now-button"));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=lock-screen]')", 10s));
    // The value is set through the setter of the input prototype, which goes past any setter
    // placed on the element itself, and the input event then reports it. The click waits 50 ms, so
    // the page can take in the password first and the script returns before the screen may vanish.
    const std::string unlock =
        "const f = document.querySelector('[data-testid=lock-password]');"
        "const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;"
        "set.call(f, arguments[0]); f.dispatchEvent(new Event('input', {bubbles: true}));"
        "setTimeout(() => document.querySelector('[data-testid=lock-unlock]').click(), 50); return true;";
    // These are the first seven of the eight characters, so a password that is merely the
    // beginning of the right one must be refused.
    ASSERT_TRUE(s.execute(unlock, {"😀🐢🌵🎈🍋🚲🎧"}));
    ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=lock-error]')?.textContent === 'That password is not right.'", 10s));
    shot(s, "settings-applock-wrong-en");
    ASSERT_TRUE(s.execute(unlock, {emoji}));
    // Besides the lock screen going away, the focus must return to the button that locked the app.
    ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=lock-screen]') && document.activeElement?.id === 'al-lock-now-button'", 10s));

    // Erase: only the trimmed word ERASE makes it ready; then the data folder's
    // store is new and empty and the page is back at the first step.
    ASSERT_TRUE(go(s, "#/settings/recovery"));
    ASSERT_TRUE(s.wait_for("return !!document.getElementById('erase') && !document.getElementById('erase').disabled", 10s));
    ASSERT_TRUE(click(s, "#erase"));
    // The sheet has to put the focus into its text field, so the word can be typed straight away.
    ASSERT_TRUE(s.wait_for("return document.activeElement?.dataset.testid === 'settings-wipe-input'", 5s));
    const std::string type_erase =
        "const f = document.querySelector('[data-testid=settings-wipe-input]'); f.value = arguments[0];"
        " f.dispatchEvent(new Event('input', { bubbles: true })); return true;";
    // The order matters: the allowed word comes last and leaves the field ready for the click on
    // the confirm button. The first case differs in letter case, the second has a letter too many,
    // and the third is right once the spaces round it are dropped.
    for (const auto& [typed, allowed] : {std::pair<std::string, bool>{"erase", false}, {"ERASED", false}, {" ERASE ", true}}) {
        ASSERT_TRUE(s.execute(type_erase, {typed}));
        EXPECT_TRUE(s.wait_for(std::string("return document.querySelector('[data-testid=settings-wipe-confirm]').getAttribute('aria-disabled') ") + (allowed ? "!== 'true'" : "=== 'true'"), 5s))
            << typed;
    }
    shot(s, "settings-wipe-sheet-en");
    ASSERT_TRUE(click(s, "[data-testid=settings-wipe-confirm]"));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=onboarding]')", 40s)) << text_of(s, "body");
    // The page reloads after the erase; a call made while it does is refused, so ask until it answers.
    json lock_status;
    // The reply is declared outside the loop so that the last one, good or refused, can still be
    // checked and printed after it. The loop ends at the first reply with "ok" or after ten
    // seconds.
    for (const auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;)
        if ((lock_status = call_bridge(s, "app_lock_status")).contains("ok")) break;
    ASSERT_TRUE(lock_status.contains("ok")) << lock_status;
    EXPECT_EQ(lock_status["ok"].value("enabled", true), false) << "the lock went with the data";
    // The passes above left 19 stored, so reading 15 shows that the old settings are really gone.
    EXPECT_TRUE(stored_as(s, "fontSize", 15)) << "the settings are new: " << stored(s);
}

// A default model that is not installed (a first run's download that never
// finished) is named in the row and its menu, never shown as an object.
TEST(SettingsView, ADefaultModelNotInstalledIsNamed) {
    TOLVAR_NEEDS(std::getenv("DISPLAY"), "needs a display (run under xvfb-run)");
    TempDir home;
    WebDriverSession s(options_with_data_home(home.path()));
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_TRUE(bridge_ready(s));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=screen-chat]')", 30s));
    // This variable hides the helper of the same name for the rest of the test, so the bridge is
    // called directly here.
    json stored;
    // A refused call is tried again after 100 ms, up to a hundred times, and the loop stops at the
    // first reply with "ok".
    for (int i = 0; i < 100 && !stored.contains("ok"); ++i) {
        stored = call_bridge(s, "settings_set", {{"patch", {{"onboardingDone", true},
                                                            {"defaultModel", {{"provider", "local"}, {"model", "qwen3-0.6b"}}}}}});
        if (!stored.contains("ok")) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(stored.contains("ok")) << stored.dump();
    s.execute("window.__old = true; location.hash = '#/settings/general'; location.reload(); return true;");
    ASSERT_TRUE(s.wait_for("return " + page_let_in() + " && !!document.getElementById('default-model')", 30s));
    // The setting holds only the id qwen3-0.6b, yet the row must show a readable name and say that
    // the model is not there. Nothing was imported in this test.
    EXPECT_TRUE(s.wait_for("return document.getElementById('default-model').textContent.includes('Qwen3 0.6B (not installed)')", 10s))
        << text_of(s, "#default-model");
    ASSERT_TRUE(click(s, "#default-model"));
    ASSERT_TRUE(s.wait_for("return document.querySelectorAll('.select-list [role=option]').length >= 2", 5s));
    // The texts of the options are joined into one string, so the two checks below cover the whole
    // menu at once.
    const std::string offered = s.execute("return [...document.querySelectorAll('.select-list [role=option]')].map((o) => o.textContent).join('|');")
                                    ->get<std::string>();
    // JavaScript turns a plain object into "[object Object]", which is what would appear if the
    // stored provider and model pair were printed as it is.
    EXPECT_EQ(offered.find("[object"), std::string::npos) << offered;
    EXPECT_NE(offered.find("Qwen3 0.6B (not installed)"), std::string::npos) << offered;
    shot(s, "settings-default-model-not-installed");
}

// A value an earlier version saved that this one cannot read: the page
// reads every other setting and names the one back at its default, and
// apart, a privacy switch now at its more private value.
TEST(SettingsView, ASavedValueThatCannotBeReadIsNamed) {
    TOLVAR_NEEDS(std::getenv("DISPLAY"), "needs a display (run under xvfb-run)");
    TempDir home;
    auto options = options_with_data_home(home.path());
    {
        // The store is filled before the session is created, so the app meets these values at its
        // very first read. The inner block ends the connection before the app opens the same
        // store.
        auto conn = open_app_store(home.path() / "tolvar");
        ASSERT_TRUE(conn) << "the app's store did not open";
        // Six of these eight rows cannot be read. One is not JSON at all; the others are valid
        // JSON of a wrong kind, such as a string for a switch or a number for a key combination.
        // The theme is the sound one among the settings and shows that its neighbours do not pull
        // it down.
        ASSERT_TRUE(conn->execute("INSERT OR REPLACE INTO setting (key, value_json, updated_at) VALUES "
                                  "('memory_capture', 'not json{', 'x'), ('theme', '\"dark\"', 'x'), "
                                  "('local_only', '\"off\"', 'x'), ('local_only_migrated', 'true', 'x'), "
                                  "('web_search_enabled', '\"yes\"', 'x'), ('privacy', '[[7]]', 'x'), "
                                  "('quick_ask_accel', '7', 'x'), ('quick_prompts', '{}', 'x')"));
    }
    WebDriverSession s(options);
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_TRUE(bridge_ready(s));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=screen-chat]')", 30s));
    ASSERT_TRUE(go(s, "#/settings"));
    // These three fell back to their ordinary defaults. The message is compared with its names in
    // the order shown, which is not the order of the rows above.
    EXPECT_TRUE(s.wait_for("const e = document.querySelector('[data-testid=settings-unreadable]');"
                           " return !!e && e.textContent.includes('saved value of “Quick ask key combination, Save to memory, Quick prompts”')",
                           15s))
        << text_of(s, "[data-testid=settings-unreadable]");
    // The other three concern privacy and are named in a message of their own, because they are
    // set to the more private value.
    EXPECT_TRUE(s.wait_for("const e = document.querySelector('[data-testid=settings-unreadable-private]');"
                           " return !!e && e.textContent.includes('“Local only, Web search, Use memory”, so it is set to keep your data on this computer')",
                           5s))
        << text_of(s, "[data-testid=settings-unreadable-private]");
    // The defaults given for the three switches are the opposite of what is expected, so a record
    // without one of these fields fails the check.
    const json record = stored(s);
    EXPECT_EQ(record.value("theme", ""), "dark");
    EXPECT_EQ(record.value("memoryCapture", ""), "ask");
    EXPECT_TRUE(record.value("localOnly", false)) << "an unreadable local-only switch is on";
    EXPECT_FALSE(record.value("webSearch", true)) << "an unreadable search switch is off";
    EXPECT_FALSE(record.value("memoryInChats", true)) << "an unreadable memory switch keeps memories out of chats";
    shot(s, "settings-unreadable-value");
}

// A local server set on whose port another app listens when Tolvar starts:
// the developer section says why nothing serves beside the switch that is
// on, where it said only "Off" and never why.
TEST(SettingsView, AServerWhosePortIsTakenAtStartSaysWhy) {
    TOLVAR_NEEDS(std::getenv("DISPLAY"), "needs a display (run under xvfb-run)");
    TempDir home;
    auto options = options_with_data_home(home.path());
    // The holder is made before the session and lives to the end of the test, so the port is taken
    // both when the app starts and while the page is checked.
    PortHolder holder;
    ASSERT_GT(holder.port, 1023);
    {
        auto conn = open_app_store(home.path() / "tolvar");
        ASSERT_TRUE(conn) << "the app's store did not open";
        // Doubled braces are literal ones for the formatter, and the single pair takes the port:
        // for 41234 the stored value is {"enabled":true,"port":41234}. The language is stored too,
        // since the messages below are compared in English.
        ASSERT_TRUE(conn->execute(fmt::format("INSERT OR REPLACE INTO setting (key, value_json, updated_at) VALUES "
                                              "('local_server', '{{\"enabled\":true,\"port\":{}}}', 'x'), ('language', '\"en\"', 'x')",
                                              holder.port)));
    }
    WebDriverSession s(options);
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_TRUE(bridge_ready(s));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=screen-chat]')", 30s));
    ASSERT_TRUE(go(s, "#/settings/developer"));
    // No switch is clicked in this test, so the message can only come from the attempt made at
    // startup.
    EXPECT_TRUE(s.wait_for("return document.querySelector('[data-testid=local-api-failure] p')?.textContent === " +
                               json("Could not start: another app is already using port " + std::to_string(holder.port) +
                                    ". Choose another port and try again.")
                                   .dump(),
                           30s))
        << text_of(s, "[data-testid=developer-api]");
    EXPECT_EQ(text_of(s, "[data-testid=local-api-status]"), "Off. No app can reach Tolvar.");
    // The setting stays on although nothing is being served, which is why the status line and the
    // switch differ here. If the script gives no result, null is compared and the check fails.
    EXPECT_EQ(s.execute("return document.getElementById('local-server')?.getAttribute('aria-checked');").value_or(nullptr), json("true"));
    shot(s, "settings-developer-port-taken-at-start");
}

// Without a Downloads folder the feedback file is not lost: the form says so
// and offers a folder chooser, and the file goes where the person picked.
TEST(SettingsView, FeedbackWithoutDownloadsOffersAFolderAndSavesThere) {
    TOLVAR_NEEDS(std::getenv("DISPLAY"), "needs a display (run under xvfb-run)");
    TempDir home;
    TempDir picks;
    auto options = options_with_data_home(home.path());
    std::filesystem::create_directories(home.path() / "config");
    // The file names a folder that is not created here or later, so the app is told of a Downloads
    // folder that does not exist.
    std::ofstream(home.path() / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << (picks.path() / "gone").string() << "\"\n";
    options.env["XDG_CONFIG_HOME"] = (home.path() / "config").string();
    const std::filesystem::path chosen = picks.path() / "chosen";
    std::filesystem::create_directories(chosen);
    // This folder does exist and plays the part of the person's choice once the folder button is
    // clicked.
    options.env["TOLVAR_TEST_PICK_FOLDER"] = chosen.string();
    WebDriverSession s(options);
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_TRUE(bridge_ready(s));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=screen-chat]')", 30s));
    ASSERT_TRUE(go(s, "#/settings/feedback"));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=feedback-draft]')", 10s));
    s.execute("const f = document.querySelector('[data-testid=feedback-draft]'); f.value = 'The reply was slow';"
              " f.dispatchEvent(new Event('input', { bubbles: true })); return true;");
    ASSERT_TRUE(click(s, "[data-testid=feedback-review-open]"));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=feedback-save]')", 30s))
        << text_of(s, "[data-testid=feedback-error]") << " | draft: " << script_text(s, "return document.querySelector('[data-testid=feedback-draft]')?.value ?? 'none';");
    ASSERT_TRUE(click(s, "[data-testid=feedback-save]"));
    // The first save must fail with its reason and keep the form open, with the folder button
    // offered next to the message.
    EXPECT_EQ(text_when(s, "[data-testid=feedback-error]", "Nothing was saved: the Downloads folder is not available."),
              "Nothing was saved: the Downloads folder is not available.");
    EXPECT_EQ(text_when(s, "[data-testid=feedback-choose-folder]", "Choose a folder…"), "Choose a folder…");
    shot(s, "settings-feedback-no-downloads");
    ASSERT_TRUE(click(s, "[data-testid=feedback-choose-folder]"));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=feedback-saved]')", 30s)) << text_of(s, "[data-testid=screen-settings]");
    std::size_t saved = 0;
    // The comparison gives true or false, which is added as 1 or 0, so only files with the
    // feedback prefix are counted.
    for (const auto& e : std::filesystem::directory_iterator(chosen)) saved += e.path().filename().string().starts_with("tolvar-feedback-");
    EXPECT_EQ(saved, 1u);
    // The missing folder must not have been created along the way, as the file belongs in the
    // chosen one.
    EXPECT_FALSE(std::filesystem::exists(picks.path() / "gone"));
}

}  // namespace settings_view
}  // namespace
}  // namespace tolvar::testing
