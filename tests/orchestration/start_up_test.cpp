// The start-up orchestration in the real app: the starting report and the
// write gate during a slow start, a second launch, the watchdog's budget, and
// the keychain retry once a Secret Service appears, and the clean-exit mark
// on SIGTERM and its absence after kill -9; no at-rest key in any log.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "app_process.h"
#include "at_rest/at_rest.h"
#include "chat/message_store.h"
#include "chat/thread_store.h"
#include "inference/data_paths.h"
#include "private_bus.h"
#include "schema/open.h"
#include "secrets/store.h"
#include "support/app_store.h"
#include "support/loopback_listener.h"
#include "support/prerequisite.h"
#include "support/temp_dir.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class StartUp : public ::testing::Test {
protected:
    void SetUp() override {
        TOLVAR_NEEDS(std::getenv("DISPLAY"), "needs a display (run under xvfb-run)");
        fs::create_directories(gate);
    }
    std::map<std::string, std::string> gated_at(const std::string& point) {
        return {{"TOLVAR_GATE_AT", point}, {"TOLVAR_GATE_DIR", gate.string()}, {"TOLVAR_GATE_TIMEOUT_MS", "60000"}};
    }
    // Skips (fails in CI) when this machine has no keychain for the at-rest key.
    void require_open_store(const json::Value& report) {
        TOLVAR_NEEDS(!report.contains("schema") || report["schema"].value("code", "") != "at_rest_no_keychain",
                     "needs a Secret Service (run under scripts/with-keyring.sh)");
        ASSERT_EQ(report["schema"]["kind"], "ok") << report;
    }
    fs::path data() const { return home.path() / "tolvar"; }
    // A start that makes the store, ended as a person quits.
    void start_and_quit() {
        AppProcess app(home.path(), work.path());
        auto client = app.connect();
        require_open_store(app.wait_until_started(client));
        app.signal(SIGTERM);
        ASSERT_TRUE(app.wait_exit(30s)) << app.output();
    }
    // The store as the app opens it, keyed from the keychain.
    std::optional<db::Connection> open_store() { return open_app_store(data()); }
    // Starts the app again, in a run folder of its own, and hands `check` the
    // store while it runs.
    template <class F>
    void while_started_again(F check) {
        TempDir run;
        AppProcess app(home.path(), run.path());
        auto client = app.connect();
        require_open_store(app.wait_until_started(client));
        auto conn = open_store();
        ASSERT_TRUE(conn);
        check(*conn);
    }
    // The newest app start's clean_shutdown, read the way the tool opens the store.
    std::optional<std::int64_t> newest_clean_shutdown() {
        auto conn = open_store();
        if (!conn) return std::nullopt;
        return conn->query_value<std::int64_t>(
                       "SELECT clean_shutdown FROM feedback_app_start ORDER BY started_at DESC, rowid DESC LIMIT 1")
            .value_or(std::nullopt);
    }

    TempDir home;
    TempDir work;
    fs::path gate = work.path() / "gate";
};

json::Value write_blocked(const char* reason) { return {{"kind", "write_blocked"}, {"reason", reason}}; }
json::Value app_locked(const char* reason) { return {{"kind", "app_locked"}, {"reason", reason}}; }

TEST_F(StartUp, SlowStartShowsStartingRefusesWritesThenPublishesTheReport) {
    // Before the checks the lock is still pending; after it is resolved the
    // report still says starting, and the write gate refuses on its own.
    struct Case {
        const char* point;
        json::Value refusal;
    };
    for (const Case& c : {Case{"startup::job::before_run", app_locked("Tolvar is still starting")},
                          Case{"startup::job::before_publish", write_blocked("Tolvar is still starting")}}) {
        SCOPED_TRACE(c.point);
        fs::remove_all(gate);
        fs::create_directories(gate);
        TempDir run;
        AppProcess app(home.path(), run.path(), gated_at(c.point));
        auto client = app.connect();
        ASSERT_TRUE(gate_entered(gate, 20s)) << app.output();
        auto state = client.call("startup_state");
        ASSERT_TRUE(state.ok) << state.value;
        EXPECT_EQ(state.value["starting"], true);
        EXPECT_TRUE(state.value["schema"].is_null()) << state.value;
        auto write = client.call("chat_thread_create");
        EXPECT_FALSE(write.ok);
        EXPECT_EQ(write.value, c.refusal);

        open_gate(gate);
        auto report = app.wait_until_started(client);
        require_open_store(report);
        EXPECT_EQ(report["starting"], false);
        EXPECT_EQ(report["already_running"], false);
        // Past the gate: the command's own answer, a new chat.
        auto passed = client.call("chat_thread_create");
        EXPECT_TRUE(passed.ok) << passed.value;
        EXPECT_TRUE(passed.value["id"].is_string()) << passed.value;
    }
}

TEST_F(StartUp, ASecondLaunchAsksTheFirstForwardAndEnds) {
    TempDir first_work;
    AppProcess first(home.path(), first_work.path());
    auto first_client = first.connect();
    require_open_store(first.wait_until_started(first_client));

    // It ends before it opens a window, a store or a command socket.
    TempDir second_work;
    AppProcess second(home.path(), second_work.path());
    EXPECT_EQ(second.wait_exit(2s), 0) << second.output();
    EXPECT_EQ(second.output(), "tolvar: already running; its window was brought forward\n");
    EXPECT_FALSE(fs::exists(second_work / "ipc" / "token"));

    // The request is taken by the first app, which goes on as it was.
    auto request = data() / ".tolvar.focus";
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (fs::exists(request) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(fs::exists(request));
    auto report = first_client.call("startup_state").value;
    EXPECT_EQ(report["already_running"], false);
    EXPECT_EQ(report["schema"]["kind"], "ok");
    EXPECT_TRUE(first_client.call("chat_thread_create").ok);
}

TEST_F(StartUp, KeyringRetryBringsTheAppUpOnceTheSecretServiceRuns) {
    PrivateBus bus;
    TOLVAR_NEEDS(!bus.address().empty(), "dbus-daemon could not be started");
    AppProcess app(home.path(), work.path(), {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
    auto client = app.connect();
    auto report = app.wait_until_started(client);
    EXPECT_EQ(report["schema"]["code"], "at_rest_no_keychain") << report;
    EXPECT_EQ(client.call("chat_thread_create").value, app_locked("Tolvar is locked"));
    // Nothing has changed yet: the retry restarts and finds no keychain again.
    auto retry = client.call("keyring_retry");
    ASSERT_TRUE(retry.ok) << retry.value;
    EXPECT_EQ(retry.value, true);
    EXPECT_EQ(app.wait_until_started(client)["schema"]["code"], "at_rest_no_keychain");

    TOLVAR_NEEDS(bus.start_secret_service(), "gnome-keyring-daemon could not be started");
    retry = client.call("keyring_retry");
    ASSERT_TRUE(retry.ok) << retry.value;
    EXPECT_EQ(retry.value, true);
    report = app.wait_until_started(client);
    EXPECT_EQ(report["schema"]["kind"], "ok") << report << app.output();
    EXPECT_EQ(report["already_running"], false);
    // The run is up: the gate lets writes through to the command's own answer.
    EXPECT_TRUE(client.call("chat_thread_create").ok);
    EXPECT_EQ(client.call("keyring_retry").value, false);
}

TEST_F(StartUp, StartLongerThanTheBudgetTimesOutAndStaysRefused) {
    auto env = gated_at("startup::job::before_run");
    env["TOLVAR_START_BUDGET_MS"] = "300";
    AppProcess app(home.path(), work.path(), env);
    auto client = app.connect();
    auto report = app.wait_until_started(client, 20s);
    EXPECT_EQ(report["starting"], false) << report;
    EXPECT_EQ(report["schema"], json::Value({{"kind", "timed_out"}, {"after_secs", 120}})) << report;
    EXPECT_EQ(client.call("chat_thread_create").value, app_locked("Tolvar is locked"));

    // The late job finds the run given up: nothing it found is published.
    open_gate(gate);
    std::this_thread::sleep_for(2s);
    report = client.call("startup_state").value;
    EXPECT_EQ(report["schema"]["kind"], "timed_out") << report;
    EXPECT_EQ(client.call("chat_thread_create").value, app_locked("Tolvar is locked"));
    EXPECT_EQ(client.call("data_id").value["kind"], "app_locked");
}

TEST_F(StartUp, NoAtRestKeyInTheLogsOrOutputOfAFullRun) {
    std::string output;
    {
        AppProcess app(home.path(), work.path());
        auto client = app.connect();
        require_open_store(app.wait_until_started(client));
        for (const char* command : {"build_info", "startup_state", "data_id", "chat_thread_create", "keyring_retry"})
            (void)client.call(command);
        app.signal(SIGTERM);
        ASSERT_TRUE(app.wait_exit(30s)) << app.output();
        output = app.output();
    }
    auto stored = secrets::migrating_store()->get(at_rest::key_item);
    ASSERT_TRUE(stored && *stored);
    const std::string hex = **stored;
    ASSERT_EQ(hex.size(), 64u);
    std::string upper = hex, raw;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (std::size_t i = 0; i < hex.size(); i += 2) raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));

    std::vector<std::pair<std::string, std::string>> texts{{"the app's output", output}};
    for (const auto& entry : fs::recursive_directory_iterator(data()))
        if (entry.is_regular_file() && entry.path().string().ends_with(".log"))
            texts.emplace_back(entry.path().string(), read_file(entry.path()));
    ASSERT_GE(texts.size(), 2u) << "no log file was written";
    for (const auto& [name, text] : texts) {
        SCOPED_TRACE(name);
        EXPECT_EQ(text.find(hex), std::string::npos);
        EXPECT_EQ(text.find(upper), std::string::npos);
        EXPECT_EQ(text.find(raw), std::string::npos);
    }
}

TEST_F(StartUp, RepliesTheLastExitCutOffAreFailedByTheTimeItHasStarted) {
    ASSERT_NO_FATAL_FAILURE(start_and_quit());
    // A reply still streaming at the exit, and one that had finished.
    std::string cut, done;
    {
        auto conn = open_store();
        ASSERT_TRUE(conn);
        auto thread = chat::ThreadStore(*conn).create({"cut off", std::nullopt, std::nullopt}, false);
        ASSERT_TRUE(thread);
        chat::MessageStore messages(*conn);
        auto question = messages.append_to_active(thread->id, {.content = "q"});
        ASSERT_TRUE(question);
        auto streaming = messages.append_to_active(thread->id, chat::NewMessage::empty());
        auto finished = messages.append(thread->id, question->id, chat::NewMessage::empty());
        ASSERT_TRUE(streaming && finished);
        ASSERT_TRUE(messages.finish(finished->id, chat::FinishStats{"stop"}));
        cut = streaming->id;
        done = finished->id;
    }
    while_started_again([&](db::Connection& conn) {
        auto finish_of = [&](const std::string& id) {
            return conn.query_value<std::string>("SELECT finish FROM message WHERE id = ?1", id).value_or(std::nullopt);
        };
        EXPECT_EQ(finish_of(cut), "error");
        EXPECT_EQ(finish_of(done), "stop");
    });
}

// The app is seen to end only once every process it started has ended: the
// web view's processes still write the page's storage in the data folder on
// their way out, where a copy of the folder or the next start right after
// the quit would meet them.
TEST_F(StartUp, NoProcessOfTheAppOutlivesItsQuit) {
    AppProcess app(home.path(), work.path());
    auto client = app.connect();
    require_open_store(app.wait_until_started(client));
    std::map<pid_t, std::string> started;
    const auto both_web_processes = [&] {
        std::set<std::string> names;
        for (const auto& [_, name] : started) names.insert(name);
        return names.contains("WebKitWebProces") && names.contains("WebKitNetworkPr");
    };
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         !both_web_processes() && std::chrono::steady_clock::now() < deadline;) {
        for (auto& [pid, name] : app.children()) started[pid] = name;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(both_web_processes()) << app.output();
    app.signal(SIGTERM);
    ASSERT_EQ(app.wait_exit(30s), 0) << app.output();
    for (const auto& [pid, name] : started) EXPECT_FALSE(process_runs(pid)) << name << " still runs";
}

// A socket the app was started holding stays open for the process that
// started it and shares it: the sockets shut at the quit are the app's own.
TEST_F(StartUp, TheQuitLeavesASocketTheAppWasStartedHoldingOpen) {
    const LoopbackListener listener;
    ASSERT_GE(listener.fd(), 0);
    {
        AppProcess app(home.path(), work.path());
        auto client = app.connect();
        require_open_store(app.wait_until_started(client));
        app.signal(SIGTERM);
        ASSERT_EQ(app.wait_exit(30s), 0) << app.output();
    }
    const int dialler = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(dialler, 0);
    EXPECT_EQ(::connect(dialler, reinterpret_cast<const sockaddr*>(&listener.address()), sizeof(sockaddr_in)), 0)
        << std::strerror(errno);
    pollfd waiting{listener.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&waiting, 1, 5000), 1);
    const int taken = ::accept(listener.fd(), nullptr, nullptr);
    EXPECT_GE(taken, 0) << "the listener was shut: " << std::strerror(errno);
    for (int fd : {taken, dialler})
        if (fd >= 0) ::close(fd);
}

TEST_F(StartUp, SigtermMarksTheStartCleanAndKillLeavesItUnclean) {
    {
        AppProcess app(home.path(), work.path());
        auto client = app.connect();
        require_open_store(app.wait_until_started(client));
        app.signal(SIGTERM);
        auto code = app.wait_exit(30s);
        ASSERT_TRUE(code) << "quit hung:\n" << app.output();
        EXPECT_EQ(*code, 0) << app.output();
    }
    EXPECT_EQ(newest_clean_shutdown(), 1);

    std::string killed_id;
    {
        TempDir run;
        AppProcess app(home.path(), run.path());
        auto client = app.connect();
        require_open_store(app.wait_until_started(client));
        app.signal(SIGKILL);
        ASSERT_TRUE(app.wait_exit(10s));
    }
    EXPECT_EQ(newest_clean_shutdown(), 0);
    {
        auto conn = open_store();
        ASSERT_TRUE(conn);
        killed_id = conn->query_value<std::string>(
                            "SELECT id FROM feedback_app_start ORDER BY started_at DESC, rowid DESC LIMIT 1")
                        .value_or(std::nullopt)
                        .value_or("");
    }
    ASSERT_FALSE(killed_id.empty());
    while_started_again([&](db::Connection& conn) {
        auto unclean = conn.query_value<std::int64_t>(
            "SELECT count(*) FROM feedback_abnormal_exit WHERE reason = 'unclean_shutdown' AND source_id = ?1", killed_id);
        ASSERT_TRUE(unclean);
        EXPECT_EQ(*unclean, 1);
        // The first start ended cleanly and is not counted.
        auto all = conn.query_value<std::int64_t>(
            "SELECT count(*) FROM feedback_abnormal_exit WHERE reason = 'unclean_shutdown'");
        EXPECT_EQ(all.value_or(std::nullopt), 1);
    });
}

}  // namespace
}  // namespace tolvar::testing

namespace tolvar::testing {
namespace {

// A store that does not open: the program still answers about itself, and the
// report tells a damaged file, a key that does not open it and a restore that
// could not be finished apart.
TEST_F(StartUp, AStoreThatDoesNotOpenIsToldApartAndTheProgramStillAnswers) {
    ASSERT_NO_FATAL_FAILURE(start_and_quit());
    const auto store = inference::DataPaths::under(data()).db;
    const auto pristine = work.path() / "pristine";
    fs::copy(data(), pristine, fs::copy_options::recursive);
    auto secrets = secrets::migrating_store();
    const auto key = secrets->get(at_rest::key_item);
    ASSERT_TRUE(key && *key);

    struct Case {
        std::string name;
        std::function<void()> harm;
        std::function<void()> heal;
        std::string kind;
        std::optional<std::string> code;
        std::string detail_start;
        std::string refusal_start;  // what a command that needs the data is told
    };
    const std::vector<Case> cases = {
        {"damaged",
         [&] {
             // Page 3 onwards overwritten: the cipher's check fails there.
             std::fstream f(store, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(4096 * 2);
             f << std::string(4096 * 4, '\x5a');
         },
         [] {}, "corrupted", std::nullopt, "", "Your data file is damaged. Tolvar hasn't changed it."},
        {"wrong key",
         [&] { ASSERT_TRUE(secrets->set(at_rest::key_item, std::string(64, 'a'))); },
         [&] { ASSERT_TRUE(secrets->set(at_rest::key_item, **key)); }, "open_failed", "at_rest_open_failed",
         "The key kept on this device doesn't open your data.", "Tolvar is locked"},
        {"failed restore",
         [&] {
             // An upgrade's restore was cut short, and its copy cannot be
             // read back.
             write_file(schema::restore_marker_path(store), "");
             fs::create_directories(fs::path(store.string() + ".pre-migrate") / "x");
         },
         [] {}, "open_failed", std::nullopt, "Tolvar couldn't put back", "Tolvar couldn't put back"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data());
        fs::copy(pristine, data(), fs::copy_options::recursive);
        c.harm();
        TempDir run;
        AppProcess app(home.path(), run.path());
        auto client = app.connect();
        auto report = app.wait_until_started(client);
        c.heal();
        ASSERT_TRUE(report.contains("schema")) << report;
        EXPECT_EQ(report["schema"]["kind"], c.kind) << report;
        EXPECT_EQ(report["schema"].contains("code") ? std::optional<std::string>(report["schema"]["code"]) : std::nullopt,
                  c.code)
            << report;
        EXPECT_TRUE(report["schema"].value("detail", "").starts_with(c.detail_start)) << report;
        // The program answers about itself; the data stays shut.
        auto pid = client.call("current_pid");
        EXPECT_TRUE(pid.ok && pid.value.is_number_integer()) << pid.value;
        auto info = client.call("build_info");
        EXPECT_TRUE(info.ok) << info.value;
        // Each failure is told in its own sentence, not as a locked app.
        auto refused = client.call("data_id").value;
        EXPECT_EQ(refused["kind"], "app_locked") << refused;
        EXPECT_TRUE(refused.value("reason", "").starts_with(c.refusal_start)) << refused;
        app.signal(SIGTERM);
        EXPECT_TRUE(app.wait_exit(30s));
    }
}

}  // namespace
}  // namespace tolvar::testing

namespace tolvar::testing {
namespace {

// WebKit keeps nothing of its own in the data folder or the cache folder:
// the page's local storage alone is kept, in its own 0700 folder, and the
// throwaway folder for everything else is gone after the run.
TEST_F(StartUp, TheWebViewKeepsOnlyThePagesLocalStorage) {
    const fs::path cache = work.path() / "cache", scratch = work.path() / "tmp";
    fs::create_directories(cache);
    fs::create_directories(scratch);
    {
        AppProcess app(home.path(), work.path(), {{"XDG_CACHE_HOME", cache.string()}, {"TMPDIR", scratch.string()}});
        auto client = app.connect();
        require_open_store(app.wait_until_started(client));
        // The page has loaded and called in by now.
        std::this_thread::sleep_for(1s);
        bool scratch_used = false;
        for (const auto& entry : fs::directory_iterator(scratch))
            scratch_used = scratch_used || entry.path().filename().string().starts_with("tolvar-web-");
        EXPECT_TRUE(scratch_used) << "the web view's throwaway folder is not where it should be";
        app.signal(SIGTERM);
        ASSERT_TRUE(app.wait_exit(30s)) << app.output();
    }
    const fs::path kept = inference::DataPaths::under(data()).web_storage();
    ASSERT_TRUE(fs::is_directory(kept));
    EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all, fs::perms::owner_all);
    for (const char* name : {"hsts-storage.sqlite", "mediakeys", "storage", "WebKitCache", "CacheStorage",
                             "deviceidhashsalts", "resourcemonitorthrottler", "cookies.sqlite"})
        EXPECT_FALSE(fs::exists(data() / name)) << name << " in the data folder";
    for (const char* name : {"hsts-storage.sqlite", "WebKitCache", "CacheStorage", "cookies.sqlite"})
        EXPECT_FALSE(fs::exists(kept / name)) << name << " kept";
    EXPECT_FALSE(fs::exists(cache / "tolvar"));
    for (const auto& entry : fs::directory_iterator(scratch))
        EXPECT_FALSE(entry.path().filename().string().starts_with("tolvar-web-")) << entry.path() << " left behind";
}

// WebKit writes its folder by name, so a link at it, wherever it leads, is
// refused before the view starts: the view keeps nothing that run, and the
// link's target gets no file.
TEST_F(StartUp, ALinkAtTheWebViewsFolderKeepsNothingThroughIt) {
    TempDir elsewhere;
    const fs::path kept = inference::DataPaths::under(data()).web_storage();
    fs::create_directories(data());
    fs::create_directory_symlink(elsewhere.path(), kept);
    {
        AppProcess app(home.path(), work.path());
        auto client = app.connect();
        require_open_store(app.wait_until_started(client));
        app.signal(SIGTERM);
        ASSERT_TRUE(app.wait_exit(30s)) << app.output();
        EXPECT_NE(app.output().find("the web view keeps no files this run"), std::string::npos) << app.output();
    }
    EXPECT_TRUE(fs::is_symlink(kept)) << "left as it stands";
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

}  // namespace
}  // namespace tolvar::testing
