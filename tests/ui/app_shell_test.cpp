// The real app's main window under Xvfb, driven over WebDriver: the shell,
// its layouts and titles, the error boundary, the data-id tie, settings
// round trips, diagnostics, the lock screen and the keyring gate. Each
// state leaves a screenshot under build/test-artifacts/ui/.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "app_process.h"
#include "support/prerequisite.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"
#include "support/webdriver.h"

namespace tolvar::testing {
namespace {

using namespace std::chrono_literals;

// Gives what the command wrote to standard output, read until the pipe ends. The exit status is
// dropped, and a pipe that cannot be opened gives an empty string, so callers judge by the text
// alone.
std::string run_text(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// Each test gets a fixture of its own and with it a new home folder, so the app starts without
// settings from another test. The sessions are locals of the test bodies and end before the folder
// is removed.
class AppShell : public ::testing::Test {
protected:
    void SetUp() override { TOLVAR_NEEDS(std::getenv("DISPLAY"), "needs a display (run under xvfb-run)"); }

    WebDriverSession::Options options() { return options_with_data_home(home.path()); }

    static bool shell_up(WebDriverSession& s, std::chrono::milliseconds limit = 30s) {
        // The terms read at start holds the window for a moment: past it.
        return s.wait_for("return !!document.querySelector('[data-testid=shell]') && !document.querySelector('[data-testid=terms-gate]')", limit);
    }

    // Asked again while the page does not see the size: a window still
    // mapping under load may take its first size after the request.
    static void resize(WebDriverSession& s, int width, int height) {
        // Three requests with up to three seconds of waiting after each. It returns without a word
        // when the size never arrives, so callers wait afterwards for the layout they need.
        for (int attempt = 0; attempt < 3; ++attempt) {
            s.command("POST", "/window/rect", {{"width", width}, {"height", height}});
            if (s.wait_for("return window.innerWidth === " + std::to_string(width), 3s)) return;
        }
    }

    static void shot(WebDriverSession& s, const std::string& name) {
        // A frame callback runs before its frame is painted, so the second one comes after the
        // first painted frame. The pause that follows gives short transitions time to settle. A
        // picture that fails is reported but does not stop the test.
        s.execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(s.screenshot(artifact_folder("ui") / (name + ".png"))) << name;
    }

    // Reads a string from the page. A failed script and a value of another type both come back
    // empty, which is why scripts that yield a number or null wrap it in String().
    static std::string text(WebDriverSession& s, const std::string& script) {
        auto v = s.execute(script);
        return v && v->is_string() ? v->get<std::string>() : std::string();
    }

    TempDir home;
};

// One walk through a single session, in which later steps start from the screen the earlier ones
// left: the rail at 1024 pixels, a failing screen, the details panel, the menu actions, a route
// parameter, and last the drawer at 1000 pixels.
TEST_F(AppShell, RailDrawerTitlesAndTheErrorBoundary) {
    WebDriverSession s(options());
    ASSERT_TRUE(s.ok()) << s.error();
    resize(s, 1024, 768);
    ASSERT_TRUE(shell_up(s)) << text(s, "return document.body.innerHTML.slice(0, 400);");
    ASSERT_TRUE(s.wait_for("return window.innerWidth === 1024 && document.documentElement.dataset.chrome === 'rail'", 10s))
        << text(s, "return String(window.innerWidth);");
    ASSERT_TRUE(s.wait_for("return document.title === 'Chat'", 5s)) << text(s, "return document.title;");
    EXPECT_EQ(text(s, "return document.querySelector('[data-testid=rail-model-chip]').getAttribute('aria-label');"),
              "No model yet, Choose a model. Open Models");
    EXPECT_EQ(text(s, "return getComputedStyle(document.querySelector('[data-testid=rail]')).display;"), "flex");
    EXPECT_EQ(text(s, "return document.querySelector('[data-testid=nav-hint-models]').textContent;"), "Ctrl+2");
    EXPECT_EQ(text(s, "return document.querySelector('[data-testid=nav-hint-chat]')?.textContent ?? 'no hint';"), "Ctrl+1");
    // The native title follows the page's.
    // The native title follows the page's (only this app's windows are on
    // the test display).
    const auto window_named = [](const std::string& title) {
        // The window manager hears of a new title later than the page does, so this asks for about
        // five seconds. The name is a pattern for xdotool; its two anchors keep a longer title
        // that merely contains the word from matching.
        for (int i = 0; i < 50; ++i) {
            if (!run_text("xdotool search --name '^" + title + "$' 2>/dev/null").empty()) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    };
    EXPECT_TRUE(window_named("Chat"));
    shot(s, "shell-rail-1024");

    // A screen that fails while drawing is held by the boundary; a rail
    // destination draws the next screen without the card.
    ASSERT_TRUE(s.execute("window.__tolvarTest.throwOnceInScreen(); return true;"));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=view-error-boundary]')", 5s));
    // The boundary surrounds the screen and not the shell, so the rail is still there to leave by.
    EXPECT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=rail-nav]')", 1s)) << "the shell keeps working";
    shot(s, "shell-error-boundary");
    ASSERT_TRUE(s.execute("document.querySelector('[data-testid=rail-nav-memory]').click(); return true;"));
    // Both halves matter: the next screen must be drawn and the error card must be gone, not just
    // covered.
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=screen-memory]') &&"
                           " !document.querySelector('[data-testid=view-error-boundary]')", 5s));
    EXPECT_EQ(text(s, "return location.hash;"), "#/memory");
    EXPECT_TRUE(s.wait_for("return document.title === 'Memory'", 5s));
    EXPECT_TRUE(window_named("Memory"));
    // The details panel beside the memory screen opens and closes.
    ASSERT_TRUE(s.execute("document.querySelector('[data-testid=details-toggle]').click(); return true;"));
    ASSERT_TRUE(s.wait_for("return !!document.getElementById('right-panel') &&"
                           " document.querySelector('[data-testid=shell]').dataset.panel === 'open'", 5s));
    shot(s, "shell-details-panel");
    ASSERT_TRUE(s.execute("document.querySelector('[data-testid=details-close]').click(); return true;"));
    // Closing gives the focus back to the button that opened the panel, so a keyboard user does
    // not lose their place.
    ASSERT_TRUE(s.wait_for("return !document.getElementById('right-panel') && document.activeElement.id === 'details-toggle'", 5s));

    // The tray's and menus' action word.
    ASSERT_TRUE(s.execute("window.dispatchEvent(new CustomEvent('tolvar:shell-action', {detail: 'open'})); return true;"));
    // The open action leaves the route alone; new-chat, sent next, is the one that moves it.
    EXPECT_EQ(text(s, "return location.hash;"), "#/memory");
    ASSERT_TRUE(s.execute("window.dispatchEvent(new CustomEvent('tolvar:shell-action', {detail: 'new-chat'})); return true;"));
    EXPECT_TRUE(s.wait_for("return location.hash === '#/chat' && !!document.querySelector('[data-testid=screen-chat]')", 5s));
    // The composer's height is on the document element and nowhere below it:
    // inherited, its every write and its removal restyled the whole page.
    EXPECT_TRUE(s.wait_for("const f = document.querySelector('[data-testid=composer]');"
                           " return !!f && getComputedStyle(document.documentElement).getPropertyValue('--composer-h')"
                           " === Math.round(f.offsetHeight) + 'px'", 5s))
        << text(s, "return getComputedStyle(document.documentElement).getPropertyValue('--composer-h');");
    // An inheriting property would show the root's pixel value here. Empty means the composer does
    // not inherit it, so a change of height does not touch the styles below the root.
    EXPECT_EQ(text(s, "return getComputedStyle(document.querySelector('[data-testid=composer]')).getPropertyValue('--composer-h');"), "");

    // Route parameters reach the page as text.
    ASSERT_TRUE(s.execute("location.hash = '#/settings/' + encodeURIComponent('<img src=x onerror=window.__x=1>'); return true;"));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=screen-settings]')", 5s));
    EXPECT_EQ(text(s, "return document.documentElement.style.getPropertyValue('--composer-h');"), "") << "goes with the composer";
    // The parameter comes back decoded and letter for letter, angle brackets included.
    EXPECT_EQ(text(s, "return document.querySelector('[data-testid=screen-settings]').dataset.param;"), "<img src=x onerror=window.__x=1>");
    // Zero images joined to a variable that was never set gives this text: the markup made no
    // element and its handler did not run.
    EXPECT_EQ(text(s, "return String(document.querySelectorAll('main img').length) + String(window.__x);"), "0undefined");

    // At 1000 pixels the rail becomes a drawer behind the navigation button.
    resize(s, 1000, 768);
    ASSERT_TRUE(s.wait_for("return document.documentElement.dataset.chrome === 'drawer'", 10s))
        << text(s, "return String(window.innerWidth);");
    EXPECT_EQ(text(s, "return document.querySelector('[data-testid=rail]').dataset.open;"), "false");
    ASSERT_TRUE(s.execute("document.querySelector('[data-testid=nav-toggle]').click(); return true;"));
    // An inert rail takes neither focus nor clicks, so an open drawer must have dropped that state
    // as well.
    ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=rail]').dataset.open === 'true' &&"
                           " !document.querySelector('[data-testid=rail]').inert", 5s));
    shot(s, "shell-drawer-1000");
}

// Plays a page whose storage belongs to another data folder: the stored id is changed by hand, and
// the next load must clear the old keys and tie itself to the app's real id again.
TEST_F(AppShell, StaleDataIdClearsEveryTolvarKeyWithOneReload) {
    WebDriverSession s(options());
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_TRUE(shell_up(s));
    ASSERT_TRUE(s.wait_for("return !!localStorage.getItem('tolvar.dataId')", 10s));
    // Kept before the id is overwritten, to compare with after the reload.
    const std::string id = text(s, "return localStorage.getItem('tolvar.dataId');");
    // One key of each sort that must go: two under the app's prefix in local storage and one in
    // session storage, so the later check covers both stores.
    ASSERT_TRUE(s.execute("localStorage.setItem('tolvar.dataId', 'stale'); localStorage.setItem('tolvar.lastThread', 't1');"
                          "localStorage.setItem('tolvar.models.engine.x', 'gguf'); sessionStorage.setItem('s', '1');"
                          "window.name = 'before'; return true;"));
    ASSERT_EQ(s.command("POST", "/refresh", nlohmann::json::object()).status, 200);
    ASSERT_TRUE(shell_up(s));
    ASSERT_TRUE(s.wait_for("return localStorage.getItem('tolvar.dataId') === arguments[0]", 10s) ||
                s.wait_for("return localStorage.getItem('tolvar.dataId') !== 'stale'", 1s));
    // The same id as before shows that it comes from the app's data and is not made anew for each
    // page.
    EXPECT_EQ(text(s, "return localStorage.getItem('tolvar.dataId');"), id);
    // Once tied, the page stays put: no second reload.
    const auto origin = s.execute("return performance.timeOrigin;");
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(shell_up(s, 5s));
    // timeOrigin is set anew with each page load, so equal values two seconds apart mean that no
    // reload came between.
    EXPECT_EQ(s.execute("return performance.timeOrigin;"), origin);
    // getItem gives null for a missing key, so three nulls mean that the three planted values are
    // gone.
    EXPECT_EQ(text(s, "return JSON.stringify([localStorage.getItem('tolvar.lastThread'), localStorage.getItem('tolvar.models.engine.x'),"
                      " sessionStorage.getItem('s')]);"),
              "[null,null,null]");
}

TEST_F(AppShell, SettingsRoundTripsAndDiagnostics) {
    WebDriverSession s(options());
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_TRUE(shell_up(s));
    // The test hooks appear with the page's own code, and the settings are read after that; an
    // update sent earlier would race the first read.
    ASSERT_TRUE(s.wait_for("return window.__tolvarTest && window.__tolvarTest.settingsReady()", 10s));
    // A theme the app refuses is rolled back, with the settings error shown.
    auto refused = s.execute_async("window.__tolvarTest.updateSettings({theme: 'neon'}).then(arguments[0]);");
    ASSERT_TRUE(refused);
    // The update's promise resolves to false for a refusal rather than rejecting, so the script
    // still ends and returns a value.
    EXPECT_EQ(*refused, false);
    // A missing attribute is null, which String() turns into this word. That tells it apart from a
    // script that failed, which text() would give as an empty string.
    EXPECT_EQ(text(s, "return String(document.documentElement.getAttribute('data-theme'));"), "null");
    EXPECT_FALSE(text(s, "return window.__tolvarTest.settingsError() || '';").empty());
    // An accepted one shows at once and is what the app stored.
    auto accepted = s.execute_async("window.__tolvarTest.updateSettings({theme: 'dark'}).then(arguments[0]);");
    ASSERT_TRUE(accepted);
    EXPECT_EQ(*accepted, true);
    EXPECT_EQ(text(s, "return document.documentElement.getAttribute('data-theme');"), "dark");
    shot(s, "shell-dark-theme");
    // Read by a second program from the data folder while the app still runs, so this sees the
    // stored value and not the page's copy.
    auto view = run_tool("settings view " + (home.path() / "tolvar").string());
    EXPECT_EQ(view.status, 0);
    EXPECT_EQ(view.json["theme"], "dark") << view.text;

    // A language chosen while the app runs: its texts arrive with its own
    // file and the page redraws in it; the app keeps the choice.
    auto german = s.execute_async("window.__tolvarTest.updateSettings({language: 'de'}).then(arguments[0]);");
    ASSERT_TRUE(german);
    EXPECT_EQ(*german, true);
    // Waited for, because the promise can resolve before the language file has arrived and the
    // rail has been drawn again.
    EXPECT_TRUE(s.wait_for("return document.querySelector('[data-testid=rail-nav-memory] .rail-name').textContent === 'Gedächtnis'", 5s));
    // Language, direction and title are read in one go. The title is unchanged because the German
    // word is the same.
    EXPECT_EQ(text(s, "return document.documentElement.lang + ' ' + document.documentElement.dir + ' ' + document.title;"),
              "de ltr Chat");
    EXPECT_EQ(text(s, "return localStorage.getItem('tolvar.langChoice');"), "de");
    // Asks the app itself over the message bridge, past the page's own state. The reply is JSON
    // text, hence the parse before the language is taken out.
    auto stored = s.execute_async(
        "const done = arguments[0];"
        "window.webkit.messageHandlers.tolvar.postMessage({cmd: 'settings_get', args: {}}).then(r => done(JSON.parse(r).ok.language));");
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, "de");

    // Diagnostics on: the report lists the calls and the screen changes.
    ASSERT_TRUE(s.execute("localStorage.setItem('tolvar.detailedDiagnostics', '1'); return true;"));
    // The switch is in local storage and outlives the refresh, so the new page runs with
    // diagnostics on from its start.
    ASSERT_EQ(s.command("POST", "/refresh", nlohmann::json::object()).status, 200);
    ASSERT_TRUE(shell_up(s));
    ASSERT_TRUE(s.execute("location.hash = '#/memory'; return true;"));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=screen-memory]')", 5s));
    // The argument stands for the app's log lines; the last check finds it under the log heading.
    const std::string report = text(s, "return window.__tolvarTest.diagnosticsReport(['app line']);");
    EXPECT_NE(report.find("Platform: Linux (computer)"), std::string::npos) << report;
    EXPECT_NE(report.find(" · IPC · app_lock_status ok"), std::string::npos) << report;
    EXPECT_NE(report.find(" · NAV · view=memory"), std::string::npos) << report;
    // The report is meant to be passed on, so the path of the home folder must not appear in it.
    EXPECT_EQ(report.find(home.path().string()), std::string::npos) << report;
    EXPECT_NE(report.find("=== App Log ===\napp line"), std::string::npos);
}

// Three programs use the same home in turn: a first app that makes the store, the tool that sets
// the lock, and the app under test. Each must be finished before the next begins.
TEST_F(AppShell, LockScreenRefusesAWrongPasswordAndOpensOnTheRightOne) {
    {
        // A first launch makes the store; the lock is turned on from outside.
        TempDir work;
        AppProcess first(home.path(), work.path());
        auto client = first.connect();
        auto report = first.wait_until_started(client);
        // The schema result says that the store was made; without it there would be nothing to
        // lock.
        ASSERT_EQ(report["schema"]["kind"], "ok") << report;
        first.signal(SIGTERM);
        // The signal only asks. The tool must not change the store while the first app still has
        // it open, so the test waits for the exit.
        ASSERT_TRUE(first.wait_exit(20s));
    }
    const std::string dir = (home.path() / "tolvar").string();
    ASSERT_EQ(run_tool("app-lock enable " + dir + " 'correct horse 9'").status, 0);

    WebDriverSession s(options());
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=lock-screen]')", 30s))
        << text(s, "return document.body.innerText;");
    // The shell must be missing from the document altogether, not merely hidden behind the lock
    // screen.
    EXPECT_FALSE(s.execute("return !!document.querySelector('[data-testid=shell]')")->get<bool>());
    EXPECT_TRUE(s.wait_for("return document.activeElement && document.activeElement.id === 'lock-password'", 5s));
    // With an empty field the button is off, either by the native attribute or by its ARIA form;
    // both are accepted.
    EXPECT_TRUE(s.execute("return document.querySelector('[data-testid=lock-unlock]').matches(':disabled, [aria-disabled=true]')")->get<bool>());
    EXPECT_EQ(text(s, "return document.querySelector('.lock-footer').textContent;"), "Local only while locked");
    shot(s, "lock-screen");

    // The value is set through the prototype's own setter because interface libraries may wrap the
    // field's property and miss a plain assignment. The bubbling input event then tells the page,
    // and the click waits 50 milliseconds so that the button can be enabled first.
    const std::string type =
        "const f = document.querySelector('[data-testid=lock-password]');"
        "const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;"
        "set.call(f, arguments[0]); f.dispatchEvent(new Event('input', {bubbles: true}));"
        "setTimeout(() => document.querySelector('[data-testid=lock-unlock]').click(), 50); return true;";
    ASSERT_TRUE(s.execute(type, nlohmann::json::array({"not it at all"})));
    ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=lock-error]').textContent === 'That password is not right.'", 10s))
        << text(s, "return document.querySelector('[data-testid=lock-error]').textContent;");
    shot(s, "lock-screen-wrong-password");
    // The script replaces the field's whole value, so nothing of the wrong password has to be
    // cleared first.
    ASSERT_TRUE(s.execute(type, nlohmann::json::array({"correct horse 9"})));
    ASSERT_TRUE(shell_up(s, 10s)) << text(s, "return document.body.innerText;");
    shot(s, "lock-screen-opened");
}

// A D-Bus session of the test's own, with no Secret Service until the test
// starts one. Its configuration lists no service folders: the standard one
// would start a keyring on the app's first call, locked and with no one to
// unlock it, and the app's call would then wait for an answer that never comes.
class OwnBus {
public:
    // Writes the configuration, starts the bus and takes its address and process id from the
    // output. When the bus does not start, the address stays empty, and the test checks that
    // before it goes on.
    OwnBus() {
        const auto config = config_dir_.path() / "session.conf";
        // The stream is a temporary and closes at the end of this statement, so the file is
        // complete before the bus reads it.
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                                 "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
                                 "<auth>EXTERNAL</auth><policy context=\"default\">"
                                 "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                 "<allow own=\"*\"/></policy></busconfig>\n";
        // With the fork the started command ends while the bus lives on, so run_text can return.
        // The address is on the first line and the process id on the second.
        const std::string out =
            run_text("dbus-daemon --config-file='" + config.string() + "' --fork --print-address=1 --print-pid=1");
        auto cut = out.find('\n');
        if (cut == std::string::npos) return;
        address_ = out.substr(0, cut);
        pid_ = std::atoi(out.c_str() + cut + 1);
    }
    ~OwnBus() {
        // The test for a positive number matters: kill with -1 would signal every process the user
        // may signal, and with 0 the test's own group. The keyring goes first, as it is a client
        // of the bus.
        if (keyring_ > 0) ::kill(keyring_, SIGTERM);
        if (pid_ > 0) ::kill(pid_, SIGTERM);
    }
    const std::string& address() const { return address_; }
    // An unlocked keyring on this bus, its data kept under folder.
    bool start_keyring(const std::filesystem::path& folder) {
        // The bus address and data folder are set for this command alone, so the test's own
        // environment stays as it is. The keyring reads its password from standard input; printf
        // adds no newline that would become part of it.
        const std::string out = run_text("printf tolvar-test | env DBUS_SESSION_BUS_ADDRESS='" + address_ + "' XDG_DATA_HOME='" +
                                         folder.string() + "' gnome-keyring-daemon --unlock --components=secrets");
        for (int i = 0; i < 50; ++i) {
            // The daemon may return before it has taken its name, so the bus is asked for an owner
            // up to fifty times, a tenth of a second apart.
            const std::string has = run_text("env DBUS_SESSION_BUS_ADDRESS='" + address_ +
                                             "' dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                                             "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null");
            if (has.find("boolean true") != std::string::npos) {
                const std::string pid = run_text("env DBUS_SESSION_BUS_ADDRESS='" + address_ +
                                                 "' dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                                                 "org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null");
                // The process id comes from the bus because the daemon runs on in the background,
                // apart from the shell that started it. In a reply ending in uint32 4321, the 7
                // skips the type word and its space, and atoi reads 4321.
                if (auto at = pid.find("uint32 "); at != std::string::npos) keyring_ = std::atoi(pid.c_str() + at + 7);
                return true;
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

private:
    // Removed after the destructor's body has run, so the bus has been sent its signal before its
    // configuration goes.
    TempDir config_dir_;
    std::string address_;
    // Minus one means not started, and the destructor leaves such a value alone.
    pid_t pid_ = -1;
    pid_t keyring_ = -1;
};

// The bus is declared before the session and so outlives it: the app never loses its bus in the
// middle of the test. The keyring is started only after the gate has been seen and its focus
// checked.
TEST_F(AppShell, KeyringGateHoldsTabAndTryAgainReachesTheShellOnceAKeyringRuns) {
    OwnBus bus;
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    auto o = options();
    // Must be set before the session is made, since a process gets its environment at launch.
    o.env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    WebDriverSession s(o);
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=keyring-gate]')", 30s))
        << text(s, "return document.body.innerText;");
    EXPECT_TRUE(s.wait_for("return document.activeElement && document.activeElement.dataset.testid === 'keyring-try-again'", 5s));
    // The page behind the gate is inert, so its controls cannot take the focus that Tab would
    // otherwise move there.
    EXPECT_TRUE(s.wait_for("return document.querySelector('main').inert && document.querySelector('nav').inert", 2s));
    // Tab and Shift+Tab stay on the gate's one button.
    for (const char* key : {"\uE004", "\uE008\uE004"}) {
        nlohmann::json actions = {{"actions", nlohmann::json::array({{{"type", "key"}, {"id", "kb"}, {"actions", nlohmann::json::array()}}})}};
        // Refers to the list inside the request, so the keys added below become part of what is
        // sent.
        auto& list = actions["actions"][0]["actions"];
        std::string keys = key;
        std::vector<std::string> down;
        for (std::size_t i = 0; i < keys.size();) {
            // The special keys lie at U+E000 and above and take three bytes each. The second case
            // therefore splits into two keys, Shift and Tab, and not six broken pieces.
            std::size_t len = (static_cast<unsigned char>(keys[i]) >= 0xE0) ? 3 : 1;
            down.push_back(keys.substr(i, len));
            i += len;
        }
        // All keys go down in order and come up in reverse: Shift down, Tab down, Tab up, Shift
        // up. Released one by one, Shift would be up again before Tab was pressed.
        for (auto& k : down) list.push_back({{"type", "keyDown"}, {"value", k}});
        for (auto it = down.rbegin(); it != down.rend(); ++it) list.push_back({{"type", "keyUp"}, {"value", *it}});
        s.command("POST", "/actions", actions);
        EXPECT_EQ(text(s, "return document.activeElement && document.activeElement.dataset.testid || '';"), "keyring-try-again");
    }
    shot(s, "keyring-gate");

    TempDir keyrings;
    ASSERT_TRUE(bus.start_keyring(keyrings.path())) << "no Secret Service came up on the test's bus";
    // The same running app tries again; it is not restarted, so it must find a service that came
    // up after its first failed call.
    ASSERT_TRUE(s.execute("document.querySelector('[data-testid=keyring-try-again]').click(); return true;"));
    // The gate must be gone as well as the shell there. The limit is long because the start-up
    // held back by the gate runs only now.
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=shell]') && !document.querySelector('[data-testid=keyring-gate]')", 60s))
        << text(s, "return document.body.innerText;");
    shot(s, "keyring-gate-passed");
}

}  // namespace
}  // namespace tolvar::testing
