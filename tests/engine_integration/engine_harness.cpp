#include "engine_harness.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "engine/process_group.h"
#include "engine/random.h"

extern char** environ;

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path source_dir{TOLVAR_SOURCE_DIR};

std::optional<fs::path> find_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    std::string_view rest(path);
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

// The app hands the engine a cleared environment; so does the test.
std::vector<std::string> engine_environment() {
    std::vector<std::string> out;
    for (const char* name : {"PATH", "HOME", "TMPDIR", "LANG"}) {
        if (const char* value = std::getenv(name)) out.push_back(fmt::format("{}={}", name, value));
    }
    return out;
}

std::vector<char*> c_strings(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& text : texts) out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

// Runs `argv` in its own process group with stdout and stderr going to `log`.
std::expected<pid_t, std::string> spawn(std::vector<std::string> argv, std::vector<std::string> env,
                                        const fs::path& log) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawnattr_setpgroup(&attributes, 0);
    // The test runner may ignore or block signals; the child must not inherit that.
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    auto args = c_strings(argv);
    auto envp = c_strings(env);
    pid_t pid = -1;
    const int failed = ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0) return std::unexpected(fmt::format("cannot start {}: {}", argv[0], std::strerror(failed)));
    return pid;
}

int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

std::expected<TinyModels, std::string> make_models() {
    static TempDir folder;  // lives as long as the test program
    const auto node = find_on_path("node");
    if (!node) return std::unexpected("node is not on PATH");
    const auto maker = source_dir / "tools" / "tiny-model" / "make-tiny-model.mjs";
    const auto log = folder / "make-tiny-model.log";
    TinyModels models{folder / "chat.gguf", folder / "embed.gguf", folder / "rerank.gguf"};
    for (const auto& [kind, out] : {std::pair{"chat", models.chat}, {"embed", models.embed}, {"rerank", models.rerank}}) {
        auto pid = spawn({node->string(), maker.string(), "--kind", kind, "--out", out.string()}, engine_environment(), log);
        if (!pid) return std::unexpected(pid.error());
        const int status = wait_for(*pid);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            return std::unexpected(fmt::format("the model maker failed for {}: {}", kind, read_file(log)));
        }
    }
    return models;
}

// A port the system just handed out, as the app's supervisor picks one.
std::expected<std::uint16_t, std::string> free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    const int error = errno;
    ::close(fd);
    if (!ok) return std::unexpected(std::string(std::strerror(error)));
    return ntohs(address.sin_port);
}

std::string describe(const providers::ProviderResult<engine::EngineHealth>& health) {
    if (!health) return "unreachable";
    switch (health->state) {
        case engine::EngineHealth::State::ready: return "ready";
        case engine::EngineHealth::State::loading: return "loading";
        case engine::EngineHealth::State::other: return fmt::format("other {}", health->status);
    }
    return "?";
}

}  // namespace

std::optional<std::string> engine_missing_reason() {
    if (!find_on_path("node")) return "node is not on PATH; scripts/install-deps.sh installs it";
    if (!fs::exists(source_dir / "engine" / "node_modules" / "node-llama-cpp" / "package.json")) {
        return "engine/node_modules is not installed; scripts/install-deps.sh installs it";
    }
    return std::nullopt;
}

const std::expected<TinyModels, std::string>& tiny_models() {
    static const auto models = make_models();
    return models;
}

std::expected<std::unique_ptr<RunningEngine>, std::string> RunningEngine::start(engine::EngineConfig config,
                                                                                EngineTransport transport) {
    std::unique_ptr<RunningEngine> engine(new RunningEngine());
    auto key = engine::random_hex(16);
    if (!key) return std::unexpected("no random key: " + key.error().message());
    const auto key_file = engine->dir_ / "engine.key";
    write_file(key_file, *key);
    ::chmod(key_file.c_str(), 0600);

    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    if (transport == EngineTransport::unix_socket) {
        auto name = engine::random_hex(4);
        if (!name) return std::unexpected("no random socket name: " + name.error().message());
        host = (engine->dir_ / fmt::format("e{}.sock", *name)).string();
        engine->endpoint_ = engine::EngineEndpoint{*key, host, 0};
    } else {
        auto picked = free_port();
        if (!picked) return std::unexpected("no free port: " + picked.error());
        port = *picked;
        engine->endpoint_ = engine::EngineEndpoint{*key, std::nullopt, port};
    }

    std::vector<std::string> argv{(source_dir / "engine" / "tolvar-engine").string()};
    for (auto& arg : config.to_args(host, port, key_file)) argv.push_back(std::move(arg));
    auto pid = spawn(std::move(argv), engine_environment(), engine->dir_ / "engine.log");
    if (!pid) return std::unexpected(pid.error());
    engine->pid_ = *pid;
    return engine;
}

RunningEngine::~RunningEngine() {
    if (pid_ > 0) {
        engine::supervisor::kill_process_group(pid_);
        wait_for(pid_);
    }
}

std::expected<void, std::string> RunningEngine::wait_ready(std::chrono::seconds limit) {
    auto poller = client();
    poller.connect_timeout = 200ms;
    poller.request_limit = 2s;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return std::unexpected(fmt::format("the engine exited early (status {}):\n{}", status, log()));
        }
        const auto health = poller.health();
        const auto seen = describe(health);
        if (health_seen.empty() || health_seen.back() != seen) health_seen.push_back(seen);
        if (seen == "ready") return {};
        std::this_thread::sleep_for(10ms);
    }
    return std::unexpected(fmt::format("the engine was not ready within {} s:\n{}", limit.count(), log()));
}

engine::LlamaClient RunningEngine::client() const { return engine::LlamaClient(endpoint_); }

engine::LlamaClient RunningEngine::client_with_key(std::string key) const {
    auto endpoint = endpoint_;
    endpoint.api_key = std::move(key);
    return engine::LlamaClient(std::move(endpoint));
}

std::string RunningEngine::log() const { return read_file(dir_ / "engine.log"); }

}  // namespace tolvar::testing
