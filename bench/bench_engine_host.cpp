// The engine host's own cost, measured against the engine without it, in one
// run with the two sides alternating:
//   load: EngineHost::load to ready (plan, memory check, supervisor, sitter)
//         vs spawning the engine with the same arguments and polling /health
//         every 100 ms; goal: ratio ≤ 1.10.
//   tokens/s: a greedy reply through the host's local provider vs
//         LlamaClient::chat_stream on a directly spawned engine, on a bigger
//         tiny model; goal: ratio ≥ 0.98.
// Run from the source tree after scripts/install-deps.sh:
//   build/bench/bench_engine_host [ROUNDS]
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "goal.h"
#include "engine/host.h"
#include "engine/parent_death.h"
#include "engine/process_group.h"
#include "engine/random.h"
#include "inference/subprocess.h"
#include "models/registry.h"
#include "schema/open.h"
#include "settings/store.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace tolvar;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Where the model script and the engine binary are looked up: the environment variable if set,
// else the current folder, which is why the bench is started from the source tree.
fs::path source_dir() {
    const char* dir = std::getenv("TOLVAR_SOURCE_DIR");
    return dir ? fs::path(dir) : fs::current_path();
}

// Runs the generator script under node with the extra options after the fixed ones. False covers a
// node that could not be run, one that passed 120 s and one that exited nonzero alike.
bool make_model(const fs::path& out, std::vector<std::string> extra) {
    std::vector<std::string> args{(source_dir() / "tools" / "tiny-model" / "make-tiny-model.mjs").string(), "--kind",
                                  "chat", "--out", out.string()};
    for (auto& a : extra) args.push_back(std::move(a));
    auto made = inference::subprocess::output_with_timeout({"node", args, std::nullopt}, 120s);
    return made && made->status == 0;
}

// Through the registry, which moves the file it installs: a copy goes in.
bool install(const fs::path& data, const std::string& id, const fs::path& file) {
    const fs::path staged = data / ("staged-" + id + ".gguf");
    fs::copy_file(file, staged, fs::copy_options::overwrite_existing);
    models::GgufInfo gguf;
    gguf.architecture = "llama";
    // The same 1024 that main stores as ctx_size for both models.
    gguf.context_length = 1024;
    auto installed =
        models::ModelRegistry(data).install_file(id, id, models::ModelSource::imported, staged, std::string(64, '0'), gguf);
    if (!installed) fmt::print(stderr, "could not install {}: {}\n", id, installed.error().message());
    return installed.has_value();
}

// sin_port stays 0 from the initialiser, which lets the kernel pick a free port; getsockname then
// reads the pick back into address. The socket is closed before returning so that the engine can
// bind the port itself.
std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// The engine spawned by hand with the host's own arguments.
struct DirectEngine {
    // -1 means no process. The guard in kill matters because 0 and negative numbers address whole
    // groups, not one child.
    pid_t pid = -1;
    engine::EngineEndpoint endpoint;

    static DirectEngine spawn(const engine::EngineConfig& config, const fs::path& folder) {
        DirectEngine e;
        // A new key for each spawn. The engine gets it by file path and the client through
        // endpoint, so both must come from this one value.
        const auto key = engine::random_hex(16).value();
        const auto key_file = folder / "direct.key";
        std::ofstream(key_file) << key;
        ::chmod(key_file.c_str(), 0600);
        const auto port = free_port();
        e.endpoint = {key, std::nullopt, port};
        std::vector<std::string> argv{(source_dir() / "engine" / "tolvar-engine").string()};
        for (auto& a : config.to_args("127.0.0.1", port, key_file)) argv.push_back(std::move(a));
        // These are pointers into argv's strings, so argv must be complete first: a later
        // push_back could move the strings and leave the pointers dangling. env and envp below
        // follow the same order, and the closing null ends each list for posix_spawn.
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        std::vector<std::string> env;
        // The child sees these four variables and nothing else of this process's environment; one
        // that is unset is left out, not passed empty.
        for (const char* name : {"PATH", "HOME", "TMPDIR", "LANG"})
            if (const char* v = std::getenv(name)) env.push_back(fmt::format("{}={}", name, v));
        std::vector<char*> envp;
        for (auto& v : env) envp.push_back(v.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        // Opened with O_APPEND, so the messages of all rounds gather in one direct.log.
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (folder / "direct.log").c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // Group 0 makes the child the leader of a new group whose id is its own pid. kill relies
        // on this when it passes pid as the group, and without the flag set below the group would
        // have no effect.
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        ::posix_spawn(&e.pid, args[0], &actions, &attributes, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        return e;
    }
    // Polls until the engine reports ready. Any error counts as not yet, since connections are
    // refused while the engine starts. The deadline is checked between polls, so a last request
    // can run past it by up to its own limit.
    bool wait_ready(std::chrono::seconds limit) const {
        engine::LlamaClient poller(endpoint);
        poller.connect_timeout = 500ms;
        poller.request_limit = 5s;
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            auto health = poller.health();
            if (health && health->state == engine::EngineHealth::State::ready) return true;
            // The same 100 ms as the supervisor's poll_interval in main, so both sides notice
            // readiness with the same coarseness and the ratio isn't skewed by it.
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    // waitpid reaps the child, so the process is gone when this returns and the next round doesn't
    // share the machine with it. Resetting pid makes a second call do nothing.
    void kill() {
        if (pid <= 0) return;
        engine::supervisor::kill_process_group(pid);
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
    }
};

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// Sorts a copy and takes the upper middle for an even count: {1, 2, 3, 4} gives index 2, so 3. No
// values give 0.
double median(std::vector<double> v) {
    std::ranges::sort(v);
    return v.empty() ? 0 : v[v.size() / 2];
}

providers::ChatRequest reply_request(const std::string& model) {
    providers::ChatRequest request;
    request.model = model;
    request.messages.push_back(providers::ChatMessage::make(providers::Role::user, "Tell me about the river."));
    // Temperature 0 with top_k 1 takes the likeliest token each time, so both sides are asked for
    // the same reply, of at most 128 tokens.
    request.temperature = 0.0f;
    request.top_k = 1;
    request.max_tokens = 128;
    return request;
}

// Generated tokens per second of one streamed reply.
std::optional<double> tokens_per_second(const std::function<providers::ProviderResult<providers::StreamOutcome>(
                                            providers::StreamSink&)>& stream) {
    providers::CollectingSink sink;
    // The clock runs from the request to the end of the stream, so reading the prompt and waiting
    // for the first token count too, equally for both sides.
    const auto start = Clock::now();
    auto outcome = stream(sink);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!outcome) {
        fmt::print(stderr, "stream failed: {}\n", outcome.error().message());
        return std::nullopt;
    }
    // The count is the engine's own usage figure, not the number of pieces in the sink: 128 tokens
    // in 0.5 s is 256 per second. A reply without usage counts as 0.
    const double tokens = outcome->usage ? outcome->usage->completion : 0;
    return seconds > 0 ? std::optional(tokens / seconds) : std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // This program may be started again in the sitter's role, so this comes before argv[1] is read
    // as a round count and before any folder is made. A returned value is the exit code of that
    // role.
    if (auto sat = engine::parent_death::run_sitter_if_requested({argv, static_cast<std::size_t>(argc)})) return *sat;
    // No argument means 5 rounds. Text that is no number reads as 0 and is raised to 1, so the
    // medians have at least one value.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

    std::string pattern = (fs::temp_directory_path() / "tolvar-bench-host-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return 1;
    const fs::path folder = pattern;
    const fs::path data = folder / "data";
    fs::create_directories(data);
    // The load test uses the tiny model, where the host's own work is a larger share of the time;
    // the token test uses the one with more layers and width.
    if (!make_model(folder / "tiny.gguf", {}) || !make_model(folder / "bigger.gguf", {"--layers", "4", "--width", "128"})) {
        fmt::print(stderr, "could not make the tiny models (run from the source tree with node installed)\n");
        return 1;
    }
    if (!install(data, "tiny", folder / "tiny.gguf") || !install(data, "bigger", folder / "bigger.gguf")) return 1;
    auto conn = schema::open_with_key(data / "tolvar.sqlite3", std::nullopt);
    if (!conn) {
        fmt::print(stderr, "no store: {}\n", conn.error().message());
        return 1;
    }
    // One thread each, as the engine's own throughput bench runs: the figures
    // then measure the host's overhead, not the machine's other load.
    {
        settings::ModelSettings one_thread;
        one_thread.ctx_size = 1024;
        one_thread.n_gpu_layers = -1;
        one_thread.flash_attn = true;
        one_thread.threads = 1;
        for (const char* id : {"tiny", "bigger"}) {
            if (auto stored = settings::SettingsStore(*conn).set_model_settings(id, one_thread); !stored) {
                fmt::print(stderr, "settings not stored: {}\n", stored.error().message());
                return 1;
            }
        }
    }
    // The connection is moved into the ChatDb here, so the settings had to be stored before this
    // and conn must not be used afterwards.
    auto db = std::make_shared<db::ChatDb>(std::move(*conn));
    engine::SupervisorOptions options;
    options.log_dir = data / "logs";
    options.poll_interval = 100ms;
    auto supervisor = std::shared_ptr<engine::EngineSupervisor>(
        engine::EngineSupervisor::with_options(source_dir() / "engine" / "tolvar-engine", std::move(options)));
    auto host = engine::EngineHost::create(supervisor, data, db, std::nullopt);

    // Load to ready, alternating.
    std::vector<double> through_host, direct;
    for (int round = 0; round < rounds; ++round) {
        auto start = Clock::now();
        if (auto loaded = host->load("tiny"); !loaded) {
            fmt::print(stderr, "load failed: {}\n", loaded.error().message());
            return 1;
        }
        through_host.push_back(ms_since(start));
        // Unloaded outside the timed stretch and before the direct spawn, so the two engines don't
        // run together in this test.
        host->unload();

        // The plan is made before the clock restarts, so planning weighs on the host's side only:
        // that is part of the overhead being measured.
        auto plan = host->plan_start("tiny").value();
        // Set before spawn turns the config into arguments, so the direct engine is given a slot
        // folder for this model too.
        plan.config.slot_save_path = engine::slots::model_folder(data / "engine-slots", "tiny", plan.config.model);
        start = Clock::now();
        auto engine = DirectEngine::spawn(plan.config, folder);
        const bool ready = engine.wait_ready(60s);
        direct.push_back(ms_since(start));
        // Killed before ready is looked at, so the failing path leaves no engine behind either.
        engine.kill();
        if (!ready) {
            fmt::print(stderr, "the directly spawned engine did not become ready\n");
            return 1;
        }
    }
    // Above 1 the host is slower: medians of 330 ms and 300 ms give 1.10, just at the limit.
    const double load_ratio = median(through_host) / median(direct);
    fmt::print("load to ready, median of {}: host {:.1f} ms, direct spawn {:.1f} ms\n", rounds, median(through_host),
               median(direct));
    tolvar::bench::goal("load to ready, host ÷ direct spawn, medians", load_ratio, tolvar::bench::Aim::at_most, 1.10);

    // Tokens per second on the bigger model, both engines up, alternating.
    if (auto loaded = host->load("bigger"); !loaded) {
        fmt::print(stderr, "load failed: {}\n", loaded.error().message());
        return 1;
    }
    auto plan = host->plan_start("bigger").value();
    // The host's engine stays loaded beside this one. Both hold the bigger model, and the requests
    // below go to them in turn, never at once.
    auto engine = DirectEngine::spawn(plan.config, folder);
    if (!engine.wait_ready(60s)) {
        engine.kill();
        return 1;
    }
    auto provider = host->provider();
    engine::LlamaClient client(engine.endpoint);
    std::vector<double> host_tps, direct_tps;
    // One round more than asked, because round 0 is thrown away: 5 rounds mean six replies from
    // each engine and five counted.
    for (int round = 0; round < rounds + 1; ++round) {
        auto a = tokens_per_second([&](providers::StreamSink& sink) {
            return provider->stream(reply_request("bigger"), sink, providers::CancelPair{});
        });
        auto b = tokens_per_second([&](providers::StreamSink& sink) {
            return client.chat_stream(reply_request("bigger"), sink, providers::CancelPair{});
        });
        if (!a || !b) {
            // The direct engine is no child of the supervisor, so each early exit after its spawn
            // has to stop it by hand.
            engine.kill();
            return 1;
        }
        if (round == 0) continue;  // the first reply of each engine warms it
        host_tps.push_back(*a);
        direct_tps.push_back(*b);
    }
    // Both engines are stopped before the folder with their logs and models is removed.
    engine.kill();
    host->unload();
    // Here higher is better, so the host is on top again but the goal is a lower bound: 98 against
    // 100 tokens per second gives 0.98 and just meets it.
    const double tps_ratio = median(host_tps) / median(direct_tps);
    fmt::print("tokens/s, median of {}: host provider {:.1f}, direct client {:.1f}\n", rounds, median(host_tps),
               median(direct_tps));
    tolvar::bench::goal("tokens/s, host provider ÷ direct client, medians", tps_ratio, tolvar::bench::Aim::at_least, 0.98);
    std::error_code ec;
    // With an error code a failed removal doesn't throw, so leftover files can't turn a finished
    // measurement into a crash.
    fs::remove_all(folder, ec);
    return 0;
}
