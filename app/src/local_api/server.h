// The local API server on 127.0.0.1: other programs on this computer list
// the installed models and chat with them through a local key.
//
// One rule: one request per connection, checked in a fixed order (size,
// Host, key, app lock, route, method) before anything reaches the model; a
// chat is recorded in the network ledger before it is answered, and a call
// whose row cannot be written is not answered. One thread reads every head
// and body as its bytes come, so a connection that trickles or stalls holds
// no thread and no slot: only a whole request reaches a worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_lock/app_lock.h"
#include "core_error.h"
#include "db/chat_db.h"
#include "json.h"
#include "local_api/backend.h"
#include "local_api/key_store.h"
#include "network/ledger.h"

namespace tolvar::local_api {

inline constexpr std::uint16_t default_port = 1337;
// Requests with a good key served at once; a fifth is answered busy.
inline constexpr std::size_t max_connections = 4;
// The threads that answer whole requests: the served ones and two more for
// the key checks and refusals. Heads and bodies are read by one thread of
// their own, however many connections are open.
inline constexpr std::size_t worker_threads = max_connections + 2;
// Whole requests waiting for a worker; a newcomer beyond these is answered busy.
inline constexpr std::size_t max_queued = 16;
// Of those places, the last ones are kept for keys a worker has already
// found good: a program knocking faster than keys are checked, with texts
// that look like keys, cannot fill them.
inline constexpr std::size_t queued_for_known_keys = 4;
// Connections whose request has not all come, from one peer address and in
// all (each also at most a quarter of the process's open-file limit). A
// newcomer beyond these ends the one that has been quiet longest, so a
// program holding many connections open cannot keep a newcomer out: a
// client whose request comes at once is read before its turn to go comes.
inline constexpr std::size_t max_unfinished_per_peer = 512;
inline constexpr std::size_t max_unfinished = 1024;
// Body bytes held for requests still coming, in all.
inline constexpr std::size_t max_pending_body_bytes = 8 * 1'048'576;
// The whole head must arrive within this of the connection's accept, and the
// whole body within the second of the head: a trickle cannot stretch it, and
// one that stopped sending holds its place no longer than this.
inline constexpr std::chrono::seconds head_deadline{3};
inline constexpr std::chrono::seconds body_deadline{10};
inline constexpr std::size_t max_head_bytes = 16'384;
inline constexpr std::uint64_t max_body_bytes = 1'048'576;

// The last failure of a chat call, process-wide, for local_api_status.
std::optional<std::string> load_failure();
void clear_load_failure();
void set_load_failure(std::string text);

struct ServerState {
    db::SharedChatDb store;
    std::shared_ptr<network::LedgerStore> ledger;
    std::shared_ptr<Backend> backend;
    std::shared_ptr<app_lock::AppLockState> app_lock;  // none: never locked
    std::uint16_t port = 0;
};

struct Status {
    enum class Kind : std::uint8_t { stopped, starting, running, failed };
    Kind kind = Kind::stopped;
    std::uint16_t port = 0;
    std::string message;
};

struct LocalApiReport {
    bool running = false;
    std::uint16_t port = default_port;
    std::string address;
    std::optional<std::string> error;
    std::optional<std::string> load_failure;
};
json::Value to_json(const LocalApiReport& report);
// The report of a control's status; `configured` is the set port, reported
// while the server is not serving.
LocalApiReport report_of(const std::optional<Status>& status, std::uint16_t configured);

// The reading thread's and the workers' common state (server.cpp).
struct ServerThreads;

class LocalApiControl {
public:
    // Binds 127.0.0.1:port and starts accepting; the state's port is set here.
    static Result<std::unique_ptr<LocalApiControl>> start(std::uint16_t port, ServerState state);
    // A control that serves nothing and holds a failed start's words as its
    // status, so the report names that failure until the next change.
    static std::unique_ptr<LocalApiControl> failed(std::uint16_t port, std::string message);
    ~LocalApiControl();
    LocalApiControl(const LocalApiControl&) = delete;
    LocalApiControl& operator=(const LocalApiControl&) = delete;

    // Stops accepting, ends every connection, waits at most 3 s for its threads.
    Result<> shutdown_listener();
    Result<> stop();
    Status status();

private:
    LocalApiControl() = default;

    std::mutex mutex_;
    Status status_;
    std::shared_ptr<ServerThreads> shared_;
    ServerState state_;
    int listener_ = -1;
    int waker_ = -1;  // an eventfd that wakes the reading thread to stop
    std::vector<std::thread> threads_;
    bool shut_ = false;
};

// The erase step "local-api": stops the control and waits at most 1 s for
// its port to close.
void erase_step(std::unique_ptr<LocalApiControl> control);

}  // namespace tolvar::local_api
