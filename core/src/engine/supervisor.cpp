#include "engine/supervisor.h"

#include "utf8.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>

#include "app_log.h"
#include "engine/process_group.h"
#include "engine/random.h"
#include "engine/test_notes.h"
#include "failure_injection.h"
#include "inference/subprocess.h"
#include "regular_file.h"
#include "thread_name.h"

namespace fs = std::filesystem;

namespace tolvar::engine {

using Clock = std::chrono::steady_clock;
using supervisor::UniqueFd;

namespace {

constexpr std::size_t tail_cap = 4096;
constexpr std::size_t last_log_cap = 16384;

// The variables the engine may see; everything else of the app's
// environment stays behind.
constexpr const char* passed_variables[] = {
    "PATH",         "HOME",          "TMPDIR",        "TMP",
    "TEMP",         "USER",          "LOGNAME",       "SHELL",
    "LANG",         "LC_ALL",        "SystemRoot",    "windir",
    "SystemDrive",  "ComSpec",       "PATHEXT",       "USERPROFILE",
    "APPDATA",      "LOCALAPPDATA",  "ProgramData",   "ProgramFiles",
    "ProgramFiles(x86)", "CommonProgramFiles", "NUMBER_OF_PROCESSORS", "PROCESSOR_ARCHITECTURE",
    "OS",
};

bool sandboxed() { return std::getenv("APP_SANDBOX_CONTAINER_ID") != nullptr; }

std::string os_text(int code) { return std::error_code(code, std::system_category()).message(); }

// Invalid UTF-8 sequences become U+FFFD, one per maximal bad prefix.
std::string shown_path(const fs::path& path) { return utf8::lossy(path.string()); }

std::string remove_colour_codes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
            std::size_t j = i + 2;
            while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == ';')) ++j;
            if (j < text.size() && ((text[j] >= 'a' && text[j] <= 'z') || (text[j] >= 'A' && text[j] <= 'Z'))) {
                i = j;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// Deletes a socket file when the attempt that made it ends.
struct SocketFileGuard {
    std::optional<fs::path> path;
    SocketFileGuard() = default;
    SocketFileGuard(const SocketFileGuard&) = delete;
    ~SocketFileGuard() {
        if (path) ::unlink(path->c_str());
    }
};

// The per-start key lives in a file of a private folder for the life of one
// attempt: the engine reads it from there, so the key never shows in any
// process's command line.
struct KeyFile {
    fs::path folder;
    fs::path file;
    KeyFile() = default;
    KeyFile(const KeyFile&) = delete;
    KeyFile(KeyFile&& other) noexcept : folder(std::move(other.folder)), file(std::move(other.file)) {
        other.folder.clear();
        other.file.clear();
    }
    ~KeyFile() {
        if (!file.empty()) ::unlink(file.c_str());
        if (!folder.empty()) ::rmdir(folder.c_str());
    }
};

std::expected<KeyFile, std::string> write_key_file(const std::string& key, const std::optional<fs::path>& log_dir) {
    std::vector<fs::path> bases;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
        struct stat st{};
        if (::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0)
            bases.emplace_back(runtime);
    }
    if (log_dir) bases.push_back(*log_dir);
    std::error_code ec;
    if (fs::path temp = fs::temp_directory_path(ec); !ec) bases.push_back(temp);
    std::string last = "no folder for the key file";
    for (const auto& base : bases) {
        if (auto error = supervisor::make_private_dirs(base)) {
            last = error.message();
            continue;
        }
        // Named by this process's id, so that the next engine start can tell
        // the folder of an app killed mid-start (no destructor runs then) and remove it.
        std::string pattern = (base / fmt::format("tolvar-key-{}-XXXXXX", ::getpid())).string();
        if (::mkdtemp(pattern.data()) == nullptr) {  // mkdtemp makes the folder 0700
            last = os_text(errno);
            continue;
        }
        KeyFile result;
        result.folder = pattern;
        fs::path file = result.folder / "key";
        UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) {
            last = os_text(errno);
            continue;
        }
        result.file = file;
        ::fchmod(fd.get(), 0600);
        std::string_view rest = key;
        while (!rest.empty()) {
            ssize_t n = ::write(fd.get(), rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::unexpected(os_text(errno));
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        return result;
    }
    return std::unexpected(last);
}

std::expected<std::uint16_t, std::error_code> system_port() {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(std::error_code(errno, std::system_category()));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return std::unexpected(std::error_code(errno, std::system_category()));
    socklen_t length = sizeof address;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return std::unexpected(std::error_code(errno, std::system_category()));
    return ntohs(address.sin_port);
}

struct Address {
    std::string host;
    std::uint16_t port = 0;
    std::optional<fs::path> socket;
};

std::expected<Address, std::string> choose_address(const SupervisorOptions& options) {
    bool use_socket = options.always_socket || sandboxed();
    if (!use_socket) {
        auto port = options.pick_port ? options.pick_port() : system_port();
        if (port) return Address{"127.0.0.1", *port, std::nullopt};
        if (port.error() != std::errc::permission_denied && port.error() != std::errc::operation_not_permitted)
            return std::unexpected(fmt::format("no free local port: {}", port.error().message()));
    }
    auto path = supervisor::socket_path(options.log_dir);
    if (!path) return std::unexpected(fmt::format("no free local port: {}", path.error()));
    return Address{shown_path(*path), 0, *path};
}

struct Tail {
    std::mutex mutex;
    std::string bytes;
    std::atomic<bool> done{false};

    std::string text() {
        std::lock_guard lock(mutex);
        return supervisor::stderr_tail(bytes);
    }
    bool contains(std::string_view needle) {
        std::lock_guard lock(mutex);
        return bytes.find(needle) != std::string::npos;
    }
    // Whether the engine was at work with its projector when it ended: its
    // own lines say it was loading it or serving requests with pictures, or
    // (an engine without those lines) its last words are of a picture it
    // began and never finished.
    bool projector_at_work() {
        std::lock_guard lock(mutex);
        if (loading_projector || picture_requests > 0) return true;
        const auto began = bytes.rfind("encoding image slice");
        const auto done = bytes.rfind("vision: picture chunk evaluated");
        return began != std::string::npos && (done == std::string::npos || done < began);
    }
    // Appends a block of the engine's stderr and reads its finished lines.
    void take(std::string_view block) {
        std::lock_guard lock(mutex);
        bytes.append(block);
        if (bytes.size() > tail_cap) bytes.erase(0, bytes.size() - tail_cap);
        for (;;) {
            const auto end = block.find('\n');
            if (end == std::string_view::npos) break;
            line.append(block.substr(0, end));
            read_line(line);
            line.clear();
            block.remove_prefix(end + 1);
        }
        // A line longer than any the engine writes about its projector is none of them.
        if (line.size() + block.size() <= 4096) line.append(block);
        else line = "\x01";
    }

private:
    void read_line(std::string_view text) {
        constexpr std::string_view requests = "vision: requests with pictures: ";
        if (text.starts_with("main: loading the projector: ")) {
            loading_projector = true;
        } else if (text.starts_with("main: projector loaded: ") ||
                   text.starts_with("error: the projector was not loaded")) {
            loading_projector = false;
        } else if (text.starts_with(requests)) {
            std::uint64_t n = 0;
            const auto digits = text.substr(requests.size());
            const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
            if (ec == std::errc() && end == digits.data() + digits.size()) picture_requests = n;
        }
    }
    std::string line;  // the unfinished last line
    bool loading_projector = false;
    std::uint64_t picture_requests = 0;
};

void read_stderr(UniqueFd pipe, UniqueFd log, std::shared_ptr<Tail> tail) {
    thread_name::set_current("tolvar-engine-stderr");
    char block[1024];
    for (;;) {
        ssize_t n = ::read(pipe.get(), block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (log) {
            std::string_view rest(block, static_cast<std::size_t>(n));
            while (!rest.empty()) {
                ssize_t w = ::write(log.get(), rest.data(), rest.size());
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) break;  // the rest of this block is lost, reading goes on
                rest.remove_prefix(static_cast<std::size_t>(w));
            }
        }
        tail->take(std::string_view(block, static_cast<std::size_t>(n)));
    }
    pipe.reset();
    log.reset();
    tail->done = true;
}

// One spawned child. The exit is noticed without reaping (WNOWAIT), so the
// pid, and with it the process group id, stays reserved until the group has
// been killed: a group kill can never reach a stranger that reused the id.
struct ChildGuard {
    pid_t pid = -1;
    std::optional<int> status;  // wait status once exited
    std::shared_ptr<Tail> tail = std::make_shared<Tail>();
    std::thread reader;

    ChildGuard() = default;
    ChildGuard(const ChildGuard&) = delete;
    ~ChildGuard() {
        if (pid > 0) {
            supervisor::kill_process_group(pid);
            if (!status) ::kill(pid, SIGKILL);
            int ignored = 0;
            while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
            }
        }
        release_reader();
    }
    void release_reader() {
        if (!reader.joinable()) return;
        if (tail->done) reader.join();
        else reader.detach();
    }
};

std::optional<std::string> check_child(ChildGuard& child) {
    if (!child.status) {
        siginfo_t info{};
        int rc = 0;
        do {
            rc = ::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT);
        } while (rc < 0 && errno == EINTR);
        if (rc < 0) return fmt::format("could not check the engine process: {}", os_text(errno));
        if (info.si_pid == 0) return std::nullopt;
        child.status = info.si_code == CLD_EXITED ? (info.si_status & 0xff) << 8
                                                  : (info.si_status & 0x7f) | (info.si_code == CLD_DUMPED ? 0x80 : 0);
        // Whatever the child left running in its group goes too, so that the
        // pipe reaches its end and the tail is complete.
        supervisor::kill_process_group(child.pid);
        auto until = Clock::now() + std::chrono::seconds(2);
        while (!child.tail->done && Clock::now() < until) std::this_thread::sleep_for(Millis(2));
        child.release_reader();
    }
    return fmt::format("the engine process exited ({})", supervisor::describe_wait_status(*child.status));
}

std::optional<std::uint32_t> first_child_of(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/task/{}/children", pid, pid));
    unsigned long child = 0;
    if (in >> child) return static_cast<std::uint32_t>(child);
    return std::nullopt;
}

std::vector<std::string> child_environment() {
    std::vector<std::string> env;
    for (const char* name : passed_variables)
        if (const char* value = std::getenv(name)) env.push_back(fmt::format("{}={}", name, value));
#if TOLVAR_TEST_HOOKS
    // The engine's scripted replies, which only a test build's engine has.
    if (const char* value = std::getenv("TOLVAR_ENGINE_SCRIPT")) env.push_back(fmt::format("TOLVAR_ENGINE_SCRIPT={}", value));
#endif
    return env;
}

struct Spawned {
    pid_t pid = -1;
    UniqueFd stderr_read;
};

// stdin and stdout to the null device, stderr to a pipe, nothing else open, a new process group.
std::expected<Spawned, int> spawn_child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), 2);
    // None of the app's files (its lock, its store, its log) reach the
    // engine, whoever opened them without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGTERM}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    // The exact path, never a PATH search: this is the program whose version was checked.
    int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::unexpected(rc);
    return Spawned{pid, std::move(read_end)};
}

// One bounded /health probe with the supervisor's own client limits: ready
// only on a 200 answer, whose body says what the engine loaded; an error or
// any other answer means not yet.
std::optional<EngineHealth> ready_now(const EngineEndpoint& endpoint, const SupervisorOptions& options) {
    LlamaClient client(endpoint);
    client.connect_timeout = options.client_connect;
    client.read_step = options.client_read_step;
    client.first_data_limit = options.client_first_data;
    client.between_data_limit = options.client_between_data;
    client.request_limit = options.client_request;
    auto health = client.health();
    if (!health || health->state != EngineHealth::State::ready) return std::nullopt;
    return *health;
}

bool same_endpoint(const std::optional<EngineEndpoint>& a, const std::optional<EngineEndpoint>& b) {
    if (!a || !b) return a.has_value() == b.has_value();
    return a->api_key == b->api_key && a->socket_path == b->socket_path && a->port == b->port;
}

struct AttemptContext {
    std::shared_ptr<supervisor::Shared> shared;
    fs::path program;
    SupervisorOptions options;
    std::shared_ptr<supervisor::LogSlot> log_slot;
    EngineConfig config;
    bool memory_tight = false;
    std::uint64_t generation = 0;
    // Why a restart leaves the projector out: it ended the engine before.
    std::optional<std::string> projector_dropped;

    bool current() const { return shared->current_generation() == generation; }
};

// Clears the current child pid when an attempt's spawn ends (before the
// guard kills and reaps it).
struct ChildPidClear {
    supervisor::Shared& shared;
    ~ChildPidClear() {
        std::lock_guard lock(shared.mutex);
        shared.child_pid.reset();
    }
};

// A second and third spawn within one attempt when the engine lost its
// port to another program between our pick and its bind.
constexpr int bind_retries = 2;

bool lost_port(Tail& tail) { return tail.contains("EADDRINUSE") || tail.contains("address already in use"); }

// One attempt: nothing when it ended quietly (a newer generation), else the
// error text that ended it.
std::optional<std::string> run_attempt(AttemptContext& ctx, std::uint32_t& restarts, bool& restarting) {
    const auto& options = ctx.options;
    auto key = random_hex(16);
    if (!key) return fmt::format("could not make the engine key: {}", key.error().message());
    auto key_file = write_key_file(*key, options.log_dir);
    if (!key_file) return fmt::format("could not store the engine key: {}", key_file.error());

    UniqueFd log;
    if (options.log_dir) {
        std::string line = fmt::format("tolvar engine start: {} binary={}", ctx.config.summary(),
                                       shown_path(ctx.program.filename()));
        auto started = EngineLog::start(*options.log_dir, line);
        std::lock_guard lock(ctx.log_slot->mutex);
        if (started) {
            log = std::move(*started);
            app_log::write(app_log::Category::Engine, "The engine started.");
            ctx.log_slot->path = *options.log_dir / "engine.log";
        } else {
            ctx.log_slot->path.reset();
        }
    }

    const bool sat = !sandboxed() || options.always_sit;
    std::optional<fs::path> sitter = options.sitter_program;
    if (sat && !sitter) {
        std::error_code ec;
        if (auto self = fs::read_symlink("/proc/self/exe", ec); !ec) sitter = self;
    }
    const bool through_sitter = sat && sitter.has_value();
    const auto env = child_environment();

    for (int spawn_try = 0;; ++spawn_try) {
        auto address = choose_address(options);
        if (!address) return address.error();
        SocketFileGuard socket_file;
        socket_file.path = address->socket;
        EngineEndpoint endpoint{*key, address->socket ? std::optional(address->host) : std::nullopt, address->port};

        std::vector<std::string> argv;
        if (through_sitter) {
            argv.push_back(sitter->string());
            argv.emplace_back("--sit");
        }
        argv.push_back(ctx.program.string());
        for (auto& a : ctx.config.to_args(address->host, address->port, key_file->file)) argv.push_back(std::move(a));

        auto spawned = spawn_child(argv, env);
        if (!spawned) return fmt::format("could not run {}: {}", shown_path(ctx.program), os_text(spawned.error()));

        ChildGuard child;
        child.pid = spawned->pid;
        {
            std::lock_guard lock(ctx.shared->mutex);
            ctx.shared->child_pid = child.pid;
        }
        ChildPidClear clear_pid{*ctx.shared};
        UniqueFd log_copy;
        if (log) log_copy.reset(::fcntl(log.get(), F_DUPFD_CLOEXEC, 0));
        try {
            if (failure_injection::fail_at("engine::supervisor::stderr_thread"))
                throw std::system_error(EAGAIN, std::system_category());
            child.reader = std::thread(read_stderr, std::move(spawned->stderr_read), std::move(log_copy), child.tail);
        } catch (const std::system_error& e) {
            // The guard's end kills and reaps the child that has no reader.
            return fmt::format("could not run {}: {}", shown_path(ctx.program), e.code().message());
        }

        // Readiness.
        const auto t0 = Clock::now();
        bool ready = false;
        EngineHealth health;
        while (!ready) {
            if (!ctx.current()) return std::nullopt;
            if (auto exited = check_child(child)) {
                if (!address->socket && spawn_try < bind_retries && lost_port(*child.tail)) break;
                // A projector that ends the engine as it loads would end every
                // start: once more without it, which says why.
                if (ctx.config.mmproj && child.tail->projector_at_work()) {
                    ctx.projector_dropped = fmt::format("it ended the engine as it was loaded ({})", *exited);
                    ctx.config.mmproj.reset();
                    ctx.config.mmproj_tried = false;
                    break;
                }
                return fmt::format("{}: {}", *exited, child.tail->text());
            }
            failure_injection::pause_at("engine::supervisor::probe");
            if (auto answer = ready_now(endpoint, options)) {
                health = std::move(*answer);
                ready = true;
                break;
            }
            if (Clock::now() - t0 > options.load_limit)
                return fmt::format("the model did not finish loading within {} s: {}",
                                   std::chrono::duration_cast<std::chrono::seconds>(options.load_limit).count(),
                                   child.tail->text());
            std::this_thread::sleep_for(options.poll_interval);
        }
        if (!ready) continue;  // the port was taken: a new one, same attempt

        supervisor::ReadyPids pids{static_cast<std::uint32_t>(child.pid),
                                   through_sitter ? first_child_of(child.pid)
                                                  : std::optional(static_cast<std::uint32_t>(child.pid))};
        EngineState::Ready state{utf8::lossy(ctx.config.model.stem().string()), ctx.config.ctx_size, ctx.memory_tight};
        state.vision = ctx.config.mmproj && health.projector_loaded.value_or(false);
        if (state.vision) {
            state.picture_tokens = health.picture_tokens;
            state.pictures_in_memory = health.pictures_in_memory;
        }
        if (ctx.projector_dropped) {
            state.projector_refused = ctx.projector_dropped;
        } else if (ctx.config.mmproj && !state.vision) {
            state.projector_refused = health.projector_reason.empty() ? "the engine did not load it"
                                                                      : health.projector_reason;
        }
        if (!ctx.shared->set_state(true, ctx.generation, EngineState{state}, endpoint, pids)) return std::nullopt;
#if TOLVAR_TEST_HOOKS
        test_notes::note_endpoint(endpoint);
#endif
        const auto t1 = Clock::now();
        restarting = true;
        for (;;) {
            std::this_thread::sleep_for(options.poll_interval);
            if (!ctx.current()) return std::nullopt;
            if (auto exited = check_child(child)) {
                if (Clock::now() - t1 >= options.stable_after) restarts = 0;
                // The picture would be sent again and end the engine again:
                // the restart reads no pictures.
                if (ctx.config.mmproj && child.tail->projector_at_work()) {
                    ctx.projector_dropped = fmt::format("it ended the engine while reading a picture ({})", *exited);
                    ctx.config.mmproj.reset();
                    ctx.config.mmproj_tried = false;
                }
                return fmt::format("{}: {}", *exited, child.tail->text());
            }
        }
    }
}

Millis backoff_for(const SupervisorOptions& options, std::uint32_t restart) {
    auto shift = std::min<std::uint32_t>(restart - 1, 20);
    auto base = static_cast<std::uint64_t>(std::max<Millis::rep>(options.backoff_start.count(), 0));
    std::uint64_t wait = base > (~0ULL >> shift) ? ~0ULL : base << shift;
    auto cap = static_cast<std::uint64_t>(std::max<Millis::rep>(options.backoff_max.count(), 0));
    return Millis(static_cast<Millis::rep>(std::min(wait, cap)));
}

void supervise(AttemptContext ctx, std::shared_ptr<std::atomic<bool>> finished) {
    thread_name::set_current("tolvar-engine-supervisor");
    const auto& options = ctx.options;
    try {
        std::uint32_t restarts = 0;
        bool restarting = false;
        for (;;) {
            auto ended = run_attempt(ctx, restarts, restarting);
            if (!ended) break;
            if (!restarting) {
                ctx.shared->set_state(true, ctx.generation, EngineState{EngineState::Failed{*ended}}, std::nullopt);
                break;
            }
            ++restarts;
            if (restarts > options.max_restarts) {
                ctx.shared->set_state(
                    true, ctx.generation,
                    EngineState{EngineState::Failed{
                        fmt::format("{} (gave up after {} restarts)", *ended, options.max_restarts)}},
                    std::nullopt);
                break;
            }
            if (!ctx.shared->set_state(true, ctx.generation, EngineState{EngineState::Starting{}}, std::nullopt)) break;
            auto until = Clock::now() + backoff_for(options, restarts);
            bool current = true;
            for (auto now = Clock::now(); now < until; now = Clock::now()) {
                if (!(current = ctx.current())) break;
                std::this_thread::sleep_for(std::min<Clock::duration>(options.poll_interval, until - now));
            }
            if (!current || !ctx.current()) break;
        }
    } catch (const std::exception& e) {
        ctx.shared->set_state(true, ctx.generation,
                              EngineState{EngineState::Failed{fmt::format("the engine supervisor failed: {}", e.what())}},
                              std::nullopt);
    }
    finished->store(true);
}

}  // namespace

// ---- small pieces -------------------------------------------------------

namespace supervisor {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

std::string stderr_tail(std::string_view bytes) {
    std::string text = utf8::lossy(bytes);
    std::vector<std::string_view> lines;
    std::string_view rest = text;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    std::size_t first = lines.size() > 5 ? lines.size() - 5 : 0;
    std::string joined;
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (i > first) joined += " | ";
        joined += lines[i];
    }
    return remove_colour_codes(joined);
}

std::string describe_wait_status(int status) {
    if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        const char* abbrev = ::sigabbrev_np(sig);
        std::string text = abbrev ? fmt::format("signal: {} (SIG{})", sig, abbrev) : fmt::format("signal: {}", sig);
        if (WCOREDUMP(status)) text += " (core dumped)";
        return text;
    }
    return fmt::format("unknown wait status: {}", status);
}

std::error_code make_private_dirs(const fs::path& path) {
    fs::path partial;
    for (const auto& part : path) {
        partial /= part;
        if (partial == partial.root_path()) continue;
        if (::mkdir(partial.c_str(), 0700) == 0) continue;
        if (errno != EEXIST) return {errno, std::system_category()};
    }
    std::error_code ec;
    if (!fs::is_directory(path, ec)) return ec ? ec : std::make_error_code(std::errc::not_a_directory);
    return {};
}

std::expected<fs::path, std::string> socket_path(const std::optional<fs::path>& preferred) {
    std::vector<fs::path> folders;
    if (const char* home = std::getenv("HOME");
        home != nullptr && (sandboxed() || std::string_view(home).find("/Library/Containers/") != std::string_view::npos)) {
        folders.push_back(fs::path(home) / "tmp");
        folders.emplace_back(home);
    }
    std::error_code ec;
    if (fs::path temp = fs::temp_directory_path(ec); !ec) folders.push_back(temp);
    if (preferred) {
        folders.push_back(*preferred);
        if (preferred->has_parent_path()) folders.push_back(preferred->parent_path());
    }
    std::optional<std::string> bind_error;
    for (const auto& folder : folders) {
        if (make_private_dirs(folder)) continue;
        auto hex = random_hex(4);
        if (!hex) {
            bind_error = hex.error().message();
            continue;
        }
        // By this process's id, as the key's folder is, for the same sweep.
        fs::path candidate = folder / fmt::format("e{}-{}.sock", ::getpid(), *hex);
        const std::string text = candidate.string();
        if (!utf8::is_valid(text) || text.size() > 100 || text.find(',') != std::string::npos) continue;
        ::unlink(text.c_str());
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd) {
            bind_error = os_text(errno);
            continue;
        }
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, text.data(), text.size());
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            bind_error = os_text(errno);
            continue;
        }
        fd.reset();
        ::unlink(text.c_str());
        return candidate;
    }
    return std::unexpected(bind_error.value_or("no usable local socket directory within path length limit"));
}

bool Shared::set_state(bool check, std::uint64_t expected_generation, EngineState next,
                       std::optional<EngineEndpoint> next_endpoint, std::optional<ReadyPids> pids) {
    std::vector<std::shared_ptr<const EngineListener>> to_call;
    std::uint64_t sequence = 0;
    EngineState delivered_state;
    {
        std::unique_lock lock(mutex);
        if (check && generation != expected_generation) return false;
        if (state == next && same_endpoint(endpoint, next_endpoint)) return true;
        state = std::move(next);
        endpoint = std::move(next_endpoint);
        if (state.is<EngineState::Ready>()) ready_pids = pids;
        else ready_pids.reset();
        sequence = ++issued;
        delivered_state = state;
        to_call = listeners;
        changed.notify_all();
        // Listeners hear the changes in issue order, also when two threads
        // change the state at nearly the same time.
        changed.wait(lock, [&] { return delivered + 1 == sequence; });
    }
    for (const auto& listener : to_call) {
        try {
            (*listener)(delivered_state);
        } catch (...) {
            // A failing listener must not keep the others, or the waiters, from the state.
        }
    }
    mark_delivered(sequence);
    return true;
}

void Shared::mark_delivered(std::uint64_t sequence) {
    {
        std::lock_guard lock(mutex);
        delivered_ahead.insert(sequence);
        while (delivered_ahead.erase(delivered + 1) == 1) ++delivered;
    }
    changed.notify_all();
}

std::uint64_t Shared::current_generation() {
    std::lock_guard lock(mutex);
    return generation;
}

}  // namespace supervisor

std::string EngineError::message() const {
    return std::visit(
        [](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, InvalidSettings>) return fmt::format("invalid engine settings: {}", e.reason);
            else if constexpr (std::is_same_v<T, Memory>) return e.refusal.display();
            else if constexpr (std::is_same_v<T, DidNotStart>) return fmt::format("the engine did not start: {}", e.reason);
            else if constexpr (std::is_same_v<T, FileUnusable>)
                return fmt::format("the model's {} file {} is {}, so the model was not started. Bring the model in "
                                   "again from Models",
                                   e.file.role, e.file.file, e.file.found == "no file" ? "missing" : e.file.found);
            else if constexpr (std::is_same_v<T, ReplyBusy>)
                return "a reply is still being written. Stop it before switching models.";
            else return "cancelled";
        },
        value);
}

std::expected<UniqueFd, std::error_code> EngineLog::start(const fs::path& log_dir, std::string_view start_line) {
    const fs::path current = log_dir / "engine.log";
    auto numbered = [&](int n) { return log_dir / fmt::format("engine.{}.log", n); };
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(current, ec))) {
        fs::remove(numbered(4), ec);
        for (int n = 3; n >= 1; --n)
            if (fs::exists(fs::symlink_status(numbered(n), ec))) fs::rename(numbered(n), numbered(n + 1), ec);
        fs::rename(current, numbered(1), ec);
    }
    if (auto error = supervisor::make_private_dirs(log_dir)) return std::unexpected(error);
    // Owner-only: the engine's stderr can carry prompt text.
    UniqueFd fd(::open(current.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return std::unexpected(std::error_code(errno, std::system_category()));
    ::fchmod(fd.get(), 0600);
    std::string line = std::string(start_line) + "\n";
    std::string_view rest = line;
    while (!rest.empty()) {
        ssize_t n = ::write(fd.get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected(std::error_code(errno ? errno : EIO, std::system_category()));
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return fd;
}

// ---- the supervisor -------------------------------------------------------

EngineSupervisor::EngineSupervisor(fs::path program, SupervisorOptions options)
    : program_(std::move(program)),
      options_(std::move(options)),
      shared_(std::make_shared<supervisor::Shared>()),
      log_slot_(std::make_shared<supervisor::LogSlot>()) {}

std::unique_ptr<EngineSupervisor> EngineSupervisor::with_options(fs::path program, SupervisorOptions options) {
    return std::make_unique<EngineSupervisor>(std::move(program), std::move(options));
}

EngineSupervisor::~EngineSupervisor() { stop(); }

void EngineSupervisor::add_listener(EngineListener listener) {
    std::lock_guard lock(shared_->mutex);
    shared_->listeners.push_back(std::make_shared<const EngineListener>(std::move(listener)));
}

std::expected<void, EngineError> EngineSupervisor::start_with(EngineConfig config, bool memory_tight,
                                                              const std::atomic<bool>* stop_flag) {
    auto cancelled = [&] { return stop_flag != nullptr && stop_flag->load(); };
    if (cancelled()) return std::unexpected(EngineError{EngineError::Cancelled{}});
    // A model's file swapped for a FIFO or taken away is the person's to
    // mend, not a setting: it is said as what sits at the name.
    if (auto problem = config.validate()) {
        if (auto bad = config.unusable_file()) return std::unexpected(EngineError{EngineError::FileUnusable{*bad}});
        return std::unexpected(EngineError{EngineError::InvalidSettings{*problem}});
    }
    stop();
    if (cancelled()) return std::unexpected(EngineError{EngineError::Cancelled{}});

    std::uint64_t generation = 0;
    {
        std::lock_guard lock(shared_->mutex);
        generation = ++shared_->generation;
    }
    shared_->set_state(true, generation, EngineState{EngineState::Starting{}}, std::nullopt);

    auto finished = std::make_shared<std::atomic<bool>>(false);
    // Looked at again when the engine fails: what it refuses to open may have
    // been swapped since the look above.
    const EngineConfig files = config;
    AttemptContext ctx{shared_, program_, options_, log_slot_, std::move(config), memory_tight, generation};
    try {
        std::thread thread(supervise, std::move(ctx), finished);
        std::lock_guard lock(thread_mutex_);
        if (thread_ && thread_->thread.joinable()) thread_->thread.detach();
        thread_ = Running{std::move(thread), finished};
    } catch (const std::system_error& e) {
        std::string reason = fmt::format("could not start the supervisor thread: {}", e.code().message());
        shared_->set_state(true, generation, EngineState{EngineState::Failed{reason}}, std::nullopt);
        return std::unexpected(EngineError{EngineError::DidNotStart{reason}});
    }

    std::unique_lock lock(shared_->mutex);
    for (;;) {
        if (shared_->generation != generation)
            return std::unexpected(EngineError{EngineError::DidNotStart{"stopped while starting"}});
        if (shared_->all_delivered_locked()) {
            if (shared_->state.is<EngineState::Ready>()) return {};
            if (shared_->state.is<EngineState::Failed>()) {
                if (auto bad = files.unusable_file()) return std::unexpected(EngineError{EngineError::FileUnusable{*bad}});
                return std::unexpected(EngineError{EngineError::DidNotStart{shared_->state.as<EngineState::Failed>().reason}});
            }
        }
        if (stop_flag == nullptr) {
            shared_->changed.wait(lock);
            continue;
        }
        shared_->changed.wait_for(lock, Millis(50));
        if (stop_flag->load()) {
            lock.unlock();
            stop(Millis(2000));
            return std::unexpected(EngineError{EngineError::Cancelled{}});
        }
    }
}

bool EngineSupervisor::stop(std::optional<Millis> limit) {
    bool was_ready = false;
    {
        std::lock_guard lock(shared_->mutex);
        ++shared_->generation;
        was_ready = shared_->state.is<EngineState::Ready>();
    }
    shared_->changed.notify_all();

    std::optional<Running> running;
    {
        std::lock_guard lock(thread_mutex_);
        running.swap(thread_);
    }
    bool ended = false;
    if (running && running->thread.joinable()) {
        if (!limit) {
            running->thread.join();
        } else {
            auto until = Clock::now() + *limit;
            while (!running->finished->load() && Clock::now() < until) std::this_thread::sleep_for(Millis(10));
            if (running->finished->load()) {
                running->thread.join();
            } else {
                std::optional<pid_t> child;
                {
                    std::lock_guard lock(shared_->mutex);
                    child = shared_->child_pid;
                }
                if (child) supervisor::kill_process_group(*child);
                app_log::write(app_log::Category::Engine, "The engine did not stop in time and was ended.");
                running->thread.detach();
                ended = true;
            }
        }
    }
    shared_->set_state(false, 0, EngineState{EngineState::Stopped{}}, std::nullopt);
    if (was_ready) app_log::write(app_log::Category::Engine, "The engine stopped.");
    return ended;
}

void EngineSupervisor::wake_waiters() { shared_->changed.notify_all(); }

std::optional<std::uint32_t> EngineSupervisor::pid() const {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->state.is<EngineState::Ready>() || !shared_->ready_pids) return std::nullopt;
    return shared_->ready_pids->child;
}

std::optional<std::uint32_t> EngineSupervisor::engine_pid() const {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->state.is<EngineState::Ready>() || !shared_->ready_pids) return std::nullopt;
    return shared_->ready_pids->engine;
}

EngineState EngineSupervisor::state() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->state;
}

namespace {

// Whether the process has ended: gone, a zombie not yet reaped, or on its
// way out (PF_EXITING), which it is before its descriptors close, so a
// request it dropped as it ended is never taken as one to a live engine.
bool process_ended(std::uint32_t pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string stat;
    if (!std::getline(in, stat)) return true;
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= stat.size()) return true;
    std::istringstream rest(stat.substr(name_end + 2));
    char state = 0;
    long long ppid = 0, pgrp = 0, session = 0, tty = 0, tpgid = 0;
    unsigned long long flags = 0;
    rest >> state >> ppid >> pgrp >> session >> tty >> tpgid >> flags;
    constexpr unsigned long long exiting = 0x4;
    return state == 'Z' || state == 'X' || (rest && (flags & exiting) != 0);
}

}  // namespace

EngineState EngineSupervisor::settled(const std::atomic<bool>* stop_flag) const {
    const auto until = Clock::now() + options_.load_limit + options_.backoff_max;
    for (;;) {
        EngineState state;
        std::optional<std::uint32_t> engine;
        {
            std::lock_guard lock(shared_->mutex);
            state = shared_->state;
            if (shared_->ready_pids) engine = shared_->ready_pids->engine;
        }
        bool running = false;
        {
            std::lock_guard lock(thread_mutex_);
            running = thread_ && !thread_->finished->load();
        }
        const bool waiting = running && ((state.is<EngineState::Ready>() && engine && process_ended(*engine)) ||
                                         state.is<EngineState::Starting>());
        if (!waiting || Clock::now() >= until || (stop_flag && stop_flag->load())) return state;
        std::this_thread::sleep_for(std::min<Clock::duration>(options_.poll_interval, until - Clock::now()));
    }
}

std::optional<EngineEndpoint> EngineSupervisor::endpoint() const {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->state.is<EngineState::Ready>()) return std::nullopt;
    return shared_->endpoint;
}

std::optional<std::string> EngineSupervisor::last_log() const {
    std::optional<fs::path> path;
    {
        std::lock_guard lock(log_slot_->mutex);
        path = log_slot_->path;
    }
    if (!path) return std::nullopt;
    // Only the log's tail is read, from a regular file: a FIFO at its name is not waited on.
    auto file = open_regular_file(*path);
    if (!file) return std::nullopt;
    const std::uint64_t size = file->size();
    RegularFileStream in(std::move(*file));
    // One byte more than the cap, so that a cut first line is known and dropped below.
    if (size > last_log_cap) in.seekg(static_cast<std::streamoff>(size - last_log_cap - 1));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    if (bytes.size() > last_log_cap) {
        bytes.erase(0, bytes.size() - last_log_cap);
        auto first = bytes.find('\n');
        if (first != std::string::npos && first + 1 < bytes.size()) bytes.erase(0, first + 1);
    }
    return utf8::lossy(bytes);
}

}  // namespace tolvar::engine
