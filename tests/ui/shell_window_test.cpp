// The real app window under Xvfb, driven through WebKitWebDriver: first
// paint, the navigation rule and the policy header, the saved geometry, the
// focus request and headless mode.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app_process.h"
#include "at_rest/at_rest.h"
#include "inference/data_paths.h"
#include "schema/open.h"
#include "secrets/store.h"
#include "settings/store.h"
#include "support/prerequisite.h"
#include "support/temp_dir.h"
#include "support/webdriver.h"

namespace tolvar::testing {
namespace {

using namespace std::chrono_literals;

// The app processes whose data home is `home` (other tests run apps too).
int app_processes_on(const std::filesystem::path& home) {
    const std::string wanted = "XDG_DATA_HOME=" + home.string();
    int count = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        std::error_code link_ec;
        if (std::filesystem::read_symlink(entry.path() / "exe", link_ec) != std::filesystem::canonical(app_program()))
            continue;
        const std::string environ = read_file(entry.path() / "environ");
        for (std::size_t at = 0; at < environ.size();) {
            const std::size_t end = environ.find('\0', at);
            if (environ.substr(at, end - at) == wanted) ++count;
            if (end == std::string::npos) break;
            at = end + 1;
        }
    }
    return count;
}

class ShellWindow : public ::testing::Test {
protected:
    void SetUp() override {
        TOLVAR_NEEDS(std::getenv("DISPLAY"), "needs a display (run under xvfb-run)");
    }
    WebDriverSession::Options options(std::vector<std::string> args = {}) {
        WebDriverSession::Options o;
        o.app_args = std::move(args);
        o.env["XDG_DATA_HOME"] = home.path().string();
        return o;
    }
    TempDir home;
};

TEST_F(ShellWindow, FirstPaintShowsTheStartingScreenWithTheSavedTheme) {
    WebDriverSession s(options());
    ASSERT_TRUE(s.ok()) << s.error();
    // The starting screen may already have given way to the shell; the test
    // build noted what the first frame held.
    ASSERT_TRUE(s.wait_for("return !!(window.__tolvarTest && window.__tolvarTest.firstPaint)", 10s));
    EXPECT_EQ(s.execute("return window.__tolvarTest.firstPaint.status;"), "Starting Tolvar…");
    ASSERT_TRUE(s.wait_for("return performance.getEntriesByType('paint').some(p => p.name === 'first-contentful-paint')", 5s))
        << "the view noted no first paint";
    auto paint = s.execute(
        "return performance.timeOrigin + performance.getEntriesByType('paint').find(p => p.name === 'first-contentful-paint').startTime;");
    ASSERT_TRUE(paint && paint->is_number());
    double ms = paint->get<double>() - s.launch_epoch_ms();
    std::printf("launch to first paint: %.0f ms\n", ms);
    RecordProperty("launch_to_first_paint_ms", static_cast<int>(ms));
    // The app's own settings, once loaded, are written to the page's store
    // for the next first paint: let that happen before writing over it.
    ASSERT_TRUE(s.wait_for("return window.__tolvarTest.settingsReady()", 10s));
    ASSERT_TRUE(s.execute(
        "localStorage.setItem('tolvar.theme', 'dark'); localStorage.setItem('tolvar.fontSize', '18');"
        "localStorage.setItem('tolvar.langChoice', 'ar'); window.__beforeReload = true; return true;"));
    ASSERT_EQ(s.command("POST", "/refresh", nlohmann::json::object()).status, 200);
    // The settings load later applies the app's own record; what the first
    // paint wrote is read by the test build as soon as the bundle mounted.
    // The mark set above tells the old page from the reloaded one.
    ASSERT_TRUE(s.wait_for(
        "return !window.__beforeReload && !!(window.__tolvarTest && window.__tolvarTest.firstPaint)", 10s));
    auto marks = s.execute(
        "const f = window.__tolvarTest.firstPaint; return [f.theme, f.scale, f.background, f.status, f.lang, f.dir];");
    ASSERT_TRUE(marks);
    EXPECT_EQ((*marks)[0], "dark");
    EXPECT_EQ((*marks)[1], "1.2");
    EXPECT_EQ((*marks)[2], "rgb(18, 19, 22)");
    // The page mounts once its language's texts are in: no English first.
    EXPECT_EQ((*marks)[3], "جارٍ تشغيل Tolvar…");
    EXPECT_EQ((*marks)[4], "ar");
    EXPECT_EQ((*marks)[5], "rtl");
    // Let the compositor draw the reloaded page before taking the picture.
    s.execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
    std::this_thread::sleep_for(500ms);
    auto shot = artifact_folder("ui") / "first-paint-dark.png";
    ASSERT_TRUE(s.screenshot(shot));
    EXPECT_GT(std::filesystem::file_size(shot), 1000u);
}

// A loopback server that only counts the connections it gets.
class CountingServer {
public:
    CountingServer() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        listen(fd_, 8);
        thread_ = std::thread([this] {
            for (;;) {
                int c = accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                ++connections_;
                const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nother";
                (void)!write(c, reply, sizeof reply - 1);
                close(c);
            }
        });
    }
    ~CountingServer() {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    int port() const { return port_; }
    int connections() const { return connections_; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<int> connections_{0};
    std::thread thread_;
};

TEST_F(ShellWindow, ThePageCannotLeaveTheAppsOrigin) {
    CountingServer other;
    WebDriverSession s(options());
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_TRUE(s.wait_for("return document.readyState === 'complete'", 10s));
    std::string target = "http://127.0.0.1:" + std::to_string(other.port()) + "/";
    for (std::string attempt : {"window.location.href = arguments[0]; return true;",
                                "window.open(arguments[0]); return true;",
                                "const a = document.createElement('a'); a.href = arguments[0]; document.body.appendChild(a); a.click(); return true;"}) {
        SCOPED_TRACE(attempt);
        s.execute(attempt, {target});
        std::this_thread::sleep_for(1000ms);
        auto where = s.execute("return window.location.href;");
        ASSERT_TRUE(where);
        EXPECT_EQ(where->get<std::string>().rfind("tolvar://localhost/", 0), 0u) << *where;
        EXPECT_EQ(other.connections(), 0);
    }
}

TEST_F(ShellWindow, EveryAssetAnswerCarriesThePolicyAndInlineScriptIsBlocked) {
    WebDriverSession s(options());
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_TRUE(s.wait_for("return document.readyState === 'complete'", 10s));
    auto headers = s.execute_async(
        "const done = arguments[arguments.length - 1];"
        "Promise.all(['/', '/index.html', '/theme-init.js', '/assets/index.js', '/assets/index.css', '/no-such-file.js']"
        ".map(p => fetch(p).then(r => [p, r.status, r.headers.get('content-type'), r.headers.get('content-security-policy')])))"
        ".then(done, e => done(String(e)));");
    ASSERT_TRUE(headers);
    ASSERT_TRUE(headers->is_array()) << *headers;
    for (const auto& row : *headers) {
        SCOPED_TRACE(row.dump());
        EXPECT_EQ(row[1], 200);
        ASSERT_TRUE(row[3].is_string());
        EXPECT_NE(row[3].get<std::string>().find("script-src 'self' tolvar://localhost 'sha256-"), std::string::npos);
    }
    EXPECT_EQ((*headers)[3][2], "text/javascript");
    auto blocked = s.execute(
        "const el = document.createElement('script'); el.textContent = 'window.__inline = 1'; document.head.appendChild(el);"
        "return window.__inline === undefined;");
    ASSERT_TRUE(blocked);
    EXPECT_EQ(*blocked, true);
}

// The app's own store under the data home, keyed from the keychain.
std::optional<db::Connection> open_real_store(const std::filesystem::path& data_home) {
    auto key = secrets::migrating_store()->get(at_rest::key_item);
    if (!key || !*key) return std::nullopt;
    auto conn = schema::open_with_key(inference::DataPaths::under(data_home / "tolvar").db, **key);
    if (!conn) return std::nullopt;
    return std::move(*conn);
}

TEST_F(ShellWindow, OpensAtTheSavedGeometryAndSavesOnceAfterAMove) {
    {
        // A first launch makes the store and its key, and quits cleanly.
        TempDir work;
        AppProcess first(home.path(), work.path());
        auto client = first.connect();
        auto report = first.wait_until_started(client);
        TOLVAR_NEEDS(!report.contains("schema") || report["schema"].value("code", "") != "at_rest_no_keychain",
                     "needs a Secret Service (run under scripts/with-keyring.sh)");
        ASSERT_EQ(report["schema"]["kind"], "ok") << report;
        first.signal(SIGTERM);
        auto code = first.wait_exit(30s);
        ASSERT_TRUE(code) << "quit hung:\n" << first.output();
        ASSERT_EQ(*code, 0) << first.output();
    }
    auto store = open_real_store(home.path());
    ASSERT_TRUE(store);
    ASSERT_TRUE(settings::SettingsStore(*store).set_window_state({1100, 760, 50, 40, false}));
    auto saved_at = [&] {
        return store->query_value<std::string>("SELECT updated_at FROM setting WHERE key = 'window'")
            .value_or(std::nullopt)
            .value_or("");
    };
    const std::string written = saved_at();
    ASSERT_FALSE(written.empty());

    WebDriverSession s(options());
    ASSERT_TRUE(s.ok()) << s.error();
    auto rect = [&] { return nlohmann::json::parse(s.command("GET", "/window/rect").body)["value"]; };
    // The window is shown before the start-up job opens the store, and goes
    // to its saved place once it has.
    const nlohmann::json restored = {{"x", 50}, {"y", 40}, {"width", 1100}, {"height", 760}};
    auto at = [&](const nlohmann::json& want) {
        auto r = rect();
        for (const auto& [k, v] : want.items()) {
            if (r[k] != v) return false;
        }
        return true;
    };
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!at(restored) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(at(restored)) << rect();
    // Past the quiet time: going to the saved place is no move.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(saved_at(), written) << "a save without a move";

    auto moved_at = std::chrono::steady_clock::now();
    auto moved = s.command("POST", "/window/rect", {{"x", 200}, {"y", 150}});
    ASSERT_EQ(moved.status, 200) << moved.body;
    // Every distinct updated_at is one save; saves are at least the quiet
    // time apart, so polling this often sees each of them.
    std::vector<std::string> saves;
    std::optional<std::chrono::steady_clock::time_point> first_save;
    std::string last = written;
    deadline = moved_at + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto now = saved_at();
        if (now != last) {
            saves.push_back(now);
            last = now;
            if (!first_save) {
                first_save = std::chrono::steady_clock::now();
                // Watch three quiet times more for a second save.
                deadline = *first_save + 1500ms;
            }
        }
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(first_save) << "no save after the move";
    EXPECT_EQ(saves.size(), 1u) << ::testing::PrintToString(saves);
    EXPECT_GE(*first_save - moved_at, 500ms) << "saved before the quiet time";
    auto back = settings::SettingsStore(*store).window_state();
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(**back, (settings::WindowState{1100, 760, 200, 150, false}));
    EXPECT_TRUE(at({{"x", 200}, {"y", 150}, {"width", 1100}, {"height", 760}})) << rect();
}

TEST_F(ShellWindow, HeadlessShowsNoWindowUntilAFocusRequest) {
    WebDriverSession s(options({"--headless"}));
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_TRUE(s.wait_for("return document.readyState === 'complete'", 10s));
    std::this_thread::sleep_for(700ms);
    auto state = s.execute("return document.visibilityState;");
    ASSERT_TRUE(state);
    EXPECT_EQ(*state, "hidden");
    auto request = home / "tolvar" / ".tolvar.focus";
    write_file(request, "");
    EXPECT_TRUE(s.wait_for("return document.visibilityState === 'visible'", 1500ms));
    EXPECT_FALSE(std::filesystem::exists(request));
    ASSERT_TRUE(s.screenshot(artifact_folder("ui") / "after-focus-request.png"));
}

// Two real processes on one data folder: the second brings the first's
// window forward and ends; one app process is left.
TEST_F(ShellWindow, ASecondLaunchBringsTheRunningWindowForwardAndEnds) {
    WebDriverSession s(options({"--headless"}));
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_TRUE(s.wait_for("return document.readyState === 'complete' && document.visibilityState === 'hidden'", 10s));
    // The first instance holds the lock once its start-up has run.
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=screen-chat]') && !document.querySelector('[data-testid=terms-gate]')", 30s));

    TempDir work;
    const auto log = work / "second.log";
    const auto started = std::chrono::steady_clock::now();
    pid_t second = fork();
    if (second == 0) {
        setenv("XDG_DATA_HOME", home.path().c_str(), 1);
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        execl(app_program().c_str(), "tolvar", nullptr);
        _exit(127);
    }
    int status = -1;
    while (waitpid(second, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() - started < 5s)
        std::this_thread::sleep_for(10ms);
    const auto took = std::chrono::steady_clock::now() - started;
    if (!WIFEXITED(status) && !WIFSIGNALED(status)) {
        kill(second, SIGKILL);
        waitpid(second, &status, 0);
        FAIL() << "the second launch did not end:\n" << read_file(log);
    }
    EXPECT_LT(took, 2s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << read_file(log);
    EXPECT_EQ(read_file(log), "tolvar: already running; its window was brought forward\n");

    EXPECT_TRUE(s.wait_for("return document.visibilityState === 'visible' && document.hasFocus()", 2s));
    EXPECT_FALSE(std::filesystem::exists(home / "tolvar" / ".tolvar.focus"));
    EXPECT_EQ(app_processes_on(home.path()), 1) << "one app process";
}

TEST_F(ShellWindow, SigtermEndsTheAppWithCodeZero) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t app = fork();
    if (app == 0) {
        setenv("XDG_DATA_HOME", home.path().c_str(), 1);
        dup2(out[1], STDOUT_FILENO);
        execl(app_program().c_str(), "tolvar", nullptr);
        _exit(127);
    }
    close(out[1]);
    // The banner is printed by the setup hook, once the loop runs.
    std::string banner;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') banner.push_back(c);
    EXPECT_TRUE(banner.starts_with("tolvar-build: version 0.1.0 build unknown commit ")) << banner;
    auto start = std::chrono::steady_clock::now();
    kill(app, SIGTERM);
    int status = 0;
    waitpid(app, &status, 0);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    std::printf("SIGTERM to exit: %lld ms\n", static_cast<long long>(ms));
    close(out[0]);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tolvar::testing
