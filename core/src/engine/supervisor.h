// The engine supervisor: owns one engine child process at a time. It starts
// the child with a validated configuration, a private listening address and
// a fresh key, waits until /health answers ready, watches it, restarts a
// ready engine that died (with back-off, a bounded number of times), stops it
// on request, publishes its state to listeners and keeps its standard error
// in a rotating engine.log.
//
// One rule: the generation counter decides who may act. Every state change
// of a supervisor thread carries the generation it was started with, so a
// replaced thread can never overwrite its successor's state, and listeners
// see the changes in the order they were issued.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "engine/config.h"
#include "engine/client.h"
#include "engine/memory_guard.h"

namespace tolvar::engine {

using Millis = std::chrono::milliseconds;

struct SupervisorOptions {
    std::optional<std::filesystem::path> log_dir;  // absent: no engine.log
    Millis load_limit{180'000};
    Millis poll_interval{100};
    Millis backoff_start{1'000};
    Millis backoff_max{8'000};
    Millis stable_after{60'000};
    Millis client_connect{500};
    Millis client_read_step{100};
    Millis client_first_data{600'000};
    Millis client_between_data{60'000};
    Millis client_request{5'000};
    // How long a companion engine's one request (an embedding, a rerank) may
    // wait on an engine that stops answering before the pass goes on without it.
    Millis companion_request{30'000};
    std::uint32_t max_restarts = 3;
    bool always_sit = false;
    bool always_socket = false;
    // The program started with "--sit" ahead of the engine; absent means the
    // app's own executable.
    std::optional<std::filesystem::path> sitter_program;
    // Picks the TCP port for one spawn; absent means a port the system hands
    // out for 127.0.0.1.
    std::function<std::expected<std::uint16_t, std::error_code>()> pick_port;
};

struct EngineState {
    struct Stopped {
        friend bool operator==(const Stopped&, const Stopped&) = default;
    };
    struct Starting {
        friend bool operator==(const Starting&, const Starting&) = default;
    };
    struct Ready {
        std::string model;  // the model file's stem
        std::uint32_t ctx = 0;
        bool memory_tight = false;
        // What the engine says it loaded: whether it reads pictures, and why
        // not when it was given a projector it did not take (or one that
        // ended it, which a restart then leaves out).
        bool vision = false;
        std::optional<std::string> projector_refused;
        // What one picture takes of the window, as the engine measured it,
        // and how many its memory bound holds in one request (0: it did not say).
        std::uint32_t picture_tokens = 0;
        std::uint32_t pictures_in_memory = 0;
        friend bool operator==(const Ready&, const Ready&) = default;
    };
    struct Failed {
        std::string reason;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    std::variant<Stopped, Starting, Ready, Failed> value = Stopped{};

    template <class T> bool is() const { return std::holds_alternative<T>(value); }
    template <class T> const T& as() const { return std::get<T>(value); }
    friend bool operator==(const EngineState&, const EngineState&) = default;
};

struct EngineError {
    struct InvalidSettings { std::string reason; };
    struct Memory { guard::MemoryRefusal refusal; };
    struct DidNotStart { std::string reason; };
    // A model's file swapped or taken away since it was chosen: said in our
    // words with what to do, never as the engine's or the settings' check.
    struct FileUnusable { UnusableFile file; };
    struct ReplyBusy {};
    struct Cancelled {};
    std::variant<InvalidSettings, Memory, DidNotStart, FileUnusable, ReplyBusy, Cancelled> value;

    template <class T> bool is() const { return std::holds_alternative<T>(value); }
    template <class T> const T& as() const { return std::get<T>(value); }
    std::string message() const;
};

using EngineListener = std::function<void(const EngineState&)>;

namespace supervisor {

// An owned file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// The pids of a ready engine: the spawned child (the sitter when there is
// one) and the engine process itself.
struct ReadyPids {
    std::uint32_t child = 0;
    std::optional<std::uint32_t> engine;
};

class Shared {
public:
    std::mutex mutex;
    std::condition_variable changed;

    EngineState state;
    std::optional<EngineEndpoint> endpoint;  // only while ready
    std::optional<ReadyPids> ready_pids;     // only while ready
    std::optional<pid_t> child_pid;          // from spawn to the end of that attempt
    std::uint64_t generation = 0;
    std::uint64_t issued = 0;
    std::uint64_t delivered = 0;
    std::set<std::uint64_t> delivered_ahead;
    std::vector<std::shared_ptr<const EngineListener>> listeners;

    // Stores the state (when `check` is off or the generation is still
    // `generation`) and delivers it to every listener outside the lock.
    // False only when the generation check failed.
    bool set_state(bool check, std::uint64_t generation, EngineState next, std::optional<EngineEndpoint> next_endpoint,
                   std::optional<ReadyPids> pids = std::nullopt);
    std::uint64_t current_generation();
    bool all_delivered_locked() const { return delivered == issued; }

private:
    void mark_delivered(std::uint64_t sequence);
};

// The path of the current engine.log, shared with the supervisor thread.
struct LogSlot {
    std::mutex mutex;
    std::optional<std::filesystem::path> path;
};

// The last 5 lines of the stderr tail, joined by " | ", colour codes removed.
std::string stderr_tail(std::string_view bytes);

// A fresh "e" + 8 hex digits + ".sock" path in the first usable folder.
std::expected<std::filesystem::path, std::string> socket_path(const std::optional<std::filesystem::path>& preferred);

// How the system words an exit status: "exit status: 1", "signal: 9 (SIGKILL)".
std::string describe_wait_status(int status);

// Creates the missing folders of path, each readable by its owner only.
std::error_code make_private_dirs(const std::filesystem::path& path);

}  // namespace supervisor

struct EngineLog {
    // Rotates engine.log to engine.1..4.log, creates a fresh engine.log
    // (owner-only) with the start line, and returns it open for writing.
    static std::expected<supervisor::UniqueFd, std::error_code> start(const std::filesystem::path& log_dir,
                                                                      std::string_view start_line);
};

class EngineSupervisor {
public:
    EngineSupervisor(std::filesystem::path program, SupervisorOptions options);
    static std::unique_ptr<EngineSupervisor> with_options(std::filesystem::path program, SupervisorOptions options);
    ~EngineSupervisor();
    EngineSupervisor(const EngineSupervisor&) = delete;
    EngineSupervisor& operator=(const EngineSupervisor&) = delete;

    // Listeners are added before the first start; they must not call back
    // into start_with or stop.
    void add_listener(EngineListener listener);

    // Blocks until the engine is ready (success), failed, replaced or
    // cancelled. Every listener has seen the final state when it returns.
    std::expected<void, EngineError> start_with(EngineConfig config, bool memory_tight,
                                                const std::atomic<bool>* stop_flag = nullptr);
    // True when the limit ran out and the child was killed without waiting
    // for the supervisor thread.
    bool stop(std::optional<Millis> limit = std::nullopt);
    void wake_waiters();

    // While ready: the spawned child (the sitter when there is one).
    std::optional<std::uint32_t> pid() const;
    // While ready: the engine process itself, also behind a sitter.
    std::optional<std::uint32_t> engine_pid() const;
    EngineState state() const;
    std::optional<EngineEndpoint> endpoint() const;
    Millis companion_request() const { return options_.companion_request; }
    std::optional<std::string> last_log() const;
    // The state once an engine that ended on its own is noticed and started
    // again: a ready engine whose process is gone, or a restart under way,
    // is waited for (as long as a restart may take, or until stop_flag) so
    // that a request goes to the engine that answers, not to the one that ended.
    EngineState settled(const std::atomic<bool>* stop_flag = nullptr) const;

private:
    struct Running {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    std::filesystem::path program_;
    SupervisorOptions options_;
    std::shared_ptr<supervisor::Shared> shared_;
    mutable std::mutex thread_mutex_;
    std::optional<Running> thread_;
    std::shared_ptr<supervisor::LogSlot> log_slot_;
};

}  // namespace tolvar::engine
