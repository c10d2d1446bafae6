// The real app window under Xvfb, driven through WebKitWebDriver: first
// paint, the navigation rule and the policy header, the saved geometry, the
// focus request and headless mode.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "support/temp_dir.h"
#include "support/webdriver.h"

namespace tolvar::testing {
namespace {

using namespace std::chrono_literals;

class ShellWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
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
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=lock-gate-starting]')", 10s));
    // The web view reports no paint entries, so the first frame is taken as
    // the end of DOMContentLoaded: by then the module has run and mounted.
    auto paint = s.execute(
        "const e = performance.getEntriesByType('paint').find(p => p.name === 'first-contentful-paint');"
        "const n = performance.getEntriesByType('navigation')[0];"
        "return performance.timeOrigin + (e ? e.startTime : n.domContentLoadedEventEnd);");
    ASSERT_TRUE(paint);
    if (paint->is_number()) {
        double ms = paint->get<double>() - s.launch_epoch_ms();
        std::printf("launch to first paint: %.0f ms\n", ms);
        RecordProperty("launch_to_first_paint_ms", static_cast<int>(ms));
    }
    ASSERT_TRUE(s.execute("localStorage.setItem('tolvar.theme', 'dark'); localStorage.setItem('tolvar.fontSize', '18'); return true;"));
    ASSERT_EQ(s.command("POST", "/refresh", nlohmann::json::object()).status, 200);
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=lock-gate-starting]')", 10s));
    auto marks = s.execute(
        "const r = document.documentElement; return [r.getAttribute('data-theme'), r.style.getPropertyValue('--app-font-scale'),"
        " getComputedStyle(document.body).backgroundColor, document.querySelector('.starting-status').textContent];");
    ASSERT_TRUE(marks);
    EXPECT_EQ((*marks)[0], "dark");
    EXPECT_EQ((*marks)[1], "1.2");
    EXPECT_EQ((*marks)[2], "rgb(18, 19, 22)");
    EXPECT_EQ((*marks)[3], "Starting Tolvar…");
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

struct SettingsDb {
    explicit SettingsDb(const std::filesystem::path& path) {
        sqlite3_open(path.c_str(), &db);
        exec("CREATE TABLE setting (key TEXT PRIMARY KEY, value_json TEXT NOT NULL, updated_at TEXT NOT NULL);"
             "CREATE TABLE saves (n INTEGER);"
             "CREATE TRIGGER count_insert AFTER INSERT ON setting BEGIN INSERT INTO saves VALUES (1); END;"
             "CREATE TRIGGER count_update AFTER UPDATE ON setting BEGIN INSERT INTO saves VALUES (1); END;");
    }
    ~SettingsDb() { sqlite3_close(db); }
    void exec(const std::string& sql) { ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db); }
    std::string text(const std::string& sql) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
        std::string out;
        if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0)) {
            out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        }
        sqlite3_finalize(stmt);
        return out;
    }
    sqlite3* db = nullptr;
};

TEST_F(ShellWindow, OpensAtTheSavedGeometryAndSavesOnceAfterAMove) {
    auto db_path = home / "settings.sqlite3";
    SettingsDb db(db_path);
    db.exec("INSERT INTO setting VALUES ('window', '{\"width\":1100,\"height\":760,\"x\":50,\"y\":40,\"maximized\":false}', '');"
            "DELETE FROM saves;");
    auto o = options();
    o.env["TOLVAR_TEST_SETTINGS_DB"] = db_path.string();
    WebDriverSession s(o);
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_TRUE(s.wait_for("return document.readyState === 'complete'", 10s));
    auto rect = nlohmann::json::parse(s.command("GET", "/window/rect").body)["value"];
    EXPECT_EQ(rect["x"], 50) << rect;
    EXPECT_EQ(rect["y"], 40) << rect;
    EXPECT_EQ(rect["width"], 1100) << rect;
    EXPECT_EQ(rect["height"], 760) << rect;
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(db.text("SELECT count(*) FROM saves"), "0") << "opening the window is no move";

    auto moved = s.command("POST", "/window/rect", {{"x", 200}, {"y", 150}});
    ASSERT_EQ(moved.status, 200) << moved.body;
    EXPECT_EQ(db.text("SELECT count(*) FROM saves"), "0") << "saved before the quiet time";
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(db.text("SELECT count(*) FROM saves"), "1");
    EXPECT_EQ(db.text("SELECT value_json FROM setting WHERE key = 'window'"),
              "{\"width\":1100,\"height\":760,\"x\":200,\"y\":150,\"maximized\":false}");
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
