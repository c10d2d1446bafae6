// The local API server on 127.0.0.1: other programs on this computer list
// the installed models and chat with them through a local key.
//
// One rule: one request per connection, checked in a fixed order (size,
// Host, key, app lock, route, method) before anything is read further or
// reaches the model; a chat is recorded in the network ledger before it is
// answered, and a call whose row cannot be written is not answered.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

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
// Connections not yet past their key check. A newcomer beyond these drops
// the one that has waited longest without sending a byte; when every one has
// sent some, none is dropped and the newcomer waits to be taken until one
// ends, so a client whose head is on its way keeps its place however many
// come after it.
inline constexpr std::size_t max_waiting = 64;
// The whole head must arrive within this of the connection's accept, and the
// whole body within the second of the key check: a trickle cannot stretch it,
// and one that stopped sending holds its place no longer than this.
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

class LocalApiControl {
public:
    // Binds 127.0.0.1:port and starts accepting; the state's port is set here.
    static Result<std::unique_ptr<LocalApiControl>> start(std::uint16_t port, ServerState state);
    ~LocalApiControl();
    LocalApiControl(const LocalApiControl&) = delete;
    LocalApiControl& operator=(const LocalApiControl&) = delete;

    // Stops accepting, ends every connection, waits at most 3 s for the accept thread.
    Result<> shutdown_listener();
    Result<> stop();
    Status status();

private:
    LocalApiControl() = default;

    struct Shared {
        std::mutex mutex;
        std::map<std::uint64_t, int> connections;
        std::deque<std::uint64_t> waiting;  // not yet past the key check, in accept order
        std::set<std::uint64_t> heard;      // waiting ones that have sent a byte
        std::size_t serving = 0;            // slots held by requests with a good key
        std::atomic<std::uint64_t> next_id{1};
        std::atomic<bool> stop{false};
    };
    static bool make_room(Shared& shared);

    std::mutex mutex_;
    Status status_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    ServerState state_;
    int listener_ = -1;
    std::thread thread_;
    std::shared_ptr<std::atomic<bool>> thread_done_ = std::make_shared<std::atomic<bool>>(false);
    bool shut_ = false;
};

// The erase step "local-api": stops the control and waits at most 1 s for
// its port to close.
void erase_step(std::unique_ptr<LocalApiControl> control);

// What the accept loop lets a connection have: the time its head must be in
// by, and the slot a request with a good key asks for.
enum class Slot : std::uint8_t { taken, busy, gone };
struct Admission {
    std::chrono::steady_clock::time_point head_by;
    std::function<Slot()> take_slot;  // none: always taken
    std::function<void()> heard;      // called once the first byte is in
};

// One request on a connected socket (for the accept loop's threads).
Result<> serve_local_api_connection(int fd, const ServerState& state, const Admission& admission);

}  // namespace tolvar::local_api
