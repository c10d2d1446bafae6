/*
 * Takes the engine supervisor through start, ready, crash, restart, giving up and stop, against
 * either the engine from the source tree or small shell scripts that fail in a chosen way.
 * Environment variables choose the launch path, so they are set before a start: with
 * APP_SANDBOX_CONTAINER_ID set the engine is the direct child and listens on a Unix socket,
 * without it a sitter process stands between. A Recorder collects the states a listener hears, and
 * tests that expect a restart wait on their count. The last few tests call the supervisor's
 * helpers directly, without starting a process.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "app_log.h"
#include "base64.h"
#include "engine/client.h"
#include "engine/supervisor.h"
#include "inference/subprocess.h"
#include "support/png_maker.h"
#include "support/prerequisite.h"
#include "support/planted.h"
#include "support/signal_process.h"
#include "support/temp_dir.h"
#include "support/tiny_model.h"

namespace tolvar::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::TempDir;

const fs::path engine_program = fs::path(TOLVAR_SOURCE_DIR) / "engine" / "tolvar-engine";

// Sets (or unsets) one environment variable for the life of a test.
class ScopedEnv {
public:
    // Keeps the name as a bare pointer, so the name must outlive the object; the callers here pass
    // string literals. The old value is copied before the change, because setenv may invalidate
    // what getenv returned.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    // A variable that was set but empty is put back as empty, not removed. Several of these in one
    // test unwind in reverse order, so nested changes of one name would restore correctly.
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // Not owned; used again by the destructor.
    const char* name_;
    std::optional<std::string> old_;
};

// The app's own sitter when the app is built here, otherwise a shell
// stand-in that, like the sitter, runs the program as its child and passes
// its exit code on.
fs::path sitter_program(const TempDir& dir) {
    fs::path app = fs::path(TOLVAR_BINARY_DIR) / "app" / "tolvar";
    if (fs::exists(app)) {
        // Running the app with a bare "--sit" and no program must end with exit code 2, which
        // shows that this build knows the mode. Any other code, a failed launch or the 3 second
        // limit falls through to the shell script.
        auto probe = inference::subprocess::output_with_timeout({app.string(), {"--sit"}, std::nullopt}, 3000ms);
        if (probe && probe->status == 2) return app;
    }
    // The script puts the program in the background and waits, so its trap can run at once on a
    // signal; a shell waiting on a foreground child would delay it. The final wait makes the
    // child's exit code the script's own, for example 3 for an engine that exits with 3.
    return testing::write_script(dir / "sitter", R"([ "$1" = --sit ] || exit 2
shift
"$@" &
child=$!
trap 'kill -9 $child 2>/dev/null; exit 143' HUP INT TERM
wait $child)");
}

// Looks for the installed package folder only; it doesn't try to load it.
bool engine_installed() { return fs::exists(fs::path(TOLVAR_SOURCE_DIR) / "engine" / "node_modules" / "node-llama-cpp"); }

fs::path tiny_model(const TempDir& dir) {
    // The file's stem is what the tests later expect as the model name in the ready state,
    // "tiny-chat".
    fs::path out = dir / "tiny-chat.gguf";
    auto made = inference::subprocess::output_with_timeout(
        {"node", {(fs::path(TOLVAR_SOURCE_DIR) / "tools" / "tiny-model" / "make-tiny-model.mjs").string(), "--kind",
                  "chat", "--out", out.string()},
         std::nullopt},
        60000ms);
    // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
    // function that returns a path. After a failure here the test goes on and its start fails too.
    EXPECT_TRUE(made && made->status == 0) << (made ? made->stderr_text : made.error().text());
    return out;
}

EngineConfig config_for(const fs::path& model) {
    EngineConfig config;
    config.model = model;
    // Tests that compare whole ready states expect this 256 back, so a change here must be made
    // there as well.
    config.ctx_size = 256;
    config.parallel = 1;
    config.jinja = true;
    return config;
}

SupervisorOptions quick_options(const TempDir& dir) {
    SupervisorOptions options;
    options.log_dir = dir / "data" / "logs";
    options.load_limit = 60s;
    // Short enough to keep restart tests quick, and the base of the waits they check: 150, 300 and
    // 600 ms.
    options.backoff_start = 150ms;
    // Probes the app or writes the script into the folder on each call, so the folder has to
    // outlive every supervisor made from these options.
    options.sitter_program = sitter_program(dir);
    return options;
}

// Every state a listener hears, with the moment it heard it.
struct Recorder {
    // Guards the list below. Listeners may be called from the supervisor's own thread while the
    // test reads.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<EngineState, Clock::time_point>> seen;

    // The returned function holds a pointer to this Recorder. It must therefore outlive the
    // supervisor, which is why tests declare the Recorder first: locals are destroyed in reverse
    // order.
    EngineListener listener() {
        return [this](const EngineState& state) {
            std::lock_guard lock(mutex);
            seen.emplace_back(state, Clock::now());
            changed.notify_all();
        };
    }
    // Waits until `count` states were heard.
    bool wait_for(std::size_t count, std::chrono::milliseconds limit = 60s) {
        std::unique_lock lock(mutex);
        // The predicate is tested before the first wait, so states heard before the call count as
        // well. It asks for at least the count, so an extra state can't make the wait miss its
        // mark. False means the limit passed.
        return changed.wait_for(lock, limit, [&] { return seen.size() >= count; });
    }
    // Copies under the lock and leaves out the times, so the result can be compared with a plain
    // list while more states arrive.
    std::vector<EngineState> states() {
        std::lock_guard lock(mutex);
        std::vector<EngineState> out;
        for (auto& [state, at] : seen) out.push_back(state);
        return out;
    }
};

// The kernel separates arguments with NUL bytes and ends the last one with NUL too. Turned into
// spaces, each argument is followed by a space, which the searches for "--api-key " and the path
// cut in key_file_in rely on.
std::string cmdline_of(std::uint32_t pid) {
    std::string bytes = testing::read_file(fmt::format("/proc/{}/cmdline", pid));
    for (char& c : bytes)
        if (c == '\0') c = ' ';
    return bytes;
}

// A process counts as gone when its stat file can't be read or its state is Z: a zombie has ended
// and merely waits for its parent to collect it. Looks every 20 ms until the limit, because a kill
// takes effect a little after the call.
bool process_gone(pid_t pid, std::chrono::milliseconds limit = 3s) {
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        std::ifstream stat(fmt::format("/proc/{}/stat", pid));
        std::string pid_text, name, state;
        if (!(stat >> pid_text >> name >> state) || state == "Z") return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// The path after "--api-key-file" in a command line.
fs::path key_file_in(const std::string& cmdline) {
    // For "... --api-key-file /r/k --x" the result is "/r/k". The trailing space in the searched
    // text keeps a longer option name from matching. Without the option the path is empty, which
    // the caller asserts against.
    auto at = cmdline.find("--api-key-file ");
    if (at == std::string::npos) return {};
    auto start = at + std::string("--api-key-file ").size();
    return cmdline.substr(start, cmdline.find(' ', start) - start);
}

// Gives the permission bits without the file type, so a folder and a file compare with plain
// values such as 0700. A path that can't be examined gives 0, which fails those comparisons.
mode_t mode_of(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

// Fills just the first three fields and leaves the others at their defaults, so comparing with it
// also expects nothing about pictures or a refused projector.
EngineState ready_state(const std::string& model, std::uint32_t ctx, bool tight) {
    return EngineState{EngineState::Ready{model, ctx, tight}};
}
const EngineState starting{EngineState::Starting{}};
const EngineState stopped{EngineState::Stopped{}};

#define NEEDS_ENGINE()                                                                      \
    TOLVAR_NEEDS(engine_installed(), "engine dependencies are not installed (scripts/install-deps.sh)")

// The whole normal life outside the sandbox: start, a health check, what other processes can see,
// the files left on disk while it runs, and what remains after the stop.
TEST(EngineSupervisor, RealEngineOverTcpThroughTheSitter) {
    NEEDS_ENGINE();
    // Declared before the supervisor, so that the start sees a process outside the sandbox even if
    // the test run itself has the variable set.
    ScopedEnv no_sandbox("APP_SANDBOX_CONTAINER_ID", std::nullopt);
    TempDir dir;
    auto options = quick_options(dir);
    // Two listeners, to show at the end that both hear the same states in the same order.
    Recorder first, second;
    EngineSupervisor supervisor(engine_program, options);
    supervisor.add_listener(first.listener());
    supervisor.add_listener(second.listener());

    ASSERT_TRUE(supervisor.start_with(config_for(tiny_model(dir)), true)) << supervisor.last_log().value_or("");
    EXPECT_EQ(supervisor.state(), ready_state("tiny-chat", 256, true));
    auto endpoint = supervisor.endpoint();
    ASSERT_TRUE(endpoint);
    // Over TCP the endpoint has a port and no socket path; the sandbox test below checks the
    // reverse.
    EXPECT_FALSE(endpoint->socket_path);
    EXPECT_NE(endpoint->port, 0);
    EXPECT_EQ(endpoint->api_key.size(), 32u);
    auto health = LlamaClient(*endpoint).health();
    ASSERT_TRUE(health);
    EXPECT_EQ(health->state, EngineHealth::State::ready);
    // The same port with another key. A failed call is as good as a reply that isn't ready; what
    // must not happen is a ready answer.
    auto refused = LlamaClient(EngineEndpoint{"wrong-key", std::nullopt, endpoint->port}).health();
    EXPECT_FALSE(refused && refused->state == EngineHealth::State::ready);

    // The sitter is the child; the engine is its child and is named too.
    auto sitter = supervisor.pid();
    auto engine = supervisor.engine_pid();
    ASSERT_TRUE(sitter && engine);
    EXPECT_NE(*sitter, *engine);
    std::string sitter_line = cmdline_of(*sitter);
    std::string engine_line = cmdline_of(*engine);
    // The sitter receives "--sit", then the program it is to run. The leading space makes sure
    // that it is an argument of its own, and the engine's own line must not contain the flag.
    EXPECT_NE(sitter_line.find(" --sit " + engine_program.string()), std::string::npos) << sitter_line;
    EXPECT_EQ(engine_line.find("--sit"), std::string::npos) << engine_line;
    // Command lines can be read by other users through /proc, so the key travels in a file. The
    // space in "--api-key " tells the forbidden option apart from "--api-key-file", which is
    // expected.
    for (const auto& line : {sitter_line, engine_line}) {
        EXPECT_EQ(line.find(endpoint->api_key), std::string::npos) << "key on a command line: " << line;
        EXPECT_EQ(line.find("--api-key "), std::string::npos) << line;
    }
    fs::path key_file = key_file_in(engine_line);
    ASSERT_FALSE(key_file.empty()) << engine_line;
    // The file is still there after the engine is ready, and holds the key and nothing more, not
    // even a newline.
    EXPECT_EQ(testing::read_file(key_file), endpoint->api_key);
    // Both the file and its folder are closed to other users; either one alone would leave a name
    // or a content open.
    EXPECT_EQ(mode_of(key_file), 0600u);
    EXPECT_EQ(mode_of(key_file.parent_path()), 0700u);

    // Private log folder and log file; the start line comes first.
    EXPECT_EQ(mode_of(*options.log_dir), 0700u);
    EXPECT_EQ(mode_of(*options.log_dir / "engine.log"), 0600u);
    auto log = supervisor.last_log();
    ASSERT_TRUE(log);
    // The log is checked at both ends of its first line: the model appears by file name, without
    // its folder, and the program's name closes the line.
    EXPECT_TRUE(log->starts_with("tolvar engine start: model=tiny-chat.gguf ctx=256 ")) << *log;
    EXPECT_NE(log->find(" binary=tolvar-engine\n"), std::string::npos) << *log;
    EXPECT_EQ(log->find(endpoint->api_key), std::string::npos);

    // False means the engine ended within the time allowed. The stuck-start test further down
    // shows the true case.
    EXPECT_FALSE(supervisor.stop());
    EXPECT_EQ(supervisor.state(), stopped);
    EXPECT_FALSE(supervisor.pid());
    EXPECT_FALSE(supervisor.endpoint());
    // The pids were taken before the stop, since the supervisor reports none afterwards.
    EXPECT_TRUE(process_gone(static_cast<pid_t>(*engine)));
    EXPECT_TRUE(process_gone(static_cast<pid_t>(*sitter)));
    // Stopping removes the key's folder as well as the file in it, so nothing is left for the
    // clean-up at a later start.
    EXPECT_FALSE(fs::exists(key_file));
    EXPECT_FALSE(fs::exists(key_file.parent_path()));

    // Exactly three states, with no repeats. The tight flag is the one handed to start_with,
    // carried through to the ready state.
    std::vector<EngineState> expected = {starting, ready_state("tiny-chat", 256, true), stopped};
    EXPECT_EQ(first.states(), expected);
    EXPECT_EQ(second.states(), expected);
}

TEST(EngineSupervisor, RealEngineOverUnixSocketStartedDirectlyInTheSandbox) {
    NEEDS_ENGINE();
    TempDir dir;
    fs::path home = dir / "home";
    fs::create_directories(home);
    // Any value switches the supervisor to its sandbox path; the text itself is arbitrary.
    ScopedEnv sandbox("APP_SANDBOX_CONTAINER_ID", "test-container");
    ScopedEnv home_env("HOME", home.string());
    auto options = quick_options(dir);
    EngineSupervisor supervisor(engine_program, options);

    ASSERT_TRUE(supervisor.start_with(config_for(tiny_model(dir)), false)) << supervisor.last_log().value_or("");
    auto endpoint = supervisor.endpoint();
    ASSERT_TRUE(endpoint && endpoint->socket_path);
    fs::path socket = *endpoint->socket_path;
    // The test made just the home folder, so the supervisor created "tmp" inside it.
    EXPECT_EQ(socket.parent_path(), home / "tmp");
    std::string name = socket.filename().string();
    const std::string stem = fmt::format("e{}-", ::getpid());
    // After "e", the pid and a dash come 8 hex digits and ".sock": 8 + 5 = 13 characters.
    ASSERT_EQ(name.size(), stem.size() + 13) << name;
    EXPECT_TRUE(name.starts_with(stem) && name.ends_with(".sock")) << name;
    // The search starts after the stem, so the first character that is no lowercase hex digit must
    // be the dot, 8 places on. A shorter or longer random part would move it.
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", stem.size()), stem.size() + 8) << name;
    EXPECT_TRUE(fs::is_socket(socket));
    auto health = LlamaClient(*endpoint).health();
    ASSERT_TRUE(health);
    EXPECT_EQ(health->state, EngineHealth::State::ready);

    // No sitter in the sandbox: the child is the engine itself.
    ASSERT_TRUE(supervisor.pid());
    // The outside run expects two different pids at this point; here both calls must name one
    // process.
    EXPECT_EQ(supervisor.pid(), supervisor.engine_pid());
    std::string line = cmdline_of(*supervisor.pid());
    EXPECT_EQ(line.find("--sit"), std::string::npos) << line;
    EXPECT_EQ(line.find("--port"), std::string::npos) << line;
    // With a socket, its path takes the place of the host address and no port is passed.
    EXPECT_NE(line.find("--host " + socket.string()), std::string::npos) << line;
    EXPECT_EQ(line.find(endpoint->api_key), std::string::npos) << line;

    supervisor.stop();
    // The socket's name is random for each start, so a leftover would not be overwritten by the
    // next one.
    EXPECT_FALSE(fs::exists(socket));
}

// Kills the engine process (behind the sitter) once it is ready.
// A supervisor outside the sandbox, with the quick options, and every state
// it reports recorded.
struct Watched {
    // Member order matters. The variable is cleared before the supervisor is built, the folder
    // exists before quick_options uses it, and the recorder comes before the supervisor so that it
    // is destroyed after it and late states still find it alive.
    ScopedEnv no_sandbox{"APP_SANDBOX_CONTAINER_ID", std::nullopt};
    TempDir dir;
    Recorder recorder;
    EngineSupervisor supervisor{engine_program, quick_options(dir)};
    Watched() { supervisor.add_listener(recorder.listener()); }
    // Returns references for structured bindings, so the Watched object has to stay alive while
    // they are used.
    std::tuple<TempDir&, EngineSupervisor&, Recorder&> parts() { return {dir, supervisor, recorder}; }
};

// Signals the engine and not the sitter, so the supervisor learns of the death through the
// sitter's exit. The ASSERT here leaves this helper alone; the calling test continues.
void kill_engine(EngineSupervisor& supervisor) {
    auto engine = supervisor.engine_pid();
    ASSERT_TRUE(engine);
    tolvar::testing::signal_process(static_cast<pid_t>(*engine), SIGKILL);
}

// The names in `folder` that start with `prefix`.
std::vector<std::string> names_in(const fs::path& folder, const std::string& prefix) {
    std::vector<std::string> found;
    // With the error code, a folder that can't be opened gives an empty list instead of an
    // exception, which suits the polling below.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path().filename().string());
    return found;
}

// An app killed while its engine starts leaves the key's folder and the
// socket behind (no destructor runs); the next engine start removes them,
// and only them: not a folder whose app still runs, nor what a link at such
// a name leads to, nor a file that is no socket at a socket's name.
TEST(EngineSupervisor, AnAppKilledMidStartLeavesItsKeyAndSocketOnlyUntilTheNextEngineStart) {
    NEEDS_ENGINE();
    TempDir dir;
    const fs::path runtime = dir / "runtime";
    const fs::path temp = dir / "tmp";
    fs::create_directories(runtime);
    fs::create_directories(temp);
    // A runtime folder under XDG_RUNTIME_DIR is meant to belong to its user alone, mode 0700.
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    // All three variables are set before the fork, so the child and the later supervisor look in
    // the same folders.
    ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime.string());
    ScopedEnv temp_env("TMPDIR", temp.string());
    ScopedEnv sandbox("APP_SANDBOX_CONTAINER_ID", std::nullopt);
    const fs::path model = tiny_model(dir);
    // An engine that listens on its socket and never says it is ready, as one stuck in its load.
    const fs::path stuck = testing::write_script(dir / "stuck-engine", R"(host=
prev=
for a in "$@"; do [ "$prev" = --host ] && host=$a; prev=$a; done
exec node -e 'require("net").createServer().listen(process.argv[1]); setInterval(() => {}, 1000)' "$host")");
    auto options = quick_options(dir);
    // Outside the sandbox the engine would use TCP, and there would be no socket file to leave
    // behind.
    options.always_socket = true;

    // The child plays the app. It ends either by the SIGKILL below or by _exit, which skips the
    // test framework's exit handlers and the parent's buffered output.
    const pid_t app = ::fork();
    ASSERT_GE(app, 0);
    if (app == 0) {
        EngineSupervisor supervisor(stuck, options);
        (void)supervisor.start_with(config_for(model), false);
        ::_exit(0);
    }
    // Both names carry the pid of the app that made them, which lets a later start tell a dead
    // app's leftovers from a running app's.
    const std::string key_prefix = fmt::format("tolvar-key-{}-", app);
    const std::string socket_prefix = fmt::format("e{}-", app);
    const auto socket_made = [&] {
        for (const auto& name : names_in(temp, socket_prefix))
            if (fs::is_socket(temp / name)) return true;
        return false;
    };
    // The kill must fall after both the key folder and the socket exist. If 30 seconds pass first,
    // the assertions after the kill say which one is absent.
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline && (names_in(runtime, key_prefix).empty() || !socket_made()))
        std::this_thread::sleep_for(10ms);
    ::kill(app, SIGKILL);
    // Collects the child. Until then it is a zombie whose pid still exists, and a check for that
    // pid could take the app for running.
    ASSERT_EQ(::waitpid(app, nullptr, 0), app);
    ASSERT_EQ(names_in(runtime, key_prefix).size(), 1u) << "the killed app's key folder is left";
    ASSERT_TRUE(socket_made()) << "the killed app's socket is left";

    // Beside them: a folder of this (running) process, a link at a dead
    // app's folder name, and a plain file at a dead app's socket name.
    const fs::path alive = runtime / fmt::format("tolvar-key-{}-alive", ::getpid());
    fs::create_directories(alive);
    const fs::path outside = dir / "outside";
    fs::create_directories(outside);
    testing::write_file(outside / "kept", "x");
    // The link's name fits a dead app's folder. The file "kept" behind it shows whether a removal
    // followed the link.
    fs::create_symlink(outside, runtime / (key_prefix + "link"));
    testing::write_file(temp / (socket_prefix + "plain.sock"), "x");
    // And, where this test may give a folder away, another user's folder at a dead app's name.
    std::vector<std::string> kept{key_prefix + "link"};
    // Changing a folder's owner takes root, so this case is added to the expected names only when
    // the test runs as root.
    if (::geteuid() == 0) {
        fs::create_directories(runtime / (key_prefix + "other"));
        ASSERT_EQ(::chown((runtime / (key_prefix + "other")).c_str(), 65534, 65534), 0);
        kept.insert(kept.begin(), key_prefix + "other");
    }

    EngineSupervisor supervisor(engine_program, options);
    ASSERT_TRUE(supervisor.start_with(config_for(model), false)) << supervisor.last_log().value_or("");
    // The search covers the dead app's names. Its real key folder must be missing from the list,
    // while the link and, for root, the other user's folder remain. Both lists are sorted because
    // a directory is read in no fixed order.
    auto left = names_in(runtime, key_prefix);
    std::ranges::sort(left);
    std::ranges::sort(kept);
    EXPECT_EQ(left, kept);
    // The dead app's real socket is gone, and the plain file with a matching name is the single
    // entry left.
    EXPECT_EQ(names_in(temp, socket_prefix), std::vector<std::string>{socket_prefix + "plain.sock"});
    EXPECT_TRUE(fs::is_directory(alive));
    EXPECT_TRUE(fs::exists(outside / "kept"));
    supervisor.stop();
}

TEST(EngineSupervisor, ReadyEngineThatDiesIsRestartedWithBackoffThenGivenUp) {
    NEEDS_ENGINE();
    Watched watched;
    auto [dir, supervisor, recorder] = watched.parts();
    ASSERT_TRUE(supervisor.start_with(config_for(tiny_model(dir)), false));

    // Collects the endpoint of each run, so that a new one is compared with all earlier ones and
    // not just the last.
    std::vector<EngineEndpoint> endpoints = {*supervisor.endpoint()};
    // The back-off doubles from the 150 ms in quick_options.
    const std::vector<std::chrono::milliseconds> waits = {150ms, 300ms, 600ms};
    for (std::size_t death = 0; death < 3; ++death) {
        kill_engine(supervisor);
        // The index of the restart's starting state: 2, 4 and 6 for the three deaths. Its ready
        // state follows at the next index, so the wait is for two more states.
        const std::size_t before = 2 + 2 * death;  // starting, ready, then a pair per restart
        ASSERT_TRUE(recorder.wait_for(before + 2)) << "no restart after death " << death + 1;
        {
            // The references point into the vector, which may move its elements when a listener
            // adds one, so the lock is held while they are used. The block ends before the
            // supervisor is called again.
            std::lock_guard lock(recorder.mutex);
            auto& [restarting, restarting_at] = recorder.seen[before];
            auto& [ready, ready_at] = recorder.seen[before + 1];
            EXPECT_EQ(restarting, starting);
            ASSERT_TRUE(ready.is<EngineState::Ready>());
            // The starting state is reported before the back-off begins, so the time up to ready
            // includes the wait. It is a lower bound alone, as the engine's own load adds to it.
            EXPECT_GE(ready_at - restarting_at, waits[death]) << "restart " << death + 1 << " came before its back-off";
        }
        auto endpoint = supervisor.endpoint();
        ASSERT_TRUE(endpoint);
        for (const auto& earlier : endpoints) {
            // A restart takes a fresh key and port, so anything still holding the old endpoint
            // can't reach the new engine by mistake.
            EXPECT_NE(endpoint->api_key, earlier.api_key);
            EXPECT_NE(endpoint->port, earlier.port);
        }
        endpoints.push_back(*endpoint);
    }

    kill_engine(supervisor);
    // One start and three restarts give 4 pairs, or 8 states; the fourth death adds the failed
    // state as the ninth.
    ASSERT_TRUE(recorder.wait_for(9));
    auto final_state = supervisor.state();
    ASSERT_TRUE(final_state.is<EngineState::Failed>());
    const std::string& reason = final_state.as<EngineState::Failed>().reason;
    EXPECT_TRUE(reason.starts_with("the engine process exited (")) << reason;
    // The reason keeps the last exit and adds the number of restarts, so a reader sees both what
    // happened and why nothing more is tried.
    EXPECT_TRUE(reason.ends_with(" (gave up after 3 restarts)")) << reason;
    EXPECT_FALSE(supervisor.pid());
    EXPECT_FALSE(supervisor.endpoint());
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(recorder.states().size(), 9u) << "something restarted after giving up";
}

// One chat request with pictures to the engine on 127.0.0.1, read until the
// engine closes the connection (or dies).
void send_picture(const EngineEndpoint& endpoint, int pictures = 1) {
    const std::string png = testing::square_png(40, true);
    // The picture travels inside the request as a base64 data URL, so the engine has nothing to
    // fetch.
    const std::string url = "data:image/png;base64," +
                            base64::encode({reinterpret_cast<const std::uint8_t*>(png.data()), png.size()});
    auto content = nlohmann::json::array();
    // The same picture is repeated, which is enough to test a limit on how many a request may
    // hold. The text part comes last.
    for (int i = 0; i < pictures; ++i) content.push_back({{"type", "image_url"}, {"image_url", {{"url", url}}}});
    content.push_back({{"type", "text"}, {"text", "What is it?"}});
    const std::string body = nlohmann::json{
        {"stream", true}, {"max_tokens", 4},
        {"messages", {{{"role", "user"}, {"content", content}}}}}.dump();
    // Content-Length is the size of the finished body in bytes, so the body is built first.
    // "Connection: close" makes the engine end the connection after its reply, which is what stops
    // the read loop.
    const std::string request = fmt::format(
        "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
        "Content-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        endpoint.api_key, body.size(), body);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(endpoint.port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    // MSG_NOSIGNAL turns a connection closed by the engine into an error; otherwise SIGPIPE could
    // end the whole test program.
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    char block[4096];
    // The reply is thrown away. Zero means the engine closed the connection and a negative result
    // means it broke, as when the engine dies; both end the loop.
    while (::recv(fd, block, sizeof block, 0) > 0) {
    }
    ::close(fd);
}

// A projector whose fault shows only at a picture and that skipped its trial
// ends the engine at the first picture: its layer-norm epsilon is NaN. The
// restart leaves it out and says why, so the pictures sent again cannot end
// the engine again.
TEST(EngineSupervisor, AProjectorThatEndsTheEngineAtAPictureIsLeftOutOfTheRestart) {
    NEEDS_ENGINE();
    // The change is written as a script object, not as JSON, which has no NaN.
    const std::vector<std::tuple<std::string, std::string, std::string, int>> cases{
        {"nan", R"({keys: {"clip.vision.attention.layer_norm_epsilon": NaN}})", "null", 1},
    };
    for (const auto& [name, alter, grid, pictures] : cases) {
        SCOPED_TRACE(name);
        Watched watched;
        auto [dir, supervisor, recorder] = watched.parts();
        auto config = config_for(testing::make_tiny_vision_model("sees.gguf"));
        config.mmproj = dir / (name + ".mmproj.gguf");
        testing::write_tiny_projector(*config.mmproj, alter, grid);
        // Says that the trial was already done, so the fault reaches the running engine instead of
        // being found before it.
        config.mmproj_tried = true;
        ASSERT_TRUE(supervisor.start_with(config, false)) << supervisor.last_log().value_or("");
        // The start itself succeeds with pictures switched on; the fault hasn't shown yet.
        ASSERT_TRUE(supervisor.state().as<EngineState::Ready>().vision);
        const auto first = supervisor.engine_pid();

        send_picture(*supervisor.endpoint(), pictures);
        // Starting, ready, then starting and ready again after the picture ended the engine: 4
        // states, with the restart at indexes 2 and 3.
        ASSERT_TRUE(recorder.wait_for(4)) << supervisor.last_log().value_or("");
        const auto states = recorder.states();
        EXPECT_EQ(states[2], starting);
        ASSERT_TRUE(states[3].is<EngineState::Ready>()) << supervisor.last_log().value_or("");
        const auto& again = states[3].as<EngineState::Ready>();
        EXPECT_FALSE(again.vision);
        ASSERT_TRUE(again.projector_refused);
        EXPECT_TRUE(again.projector_refused->starts_with(
            "it ended the engine while reading a picture (the engine process exited ("))
            << *again.projector_refused;
        const auto engine = supervisor.engine_pid();
        // A different pid proves that this is a new process and not the first one surviving.
        ASSERT_TRUE(engine && *engine != *first);
        EXPECT_EQ(cmdline_of(*engine).find("--mmproj"), std::string::npos) << cmdline_of(*engine);

        // The pictures again are refused in words; the engine stays up.
        send_picture(*supervisor.endpoint(), pictures);
        std::this_thread::sleep_for(300ms);
        // The same pid and still 4 states: the second request caused neither a death nor a
        // restart.
        EXPECT_EQ(supervisor.engine_pid(), engine);
        EXPECT_EQ(recorder.states().size(), 4u);
        EXPECT_FALSE(supervisor.stop());
    }
}

// Grid projectors whose pictures the engine's bounds cannot hold twice, or
// once: 1024-pixel slices that the library holds as floats (about 700 MB for
// a picture, so the engine's bound holds one a request), and a grid size that
// turns a picture into more positions than the context. The first loads and
// says it holds one picture; two are refused in words and the engine stays
// up, as it does for the second, which is refused at its load in words.
TEST(EngineSupervisor, AGridProjectorIsHeldToTheEnginesBoundsAtItsLoadNotAtACrash) {
    NEEDS_ENGINE();
    struct Case {
        std::string name, grid, options;
        bool sees;
    };
    // The first projector loads with a bound of one picture, the second is refused. In neither
    // case may the engine end.
    for (const auto& c : {Case{"heavy", "[1024, 1024, 2048, 1024, 7168, 6144]", "imageSize: 1024, patch: 256", true},
                          Case{"long", "[32, 32, 64, 64, 128, 32, 7040, 7040]", "", false}}) {
        SCOPED_TRACE(c.name);
        Watched watched;
        auto [dir, supervisor, recorder] = watched.parts();
        auto config = config_for(testing::make_tiny_vision_model("sees.gguf"));
        // Larger than the usual 256, so that the heavy projector's picture fits the context and
        // the limit met is the one on memory.
        config.ctx_size = 4096;
        config.threads = 1;  // as the engine's own tests: a loaded machine makes many threads crawl
        config.mmproj = dir / (c.name + ".mmproj.gguf");
        testing::write_tiny_projector(*config.mmproj, "{}", c.grid, c.options);
        ASSERT_TRUE(supervisor.start_with(config, false)) << supervisor.last_log().value_or("");
        const auto ready = supervisor.state().as<EngineState::Ready>();
        EXPECT_EQ(ready.vision, c.sees);
        // Taken before the request, to be compared after it.
        const auto engine = supervisor.engine_pid();
        if (c.sees) {
            EXPECT_EQ(ready.pictures_in_memory, 1u);
            EXPECT_GT(ready.picture_tokens, 0u);
        } else {
            ASSERT_TRUE(ready.projector_refused);
            // The refusal names the size it worked out, 774416 tokens, far above the 4096 of this
            // context.
            EXPECT_NE(ready.projector_refused->find("into 774416 tokens, more than the model's context of"),
                      std::string::npos)
                << *ready.projector_refused;
        }
        // Two pictures are one more than the heavy projector holds, and two more than the refused
        // one can take. Both requests must end in an answer, not in a crash.
        send_picture(*supervisor.endpoint(), 2);
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(supervisor.engine_pid(), engine) << supervisor.last_log().value_or("");
        // Starting and ready, nothing after: a restart would have added to them.
        EXPECT_EQ(recorder.states().size(), 2u);
        EXPECT_FALSE(supervisor.stop());
    }
}

// An engine that ended on its own is being started again: the state a
// request is sent on is the restarted engine's, never the ended one's.
TEST(EngineSupervisor, ARequestAfterTheEngineEndsWaitsForItsRestart) {
    NEEDS_ENGINE();
    Watched watched;
    auto [dir, supervisor, recorder] = watched.parts();
    ASSERT_TRUE(supervisor.start_with(config_for(tiny_model(dir)), false));
    // Kept from before the kill, to tell the restarted engine's endpoint from the old one.
    const auto first = supervisor.endpoint();
    const auto ended = supervisor.engine_pid();
    ASSERT_TRUE(ended);
    kill_engine(supervisor);
    // Once the process has ended, as it has when its connection closes, and
    // before the supervisor's next look.
    for (int i = 0; i < 500; ++i) {
        std::ifstream stat(fmt::format("/proc/{}/stat", *ended));
        std::string line;
        // In the stat line the state follows the name's closing bracket, so ") Z" finds a zombie
        // even if the name contains spaces. An unreadable file means the process was already
        // collected.
        if (!std::getline(stat, line) || line.find(") Z") != std::string::npos) break;
        std::this_thread::sleep_for(1ms);
    }
    // The supervisor may still hold the ready state of the dead engine at this moment. The call
    // has to notice that and return the state after the restart.
    const auto settled = supervisor.settled();
    ASSERT_TRUE(settled.is<EngineState::Ready>()) << supervisor.last_log().value_or("");
    const auto endpoint = supervisor.endpoint();
    ASSERT_TRUE(endpoint && first);
    EXPECT_NE(endpoint->api_key, first->api_key) << "the ended engine's address";
    const auto engine = supervisor.engine_pid();
    ASSERT_TRUE(engine);
    // Signal 0 sends nothing and merely tests that the process exists.
    EXPECT_EQ(::kill(static_cast<pid_t>(*engine), 0), 0);
    // A ready engine that runs is answered at once.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(supervisor.settled().is<EngineState::Ready>());
    // The second call finds a live engine, so it must come back without a wait for any poll or
    // back-off.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 50ms);
    EXPECT_FALSE(supervisor.stop());
}

// A projector that skipped its trial and ends the engine as it loads (no
// heads, or a missing tensor) would end every start: the start goes on once
// more without it, says why, and ends ready.
TEST(EngineSupervisor, AProjectorThatEndsTheEngineAsItLoadsIsLeftOutOfOneMoreStart) {
    NEEDS_ENGINE();
    const std::vector<std::pair<std::string, std::string>> cases{
        {"headless", R"({keys: {"clip.vision.attention.head_count": 0}})"},
        {"missing", R"({drop: ["mm.2.weight"]})"},
    };
    for (const auto& [name, alter] : cases) {
        SCOPED_TRACE(name);
        Watched watched;
        auto [dir, supervisor, recorder] = watched.parts();
        auto config = config_for(testing::make_tiny_vision_model("sees.gguf"));
        config.mmproj = dir / (name + ".mmproj.gguf");
        testing::write_tiny_projector(*config.mmproj, alter);
        // As above, the skipped trial lets the faulty projector reach the engine's load.
        config.mmproj_tried = true;
        ASSERT_TRUE(supervisor.start_with(config, false)) << supervisor.last_log().value_or("");
        const auto states = recorder.states();
        // Just starting and ready: the second attempt belongs to the same start, so listeners hear
        // neither a failure nor a second starting state.
        ASSERT_EQ(states.size(), 2u);
        EXPECT_EQ(states[0], starting);
        const auto& ready = states[1].as<EngineState::Ready>();
        EXPECT_FALSE(ready.vision);
        ASSERT_TRUE(ready.projector_refused);
        // The wording differs from the refusal at a picture, so a user can tell a projector that
        // never loaded from one that failed later.
        EXPECT_TRUE(ready.projector_refused->starts_with("it ended the engine as it was loaded (the engine process exited ("))
            << *ready.projector_refused;
        EXPECT_EQ(cmdline_of(*supervisor.engine_pid()).find("--mmproj"), std::string::npos);
        EXPECT_FALSE(supervisor.stop());
    }
}

TEST(EngineSupervisor, EngineThatRanLongEnoughStartsCountingAgain) {
    NEEDS_ENGINE();
    ScopedEnv no_sandbox("APP_SANDBOX_CONTAINER_ID", std::nullopt);
    TempDir dir;
    auto options = quick_options(dir);
    options.backoff_start = 50ms;
    // One restart is allowed, so the second death shows whether the count was reset.
    options.max_restarts = 1;
    options.stable_after = 0ms;  // every run counts as stable
    Recorder recorder;
    EngineSupervisor supervisor(engine_program, options);
    supervisor.add_listener(recorder.listener());
    ASSERT_TRUE(supervisor.start_with(config_for(tiny_model(dir)), false));
    // Without the reset the second death would be past the one allowed restart.
    for (std::size_t death = 0; death < 2; ++death) {
        kill_engine(supervisor);
        // 4 states after the first death and 6 after the second, each time ending in ready.
        ASSERT_TRUE(recorder.wait_for(4 + 2 * death)) << "death " << death + 1;
        EXPECT_TRUE(recorder.states().back().is<EngineState::Ready>());
    }
}

struct QuickFailure {
    // The message is compared at its start and end, around the part taken from the script's
    // stderr.
    const char* name;
    std::string body;
    std::string reason_start;
    std::string reason_end;
};

TEST(EngineSupervisor, FirstAttemptThatFailsIsFinalWithItsStderrTail) {
    ScopedEnv no_sandbox("APP_SANDBOX_CONTAINER_ID", std::nullopt);
    std::string long_lines;
    // Each line is 60 bytes with its newline, so 300 lines make 18000 bytes, more than the 16384
    // the log may hold.
    for (int i = 1; i <= 300; ++i) long_lines += fmt::format("line {:03} {}\n", i, std::string(50, 'x'));
    std::vector<QuickFailure> cases = {
        {"exits at once", "echo 'first line' >&2\necho 'second line' >&2\nprintf '\\033[31mred\\033[0m end\\r\\n' >&2\nexit 3",
         "the engine did not start: the engine process exited (exit status: 3): ", "first line | second line | red end"},
        {"huge stderr", "cat >&2 <<'EOF'\n" + long_lines + "EOF\nexit 1",
         "the engine did not start: the engine process exited (exit status: 1): line 296 ",
         fmt::format("line 300 {}", std::string(50, 'x'))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto options = quick_options(dir);
        Recorder recorder;
        EngineSupervisor supervisor(testing::write_script(dir / "engine", c.body), options);
        supervisor.add_listener(recorder.listener());
        EngineConfig config = config_for(dir / "engine");  // any regular file passes as the model
        auto started = supervisor.start_with(config, false);
        ASSERT_FALSE(started);
        ASSERT_TRUE(started.error().is<EngineError::DidNotStart>());
        std::string message = started.error().message();
        EXPECT_TRUE(message.starts_with(c.reason_start)) << message;
        EXPECT_TRUE(message.ends_with(c.reason_end)) << message;
        EXPECT_EQ(std::count(message.begin(), message.end(), '|'), c.name == std::string("huge stderr") ? 4 : 2);
        // Twice the 150 ms back-off, so a restart would have been heard by now.
        std::this_thread::sleep_for(300ms);
        ASSERT_EQ(recorder.states().size(), 2u) << "a failed first attempt is never restarted";
        EXPECT_TRUE(recorder.states().back().is<EngineState::Failed>());
        EXPECT_FALSE(supervisor.pid());

        auto log = supervisor.last_log();
        ASSERT_TRUE(log);
        if (c.name == std::string("huge stderr")) {
            // The oldest bytes are dropped, the start line with them, and the cut falls at the
            // beginning of a line and not inside one.
            EXPECT_LE(log->size(), 16384u);
            EXPECT_TRUE(log->starts_with("line ")) << log->substr(0, 40);
            EXPECT_TRUE(log->ends_with(fmt::format("line 300 {}\n", std::string(50, 'x'))));
        } else {
            EXPECT_NE(log->find("second line"), std::string::npos);
        }
    }
}

// The engine, and the sitter before it, hold none of the app's files, even
// one opened without close-on-exec.
TEST(EngineSupervisor, TheEngineHoldsNoneOfTheAppsFiles) {
    ScopedEnv no_sandbox("APP_SANDBOX_CONTAINER_ID", std::nullopt);
    TempDir dir;
    // Opened without O_CLOEXEC on purpose: a plain fork and exec would hand this descriptor on to
    // the child.
    const int held = ::open((dir / "held").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(held, 0);
    auto options = quick_options(dir);
    // The script lists its own open descriptors and counts those whose target contains "held". It
    // exits with 3 because a failed start brings its stderr back in the error message, where the
    // count can be read.
    EngineSupervisor supervisor(testing::write_script(dir / "engine", "echo \"held $(ls -l /proc/$$/fd | grep -c held)\" >&2\nexit 3"),
                                options);
    auto started = supervisor.start_with(config_for(dir / "engine"), false);
    ::close(held);
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().message().ends_with("held 0")) << started.error().message();
}

TEST(EngineSupervisor, ContextTooLargeForTheEngineFailsTheStart) {
    NEEDS_ENGINE();
    ScopedEnv no_sandbox("APP_SANDBOX_CONTAINER_ID", std::nullopt);
    TempDir dir;
    EngineSupervisor supervisor(engine_program, quick_options(dir));
    EngineConfig config = config_for(tiny_model(dir));
    // Fits in 32 bits, whose largest value is 4294967295, and is greater than 0, so it passes the
    // settings check and fails in the engine itself.
    config.ctx_size = 4'000'000'000u;
    auto started = supervisor.start_with(config, false);
    ASSERT_FALSE(started);
    std::string message = started.error().message();
    EXPECT_TRUE(message.starts_with("the engine did not start: the engine process exited (")) << message;
    // The engine's own words reach the caller through the stderr tail.
    EXPECT_NE(message.find("failed to create context"), std::string::npos) << message;
    EXPECT_TRUE(supervisor.state().is<EngineState::Failed>());
}

TEST(EngineSupervisor, PortTakenBeforeTheEngineBindsIsRetriedWithAnotherPort) {
    NEEDS_ENGINE();
    ScopedEnv no_sandbox("APP_SANDBOX_CONTAINER_ID", std::nullopt);
    TempDir dir;
    // Another program holds the port the supervisor will pick first.
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    const std::uint16_t taken = ntohs(address.sin_port);

    auto options = quick_options(dir);
    // Atomic because the supervisor may call the picker from its own thread.
    std::atomic<int> picks{0};
    options.pick_port = [&]() -> std::expected<std::uint16_t, std::error_code> {
        // The first pick is the occupied port; later ones ask the system for a free port and close
        // the socket again, so that the engine can bind it.
        if (picks++ == 0) return taken;
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(s, reinterpret_cast<sockaddr*>(&any), sizeof any);
        socklen_t size = sizeof any;
        ::getsockname(s, reinterpret_cast<sockaddr*>(&any), &size);
        ::close(s);
        return ntohs(any.sin_port);
    };
    Recorder recorder;
    EngineSupervisor supervisor(engine_program, options);
    supervisor.add_listener(recorder.listener());
    auto started = supervisor.start_with(config_for(tiny_model(dir)), false);
    ::close(holder);
    ASSERT_TRUE(started) << started.error().message();
    // One failed pick and one good one, so a single retry was enough.
    EXPECT_EQ(picks.load(), 2);
    EXPECT_NE(supervisor.endpoint()->port, taken);
    // The retry stays inside the start: listeners hear one starting state, and no failure in
    // between.
    EXPECT_EQ(recorder.states(), (std::vector<EngineState>{starting, ready_state("tiny-chat", 256, false)}));
    // The failed attempt's error is still in the log after the successful one.
    EXPECT_NE(supervisor.last_log()->find("EADDRINUSE"), std::string::npos);
}

TEST(EngineSupervisor, ChildWithoutAStderrReaderIsKilledAndReaped) {
    ScopedEnv no_sandbox("APP_SANDBOX_CONTAINER_ID", std::nullopt);
    TempDir dir;
    fs::path pid_file = dir / "pid";
    // The shell writes its pid and then becomes sleep by exec, so the number in the file remains
    // that of the running process.
    fs::path engine = testing::write_script(dir / "engine", fmt::format("echo $$ > '{}'\nexec sleep 30", pid_file.string()));
    EngineSupervisor supervisor(engine, quick_options(dir));
    // Makes the supervisor's step of starting its stderr thread fail, at a point where the child
    // may already be running.
    ScopedEnv fail("TOLVAR_FAIL_AT", "engine::supervisor::stderr_thread");
    auto started = supervisor.start_with(config_for(engine), false);
    ASSERT_FALSE(started);
    // The failure is reported like a program that couldn't be run, though the script itself is
    // fine.
    EXPECT_TRUE(started.error().message().starts_with("the engine did not start: could not run " + engine.string() + ": "))
        << started.error().message();
    // The stand-in may not have written its pid before it was killed; when it
    // did, it must be gone now.
    if (fs::exists(pid_file)) {
        pid_t pid = std::stoi(testing::read_file(pid_file));
        EXPECT_TRUE(process_gone(pid));
    }
}

TEST(EngineSupervisor, StopWithALimitEndsAStuckStart) {
    ScopedEnv no_sandbox("APP_SANDBOX_CONTAINER_ID", std::nullopt);
    TempDir dir;
    app_log::install(dir / "applog");
    fs::path pid_file = dir / "pid";
    fs::path engine = testing::write_script(dir / "engine", fmt::format("echo $$ > '{}'\nexec sleep 30", pid_file.string()));
    EngineSupervisor supervisor(engine, quick_options(dir));

    // Nothing runs: no line, still stopped.
    EXPECT_FALSE(supervisor.stop(300ms));
    EXPECT_EQ(supervisor.state(), stopped);

    // The supervisor thread sits in one health probe far longer than the limit.
    ScopedEnv pause_at("TOLVAR_PAUSE_AT", "engine::supervisor::probe");
    ScopedEnv pause_ms("TOLVAR_PAUSE_MS", "1500");
    // start_with blocks until the start is decided, so it runs on another thread while the test
    // stops it.
    auto start = std::async(std::launch::async, [&] { return supervisor.start_with(config_for(engine), false); });
    auto until = Clock::now() + 5s;
    while (!fs::exists(pid_file) && Clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(pid_file));
    // Gives the supervisor's thread time to get from the spawn into its paused probe.
    std::this_thread::sleep_for(100ms);
    pid_t stuck_engine = std::stoi(testing::read_file(pid_file));

    auto before = Clock::now();
    // True reports that the 300 ms passed and the engine was ended by force.
    EXPECT_TRUE(supervisor.stop(300ms));
    // The probe pauses for 1500 ms, so a return before 1400 ms shows that the stop didn't wait for
    // it.
    EXPECT_LT(Clock::now() - before, 1400ms) << "stop waited for the stuck thread";
    EXPECT_TRUE(process_gone(stuck_engine));
    EXPECT_EQ(supervisor.state(), stopped);
    // The blocked caller is released with an error of its own, so a stop from one thread can't
    // leave another waiting forever.
    auto result = start.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "the engine did not start: stopped while starting");

    auto lines = app_log::read_lines(dir / "applog");
    ASSERT_TRUE(lines);
    EXPECT_EQ(std::count_if(lines->begin(), lines->end(),
                            [](const std::string& l) {
                                return l.ends_with("The engine did not stop in time and was ended.");
                            }),
              1);
    // Longer than the 1500 ms pause, so the thread wakes while the log and the test's objects
    // still exist.
    std::this_thread::sleep_for(1600ms);  // lets the detached thread see its end
    app_log::release();
}

// A model's projector that is no file is said as what sits at its name,
// whether it was so when the start looked or the engine met it later; an
// engine that fails with its files in place keeps its own reason.
TEST(EngineSupervisor, AProjectorSwappedForAFifoIsSaidAsWhatSitsThere) {
    ScopedEnv no_sandbox("APP_SANDBOX_CONTAINER_ID", std::nullopt);
    const std::string said =
        "the model's projector file p.gguf is a FIFO, not a file, so the model was not started. Bring the model in "
        "again from Models";
    // Each case says what sits at the projector's name before the start, what the script does to
    // it, and which error wins.
    struct Case {
        std::string name;
        std::string engine;     // the engine's script, run in the test's folder
        bool fifo_before_start;
        std::optional<std::string> message;  // nullopt: the engine's own failure
    };
    const std::vector<Case> cases{
        {"a FIFO when the start looks", "exec sleep 30", true, said},
        {"a FIFO when the engine opens it", "rm -f \"$(dirname \"$0\")/p.gguf\"; mkfifo \"$(dirname \"$0\")/p.gguf\"; exit 3",
         false, said},
        {"a file all along", "exit 3", false, std::nullopt},
    };
    for (const auto& k : cases) {
        TempDir dir;
        fs::path engine = testing::write_script(dir / "engine", k.engine);
        // Four bytes are enough, because the scripts don't read the model.
        testing::write_file(dir / "m.gguf", "GGUF");
        if (k.fifo_before_start) testing::plant_fifo(dir / "p.gguf");
        else testing::write_file(dir / "p.gguf", "GGUF");
        EngineSupervisor supervisor(engine, quick_options(dir));
        EngineConfig config = config_for(dir / "m.gguf");
        config.mmproj = dir / "p.gguf";
        auto started = supervisor.start_with(config, false);
        ASSERT_FALSE(started) << k.name;
        if (k.message) {
            // The kind of error differs as well as its text: an unusable file in the first two
            // cases, an engine that didn't start in the last.
            EXPECT_TRUE(started.error().is<EngineError::FileUnusable>()) << k.name << ": " << started.error().message();
            EXPECT_EQ(started.error().message(), *k.message) << k.name;
        } else {
            EXPECT_TRUE(started.error().is<EngineError::DidNotStart>()) << k.name << ": " << started.error().message();
        }
    }
}

TEST(EngineSupervisor, StopFlagAndNewerStartsEndAWaitingStart) {
    ScopedEnv no_sandbox("APP_SANDBOX_CONTAINER_ID", std::nullopt);
    TempDir dir;
    fs::path engine = testing::write_script(dir / "engine", "exec sleep 30");
    EngineSupervisor supervisor(engine, quick_options(dir));

    // Already raised before the first call. With settings that are invalid too, the result shows
    // which check comes first.
    std::atomic<bool> flag{true};
    EngineConfig invalid = config_for(engine);
    invalid.ctx_size = 0;
    auto cancelled = supervisor.start_with(invalid, false, &flag);
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(cancelled.error().is<EngineError::Cancelled>()) << "the flag is read before validation";
    auto invalid_start = supervisor.start_with(invalid, false);
    ASSERT_FALSE(invalid_start);
    EXPECT_EQ(invalid_start.error().message(), "invalid engine settings: ctx_size must be greater than 0");

    flag = false;
    // The start gets the flag's address and reads it while it waits, so the flag has to outlive
    // the call.
    auto waiting = std::async(std::launch::async, [&] { return supervisor.start_with(config_for(engine), false, &flag); });
    std::this_thread::sleep_for(300ms);
    flag = true;
    auto result = waiting.get();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<EngineError::Cancelled>());
    // A cancelled start ends as stopped, not as failed.
    EXPECT_EQ(supervisor.state(), stopped);

    auto first = std::async(std::launch::async, [&] { return supervisor.start_with(config_for(engine), false); });
    std::this_thread::sleep_for(300ms);
    // A newer start takes over from the one still waiting; the older caller gets the same error as
    // after a stop.
    auto second = std::async(std::launch::async, [&] { return supervisor.start_with(config_for(engine), false); });
    auto first_result = first.get();
    ASSERT_FALSE(first_result);
    EXPECT_EQ(first_result.error().message(), "the engine did not start: stopped while starting");
    // The second may still be ending the first: stop until it has given up too.
    while (second.wait_for(50ms) != std::future_status::ready) supervisor.stop();
    // The script sleeps and is never ready, so the second start can't succeed either.
    EXPECT_FALSE(second.get());
}

TEST(EngineSupervisor, SixStartsKeepFiveEngineLogs) {
    ScopedEnv no_sandbox("APP_SANDBOX_CONTAINER_ID", std::nullopt);
    TempDir dir;
    app_log::install(dir / "applog");
    auto options = quick_options(dir);
    fs::path counter = dir / "count";
    // The number is kept in a file, so it grows across runs, and each run writes its own number to
    // stderr. The exit code 1 makes every start fail, which finishes one log per start.
    fs::path engine =
        testing::write_script(dir / "engine", fmt::format("n=$(cat '{0}' 2>/dev/null || echo 0); n=$((n+1)); echo $n > '{0}'\n"
                                           "echo \"run $n\" >&2\nexit 1",
                                           counter.string()));
    EngineSupervisor supervisor(engine, options);
    for (int i = 0; i < 6; ++i) ASSERT_FALSE(supervisor.start_with(config_for(engine), false));

    const fs::path& logs = *options.log_dir;
    // The newest log has no number and each start moves the others up by one. Six runs into five
    // places drop run 1.
    std::vector<std::pair<std::string, std::string>> expected = {
        {"engine.log", "run 6"},   {"engine.1.log", "run 5"}, {"engine.2.log", "run 4"},
        {"engine.3.log", "run 3"}, {"engine.4.log", "run 2"},
    };
    for (const auto& [name, run] : expected) {
        std::string text = testing::read_file(logs / name);
        EXPECT_NE(text.find(run + "\n"), std::string::npos) << name << ": " << text;
        EXPECT_TRUE(text.starts_with("tolvar engine start: ")) << name;
    }
    EXPECT_FALSE(fs::exists(logs / "engine.5.log"));
    // Counts every entry in the folder, so a leftover under some other name would show as well.
    EXPECT_EQ(std::distance(fs::directory_iterator(logs), fs::directory_iterator()), 5);

    auto lines = app_log::read_lines(dir / "applog");
    ASSERT_TRUE(lines);
    // One line for each of the six starts, although none of them became ready.
    EXPECT_EQ(std::count_if(lines->begin(), lines->end(),
                            [](const std::string& l) { return l.ends_with("The engine started."); }),
              6);
    app_log::release();
}

TEST(EngineSupervisor, EngineStartedLineEvenWhenTheSpawnFails) {
    // In the sandbox the engine is started directly, so the missing program is the supervisor's
    // own spawn error and not an exit code passed on by a sitter.
    ScopedEnv sandbox("APP_SANDBOX_CONTAINER_ID", "test-container");
    TempDir dir;
    ScopedEnv home("HOME", dir.path().string());
    app_log::install(dir / "applog");
    fs::path model = testing::write_script(dir / "model", "");
    EngineSupervisor supervisor(dir / "no-such-engine", quick_options(dir));
    auto started = supervisor.start_with(config_for(model), false);
    ASSERT_FALSE(started);
    // The message gives the full path and the system's text for a missing file.
    EXPECT_EQ(started.error().message(), "the engine did not start: could not run " + (dir / "no-such-engine").string() +
                                             ": No such file or directory");
    auto lines = app_log::read_lines(dir / "applog");
    ASSERT_TRUE(lines);
    // The line is written although no process came to exist, so it marks an attempt and not a
    // success.
    EXPECT_EQ(std::count_if(lines->begin(), lines->end(),
                            [](const std::string& l) { return l.ends_with("The engine started."); }),
              1);
    app_log::release();
}

TEST(SupervisorShared, EqualStateIsDeliveredOnceAndAFailingListenerDoesNotStopDelivery) {
    supervisor::Shared shared;
    std::vector<std::string> heard;
    // Comes first in the list and throws a plain int, so delivery to the second listener depends
    // on catching more than std::exception.
    shared.listeners.push_back(std::make_shared<const EngineListener>([](const EngineState&) { throw 1; }));
    shared.listeners.push_back(std::make_shared<const EngineListener>(
        [&](const EngineState& s) { heard.push_back(s.is<EngineState::Starting>() ? "starting" : "other"); }));
    // The first argument says whether the generation in the second must be the current one, here
    // 0.
    EXPECT_TRUE(shared.set_state(true, 0, starting, std::nullopt));
    // An equal state is accepted, so the result is true, but no listener hears it.
    EXPECT_TRUE(shared.set_state(true, 0, starting, std::nullopt));
    // Generation 7 isn't current, so the change is turned away; the next call passes the same
    // number without the check and succeeds.
    EXPECT_FALSE(shared.set_state(true, 7, stopped, std::nullopt)) << "stale generation";
    EXPECT_TRUE(shared.set_state(false, 7, stopped, std::nullopt));
    EXPECT_EQ(heard, (std::vector<std::string>{"starting", "other"}));
    // Four calls, two numbers: neither the repeated state nor the stale one used up a number.
    // Equal counters mean that nothing issued is still waiting for delivery.
    EXPECT_EQ(shared.issued, 2u);
    EXPECT_EQ(shared.delivered, 2u);
}

TEST(SupervisorStderrTail, LastFiveLinesWithoutColour) {
    struct Case {
        std::string bytes;
        std::string tail;
    };
    // Seven lines keep the last five. The "[12 kept" case has no "m" after its digits, so it isn't
    // a complete colour code and stays as it is. A byte that is not valid UTF-8 becomes the
    // replacement character, EF BF BD.
    std::vector<Case> cases = {
        {"", ""},
        {"one\n", "one"},
        {"a\nb\nc\nd\ne\nf\ng\n", "c | d | e | f | g"},
        {"a\r\nb\r\n", "a | b"},
        {"\x1b[1;31merror\x1b[0m: bad\n", "error: bad"},
        {"\x1b[12 kept\n", "\x1b[12 kept"},
        {"no newline at end", "no newline at end"},
        {"bad \xff byte\n", "bad \xEF\xBF\xBD byte"},
    };
    for (const auto& c : cases) EXPECT_EQ(supervisor::stderr_tail(c.bytes), c.tail) << c.bytes;
}

TEST(SupervisorSocketPath, SkipsLongAndCommaFolders) {
    TempDir dir;
    // A Unix socket address on Linux holds 108 bytes for its path, so this one folder name of 110
    // is already too long.
    fs::path long_home = dir / std::string(110, 'h');
    fs::path comma_tmp = dir / "with,comma";
    fs::create_directories(comma_tmp);
    fs::path preferred = dir / "logs";
    {
        // Sandboxed with a home too long for any socket path: the temporary folder is next.
        ScopedEnv sandbox("APP_SANDBOX_CONTAINER_ID", "x");
        ScopedEnv home("HOME", long_home.string());
        ScopedEnv tmp("TMPDIR", dir.path().string());
        // The sandbox home is tried and passed over, and the function itself moves on to the next
        // folder.
        auto path = supervisor::socket_path(preferred);
        ASSERT_TRUE(path) << path.error();
        EXPECT_EQ(path->parent_path(), dir.path());
        EXPECT_FALSE(fs::exists(*path)) << "the probe socket is removed again";
    }
    {
        // A temporary folder with a comma is skipped: the preferred folder is used.
        ScopedEnv sandbox("APP_SANDBOX_CONTAINER_ID", std::nullopt);
        ScopedEnv tmp("TMPDIR", comma_tmp.string());
        auto path = supervisor::socket_path(preferred);
        ASSERT_TRUE(path) << path.error();
        EXPECT_EQ(path->parent_path(), preferred);
        // The test didn't create this folder; the call made it, open to its owner alone.
        EXPECT_EQ(mode_of(preferred), 0700u);
    }
    {
        ScopedEnv sandbox("APP_SANDBOX_CONTAINER_ID", std::nullopt);
        ScopedEnv tmp("TMPDIR", comma_tmp.string());
        // With the temporary folder skipped and no preferred folder given, no candidate is left,
        // and the caller gets an error text instead of a path.
        auto path = supervisor::socket_path(std::nullopt);
        ASSERT_FALSE(path);
        EXPECT_EQ(path.error(), "no usable local socket directory within path length limit");
    }
}

TEST(SupervisorWaitStatus, WordedLikeTheSystem) {
    // A wait status holds the exit code in its second byte, hence 3 << 8 = 768. A death by signal
    // is the bare signal number in the low bits.
    EXPECT_EQ(supervisor::describe_wait_status(3 << 8), "exit status: 3");
    EXPECT_EQ(supervisor::describe_wait_status(SIGKILL), "signal: 9 (SIGKILL)");
}

}  // namespace
}  // namespace tolvar::engine
