#include "local_api/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "app_log.h"
#include "ascii.h"
#include "local_api/head.h"
#include "local_api/routes.h"
#include "local_api/wire.h"
#include "memory/records.h"
#include "utf8.h"

namespace tolvar::local_api {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view too_large = "The request is too large. The limit is 1 MB.";
constexpr std::string_view head_too_large = "The request's headers are too large. The limit is 16 KB.";
constexpr std::string_view malformed = "The request could not be read: malformed HTTP.";
constexpr auto shutdown_deadline = 3s;
// How long a refused request that is still coming is read and dropped, so
// that the refusal reaches a client still sending instead of a reset.
constexpr auto drain_limit = 1s;
// New connections taken per wake of the reading thread: the bytes of those
// already open are read first, so a burst of newcomers cannot push out a
// client whose request has just come.
constexpr int accepts_per_wake = 64;
// A body is read in pieces of at most this, a head up to its limit at once.
constexpr std::size_t body_piece = 65'536;

std::mutex load_failure_mutex;
std::optional<std::string> load_failure_text;

std::int64_t wall_ms() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    return std::max<std::int64_t>(0, ms.count());
}

void set_blocking(int fd, bool blocking) {
    int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0) return;
    (void)::fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// A connection to 127.0.0.1:port within the time-out; whether it was made.
bool knock(std::uint16_t port, std::chrono::milliseconds timeout) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    auto addr = loopback(port);
    bool made = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        made = true;
    } else if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
            int err = 0;
            socklen_t len = sizeof err;
            made = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
    }
    ::close(fd);
    return made;
}

void end_connection(int fd) {
    (void)::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

void name_thread(const char* name) { (void)::pthread_setname_np(::pthread_self(), name); }

bool locked(const ServerState& state) {
    if (!state.app_lock) return false;
    auto parts = app_lock::AppLock(state.app_lock).status_parts();
    return parts.state == "pending" || parts.state == "locked";
}

}  // namespace

// Not in the unnamed namespace: the shared state below holds these.
namespace intake {

using Clock = std::chrono::steady_clock;

using local_api::Head;

// A request whose head and body have all come: what a worker answers.
struct Whole {
    int fd = -1;
    std::uint64_t id = 0;
    std::string bytes;  // the head, then exactly the body
    std::size_t head_size = 0;
    Head head;
    std::string_view body() const { return std::string_view(bytes).substr(head_size); }
};

}  // namespace intake

struct ServerThreads {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<intake::Whole> queue;             // whole requests, oldest first
    std::map<std::uint64_t, int> connections;    // the workers' connections, by id
    std::size_t serving = 0;                     // slots held by requests with a good key
    std::set<std::string> known_keys;            // digests of keys a worker found good
    bool knocks_unrecorded = false;              // keys refused by the reader, for the ledger
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> running{0};         // threads of this server not yet ended
};

namespace intake {

namespace {

std::optional<std::string> presented_key(const Head& head) {
    if (const auto* key = head.header("x-api-key"); key && !key->empty()) return *key;
    // The scheme's name is case-insensitive ("bearer", "BEARER").
    if (const auto* auth = head.header("authorization");
        auth && auth->size() > 7 && ascii::lower(std::string_view(*auth).substr(0, 7)) == "bearer ")
        return auth->substr(7);
    return std::nullopt;
}

void refuse_key(Wire& wire, const Head& head) {
    if (head.path == "/v1/messages")
        (void)send_anthropic_error(wire, 401, "authentication_error",
                                   "A key is needed to use Tolvar. Make one in Settings, Developer.");
    else
        (void)send_json_error(wire, 401, "invalid_api_key", "This key is not valid. Make a key in Tolvar, Settings, Developer.");
}

// The one thread that takes every connection and reads its head and body as
// they come, without blocking on any of them.
//
// Workload: a few real clients, each sending its request at once, beside
// possibly thousands of connections from a program that misbehaves (silent,
// a byte then nothing, a byte a second, a head whose body never comes).
// Each open connection costs a descriptor and its bytes so far, never a
// thread. When a peer address holds its cap of unfinished connections, the
// one that has been quiet longest (no byte since it came, or since its last
// byte) is ended for a newcomer; a client whose whole request comes at once
// is read on the wake it arrives on, and is gone to a worker before it
// could be the quietest.
class Reader {
public:
    Reader(int listener, int epoll, int waker, std::shared_ptr<ServerThreads> shared, std::uint16_t port)
        : listener_(listener), epoll_(epoll), waker_(waker), shared_(std::move(shared)), port_(port) {
        rlimit files{};
        std::size_t budget = max_unfinished;
        if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
            budget = std::max<std::size_t>(16, static_cast<std::size_t>(files.rlim_cur / 4));
        total_cap_ = std::min(max_unfinished, budget);
        peer_cap_ = std::min(max_unfinished_per_peer, total_cap_);
    }

    void run() {
        epoll_event events[256];
        while (!shared_->stop.load()) {
            const int n = ::epoll_wait(epoll_, events, 256, wait_ms());
            if (n < 0 && errno != EINTR) break;
            bool incoming = false;
            // Bytes of the connections already open before any newcomer.
            for (int i = 0; i < n; ++i) {
                const auto tag = events[i].data.u64;
                if (tag == listener_tag) {
                    incoming = true;
                } else if (tag != waker_tag) {
                    if (conns_.contains(tag)) read(tag);
                }
            }
            if (shared_->stop.load()) break;
            if (incoming) accept_some();
            resume_accepting();
            expire();
        }
        for (auto& [id, conn] : conns_) ::close(conn.fd);
        conns_.clear();
        ::close(epoll_);
        ::close(listener_);
        ::close(waker_);
    }

    static constexpr std::uint64_t listener_tag = 0;
    static constexpr std::uint64_t waker_tag = 1;

private:
    enum class Stage : std::uint8_t { head, body, drain };

    struct Conn {
        int fd = -1;
        std::uint32_t peer = 0;
        Stage stage = Stage::head;
        std::string bytes;
        std::size_t head_size = 0;
        std::uint64_t body_size = 0;
        std::optional<Head> head;
        Clock::time_point deadline;
        std::list<std::uint64_t>::iterator place;  // in its peer's list, quietest first
    };

    int wait_ms() const {
        auto until = deadlines_.empty() ? Clock::time_point::max() : deadlines_.begin()->first;
        if (paused_until_) until = std::min(until, *paused_until_);
        if (until == Clock::time_point::max()) return 1000;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        return static_cast<int>(std::clamp<std::int64_t>(left, 0, 1000));
    }

    void accept_some() {
        if (paused_until_) return;
        for (int i = 0; i < accepts_per_wake; ++i) {
            sockaddr_in addr{};
            socklen_t len = sizeof addr;
            const int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    // Out of descriptors: the quietest connection makes room,
                    // or, with none of ours open, the listener rests a moment.
                    if (!evict_quietest_anywhere()) pause_accepting();
                    continue;
                }
                return;
            }
            add(fd, addr.sin_family == AF_INET ? ntohl(addr.sin_addr.s_addr) : 0);
        }
    }

    void pause_accepting() {
        paused_until_ = Clock::now() + 50ms;
        epoll_event ev{};
        ev.data.u64 = listener_tag;
        (void)::epoll_ctl(epoll_, EPOLL_CTL_MOD, listener_, &ev);
    }

    void resume_accepting() {
        if (!paused_until_ || Clock::now() < *paused_until_) return;
        paused_until_.reset();
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = listener_tag;
        (void)::epoll_ctl(epoll_, EPOLL_CTL_MOD, listener_, &ev);
    }

    void add(int fd, std::uint32_t peer) {
        if (auto it = peers_.find(peer); it != peers_.end() && it->second.size() >= peer_cap_) evict(it->second.front());
        while (conns_.size() >= total_cap_ && evict_quietest_anywhere()) {
        }
        const std::uint64_t id = next_id_++;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = id;
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
            ::close(fd);
            return;
        }
        auto& list = peers_[peer];
        list.push_back(id);
        Conn conn;
        conn.fd = fd;
        conn.peer = peer;
        conn.place = std::prev(list.end());
        conns_.emplace(id, std::move(conn));
        set_deadline(id, Clock::now() + head_deadline);
        // A client that wrote its request before it was taken is read now.
        read(id);
    }

    // The quietest connection of the peer holding the most; false with none.
    bool evict_quietest_anywhere() {
        auto most = std::max_element(peers_.begin(), peers_.end(),
                                     [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
        if (most == peers_.end() || most->second.empty()) return false;
        evict(most->second.front());
        return true;
    }

    // Ends a connection to make room: one whose body was coming is told
    // busy; one still on its head goes as at its deadline.
    void evict(std::uint64_t id) {
        auto conn = forget(id);
        if (conn.stage == Stage::body) {
            Wire wire(conn.fd);
            (void)send_json_error(wire, 503, "model_unavailable", busy_text);
        }
        end_connection(conn.fd);
    }

    void set_deadline(std::uint64_t id, Clock::time_point at) {
        auto& conn = conns_.at(id);
        deadlines_.erase({conn.deadline, id});
        conn.deadline = at;
        deadlines_.insert({at, id});
    }

    // Takes the connection out of every table and out of the poll set,
    // leaving its descriptor open.
    Conn forget(std::uint64_t id) {
        auto it = conns_.find(id);
        Conn conn = std::move(it->second);
        conns_.erase(it);
        deadlines_.erase({conn.deadline, id});
        auto peer = peers_.find(conn.peer);
        peer->second.erase(conn.place);
        if (peer->second.empty()) peers_.erase(peer);
        if (conn.stage == Stage::body) body_bytes_ -= conn.bytes.size() - conn.head_size;
        (void)::epoll_ctl(epoll_, EPOLL_CTL_DEL, conn.fd, nullptr);
        return conn;
    }

    void drop(std::uint64_t id) { end_connection(forget(id).fd); }

    // A byte came: the connection is the least quiet of its peer's.
    void heard(Conn& conn) {
        auto& list = peers_.at(conn.peer);
        list.splice(list.end(), list, conn.place);
    }

    void expire() {
        const auto now = Clock::now();
        while (!deadlines_.empty() && deadlines_.begin()->first <= now) drop(deadlines_.begin()->second);
    }

    // Answers at once on the unblocked socket (the answer is small and
    // nothing was written before it). A request still coming is read and
    // dropped for a moment so the answer is not lost to a reset.
    void refuse(std::uint64_t id, std::uint16_t status, std::string_view type, std::string_view message, bool unread) {
        auto& conn = conns_.at(id);
        Wire wire(conn.fd);
        (void)send_json_error(wire, status, type, message);
        if (!unread) {
            drop(id);
            return;
        }
        (void)::shutdown(conn.fd, SHUT_WR);
        if (conn.stage == Stage::body) body_bytes_ -= conn.bytes.size() - conn.head_size;
        conn.stage = Stage::drain;
        conn.bytes.clear();
        conn.bytes.shrink_to_fit();
        set_deadline(id, Clock::now() + drain_limit);
    }

    enum class Got : std::uint8_t { bytes, later, gone, failed };

    // Through one scratch buffer: a connection keeps only what it was sent.
    Got receive(Conn& conn, std::size_t most, std::size_t& got) {
        const auto n = ::recv(conn.fd, scratch_.data(), std::min(most, scratch_.size()), 0);
        if (n > 0) {
            got = static_cast<std::size_t>(n);
            conn.bytes.append(scratch_.data(), got);
            heard(conn);
            return Got::bytes;
        }
        if (n == 0) return Got::gone;
        switch (errno) {
            case EINTR:
            case EAGAIN: return Got::later;
            case ECONNRESET:
            case ECONNABORTED:
            case EPIPE:
            case ETIMEDOUT: return Got::gone;
            default: return Got::failed;
        }
    }

    void read(std::uint64_t id) {
        auto& conn = conns_.at(id);
        switch (conn.stage) {
            case Stage::head: return read_head(id, conn);
            case Stage::body: return read_body(id, conn);
            case Stage::drain: {
                const auto n = ::recv(conn.fd, scratch_.data(), scratch_.size(), 0);
                if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) drop(id);
                return;
            }
        }
    }

    void read_head(std::uint64_t id, Conn& conn) {
        const std::size_t before = conn.bytes.size();
        std::size_t got = 0;
        switch (receive(conn, max_head_bytes - before, got)) {
            case Got::bytes: break;
            case Got::later: return;
            case Got::gone: return drop(id);
            case Got::failed: return refuse(id, 400, "malformed_request", malformed, true);
        }
        const auto end = std::string_view(conn.bytes).find("\r\n\r\n", before < 3 ? 0 : before - 3);
        if (end == std::string_view::npos) {
            if (conn.bytes.size() >= max_head_bytes) refuse(id, 413, "too_large", head_too_large, true);
            return;
        }
        conn.head_size = end + 4;
        auto head = parse_head(std::string_view(conn.bytes).substr(0, conn.head_size));
        // Two Host headers (in any case, one of them empty too) leave which
        // server is meant unsaid: HTTP/1.1 answers that with 400.
        if (!head || head->header("transfer-encoding") || head->count("host") > 1)
            return refuse(id, 400, "malformed_request", malformed, true);
        if (const auto* length = head->header("content-length")) {
            auto size = ascii::parse_unsigned(*length);
            if (!size) return refuse(id, 400, "malformed_request", malformed, true);
            if (*size > max_body_bytes) return refuse(id, 413, "too_large", too_large, true);
            conn.body_size = *size;
        }
        const bool all_in = conn.bytes.size() >= conn.head_size + conn.body_size;
        const auto* host = head->header("host");
        if (!host || (*host != fmt::format("localhost:{}", port_) && *host != fmt::format("127.0.0.1:{}", port_)))
            return refuse(id, 421, "misdirected_request", "host mismatch", !all_in);
        conn.head = std::move(*head);
        if (all_in) return complete(id);
        conn.stage = Stage::body;
        body_bytes_ += conn.bytes.size() - conn.head_size;
        set_deadline(id, Clock::now() + body_deadline);
        keep_body_budget();
    }

    void read_body(std::uint64_t id, Conn& conn) {
        const std::size_t want = conn.head_size + conn.body_size - conn.bytes.size();
        std::size_t got = 0;
        switch (receive(conn, std::min(want, body_piece), got)) {
            case Got::bytes: break;
            case Got::later: return;
            // A short body ends the connection without an answer.
            case Got::gone: return drop(id);
            case Got::failed: return refuse(id, 400, "malformed_request", malformed, true);
        }
        body_bytes_ += got;
        if (got == want) return complete(id);
        keep_body_budget();
    }

    // Bodies still coming hold at most their budget in all: past it, the
    // quietest of them goes (perhaps the one just read).
    void keep_body_budget() {
        while (body_bytes_ > max_pending_body_bytes) {
            std::optional<std::uint64_t> quietest;
            for (const auto& [peer, list] : peers_) {
                auto it = std::find_if(list.begin(), list.end(), [&](std::uint64_t id) { return conns_.at(id).stage == Stage::body; });
                if (it != list.end()) {
                    quietest = *it;
                    break;
                }
            }
            if (!quietest) return;
            evict(*quietest);
        }
    }

    // The whole request goes to the workers, or is answered busy when as
    // many are already waiting as they may.
    void complete(std::uint64_t id) {
        auto conn = forget(id);
        conn.bytes.resize(conn.head_size + conn.body_size);
        Whole whole{conn.fd, id, std::move(conn.bytes), conn.head_size, std::move(*conn.head)};
        // No key, or one of a form no made key has, is refused here: a
        // program knocking with such requests faster than workers check
        // keys would otherwise fill the queue ahead of a client with a key.
        // (Its short answer fits the socket's buffer, so this never blocks.)
        const auto presented = presented_key(whole.head);
        if (!presented || !KeyStore::has_key_form(*presented)) {
            Wire wire(whole.fd);
            refuse_key(wire, whole.head);
            end_connection(whole.fd);
            // A worker writes the ledger's row; a second's knocks share one wake.
            if (const auto now = Clock::now(); now - knock_noted_ >= 1s) {
                knock_noted_ = now;
                std::lock_guard lock(shared_->mutex);
                shared_->knocks_unrecorded = true;
                shared_->wake.notify_one();
            }
            return;
        }
        const std::string digest = memory::sha256_hex(*presented);
        {
            std::lock_guard lock(shared_->mutex);
            const std::size_t room =
                shared_->known_keys.contains(digest) ? max_queued : max_queued - queued_for_known_keys;
            if (!shared_->stop.load() && shared_->queue.size() < room) {
                shared_->queue.push_back(std::move(whole));
                shared_->wake.notify_one();
                return;
            }
        }
        Wire wire(whole.fd);
        (void)send_json_error(wire, 503, "model_unavailable", busy_text);
        end_connection(whole.fd);
    }

    int listener_, epoll_, waker_;
    std::shared_ptr<ServerThreads> shared_;
    std::uint16_t port_;
    std::size_t total_cap_ = max_unfinished, peer_cap_ = max_unfinished_per_peer;
    std::uint64_t next_id_ = 2;  // after the listener's and the waker's tags
    std::map<std::uint64_t, Conn> conns_;
    std::map<std::uint32_t, std::list<std::uint64_t>> peers_;
    std::set<std::pair<Clock::time_point, std::uint64_t>> deadlines_;
    std::size_t body_bytes_ = 0;
    std::optional<Clock::time_point> paused_until_;
    Clock::time_point knock_noted_{};
    std::vector<char> scratch_ = std::vector<char>(body_piece);
};

// One whole request, from its key check on, on a blocking socket.
Result<> answer(const Whole& whole, ServerThreads& shared, const ServerState& state) {
    Wire wire(whole.fd);
    const Head& head = whole.head;
    const bool anthropic = head.path == "/v1/messages";
    auto refuse = [&](std::uint16_t status, std::string_view type, std::string_view message) {
        if (anthropic)
            (void)send_anthropic_error(wire, status, type, message);
        else
            (void)send_json_error(wire, status, type, message);
    };

    std::optional<ApiKeyView> key;
    if (auto presented = presented_key(head)) {
        key = TRY(state.store->with_conn([&](db::Connection& conn) { return KeyStore(conn).verify(*presented, wall_ms()); }));
        // A revoked key loses its place in the reserve with its first refusal.
        const std::string digest = memory::sha256_hex(*presented);
        std::lock_guard lock(shared.mutex);
        if (!key) {
            shared.known_keys.erase(digest);
        } else if (!shared.known_keys.contains(digest)) {
            if (shared.known_keys.size() >= 2 * max_keys) shared.known_keys.clear();
            shared.known_keys.insert(digest);
        }
    }
    if (!key) {
        (void)state.ledger->record_local(network::NetOutcome::denied, std::string("key refused"), 0, 0);
        refuse_key(wire, head);
        return {};
    }
    // Only a request with a good key takes one of the slots.
    {
        std::lock_guard lock(shared.mutex);
        if (shared.serving >= max_connections) {
            (void)send_json_error(wire, 503, "model_unavailable", busy_text);
            return {};
        }
        ++shared.serving;
    }
    struct Release {
        ServerThreads& shared;
        ~Release() {
            std::lock_guard lock(shared.mutex);
            --shared.serving;
        }
    } release{shared};

    const bool is_locked = locked(state);
    Call call{state, *key, wire, whole.bytes.size()};
    if (head.path == "/v1/models") {
        if (head.method != "GET") {
            refuse(405, "method_not_allowed", "GET is required");
        } else {
            serve_models(call);
        }
    } else if (head.path == "/v1/chat/completions" || anthropic) {
        if (head.method != "POST") {
            refuse(405, anthropic ? "invalid_request_error" : "method_not_allowed", "POST is required");
        } else if (is_locked) {
            refuse(423, "app_locked", "Tolvar is locked");
        } else if (anthropic) {
            serve_messages(call, whole.body());
        } else {
            serve_chat_completions(call, whole.body());
        }
    } else {
        refuse(404, "not_found", "unknown route");
    }
    return {};
}

// A worker: takes whole requests until the server stops.
void work(const std::shared_ptr<ServerThreads>& shared, const ServerState& state) {
    while (true) {
        Whole whole;
        bool record_knocks = false;
        {
            std::unique_lock lock(shared->mutex);
            shared->wake.wait(lock, [&] {
                return shared->stop.load() || !shared->queue.empty() || shared->knocks_unrecorded;
            });
            if (shared->stop.load()) break;
            if (shared->knocks_unrecorded) {
                shared->knocks_unrecorded = false;
                record_knocks = true;
            } else {
                whole = std::move(shared->queue.front());
                shared->queue.pop_front();
                shared->connections.emplace(whole.id, whole.fd);
            }
        }
        if (record_knocks) {
            (void)state.ledger->record_local(network::NetOutcome::denied, std::string("key refused"), 0, 0);
            continue;
        }
        set_blocking(whole.fd, true);
        // A client that stops reading an answer lets go of its slot too.
        timeval timeout{30, 0};
        (void)::setsockopt(whole.fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        // A stream is many small writes: each must leave at once, not wait
        // for the client's acknowledgement of the one before.
        int no_delay = 1;
        (void)::setsockopt(whole.fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
        (void)answer(whole, *shared, state);
        {
            // Out of the table before it is closed: a stop that shuts the
            // table's descriptors down never meets one reused meanwhile.
            std::lock_guard lock(shared->mutex);
            shared->connections.erase(whole.id);
        }
        end_connection(whole.fd);
    }
}

}  // namespace

}  // namespace intake

std::optional<std::string> load_failure() {
    std::lock_guard lock(load_failure_mutex);
    return load_failure_text;
}

void clear_load_failure() {
    std::lock_guard lock(load_failure_mutex);
    load_failure_text.reset();
}

void set_load_failure(std::string text) {
    std::lock_guard lock(load_failure_mutex);
    load_failure_text = std::move(text);
}

json::Value to_json(const LocalApiReport& report) {
    json::Value out = json::Value::object();
    out["running"] = report.running;
    out["port"] = report.port;
    out["address"] = report.address;
    out["error"] = report.error ? json::Value(*report.error) : json::Value(nullptr);
    out["loadFailure"] = report.load_failure ? json::Value(*report.load_failure) : json::Value(nullptr);
    return out;
}

LocalApiReport report_of(const std::optional<Status>& status, std::uint16_t configured) {
    LocalApiReport report;
    report.load_failure = load_failure();
    // A server that is not serving reports the port it is set to.
    report.port = configured;
    if (!status) return report;
    switch (status->kind) {
        case Status::Kind::stopped:
        case Status::Kind::starting: break;
        case Status::Kind::running:
            report.running = true;
            report.port = status->port;
            report.address = fmt::format("http://127.0.0.1:{}/v1", status->port);
            break;
        case Status::Kind::failed:
            report.port = status->port;
            report.error = status->message;
            break;
    }
    return report;
}

Result<std::unique_ptr<LocalApiControl>> LocalApiControl::start(std::uint16_t port, ServerState state) {
    std::unique_ptr<LocalApiControl> control(new LocalApiControl());
    state.port = port;
    control->state_ = std::move(state);
    control->status_ = {Status::Kind::starting, port, {}};
    auto fail = [&](std::string message) -> Result<std::unique_ptr<LocalApiControl>> {
        control->status_ = {Status::Kind::failed, port, message};
        return std::unexpected(CoreError(errors::LocalApiStartFailed{std::move(message)}));
    };

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(fmt::format("Could not start the local server: {}", std::strerror(errno)));
    // Without it a restart right after a served call finds the port in TIME_WAIT.
    int yes = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    auto addr = loopback(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        int err = errno;
        ::close(fd);
        if (err == EADDRINUSE) {
            control->status_ = {Status::Kind::failed, port,
                                fmt::format("another app is already using port {}. Choose another port and try again.",
                                            port)};
            return std::unexpected(CoreError(errors::LocalApiPortTaken{port}));
        }
        return fail(fmt::format("Could not start the local server: {}", std::strerror(err)));
    }
    set_blocking(fd, false);
    // The reading thread's own descriptors: the listener's second one, its
    // poll set and the waker the stop writes to.
    const int loop_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    const int waker = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const int waker_dup = waker < 0 ? -1 : ::fcntl(waker, F_DUPFD_CLOEXEC, 0);
    epoll_event listen_event{}, wake_event{};
    listen_event.events = wake_event.events = EPOLLIN;
    listen_event.data.u64 = intake::Reader::listener_tag;
    wake_event.data.u64 = intake::Reader::waker_tag;
    if (loop_fd < 0 || epoll < 0 || waker_dup < 0 || ::epoll_ctl(epoll, EPOLL_CTL_ADD, loop_fd, &listen_event) != 0 ||
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, waker_dup, &wake_event) != 0) {
        int err = errno;
        for (int d : {fd, loop_fd, epoll, waker, waker_dup})
            if (d >= 0) ::close(d);
        return fail(fmt::format("Could not start the local server: {}.", std::strerror(err)));
    }
    control->listener_ = fd;
    control->waker_ = waker;
    auto shared = std::make_shared<ServerThreads>();
    control->shared_ = shared;
    const ServerState served = control->state_;
    try {
        shared->running = 1;
        control->threads_.emplace_back([reader = intake::Reader(loop_fd, epoll, waker_dup, shared, port), shared]() mutable {
            name_thread("tolvar-api-read");
            reader.run();
            shared->running.fetch_sub(1);
        });
        for (std::size_t i = 0; i < worker_threads; ++i) {
            shared->running.fetch_add(1);
            try {
                control->threads_.emplace_back([shared, served] {
                    name_thread("tolvar-api-work");
                    intake::work(shared, served);
                    shared->running.fetch_sub(1);
                });
            } catch (...) {
                shared->running.fetch_sub(1);
                throw;
            }
        }
    } catch (const std::system_error& e) {
        (void)control->shutdown_listener();
        return fail(fmt::format("Could not start the local server: {}.", e.what()));
    }
    control->status_ = {Status::Kind::running, port, {}};
    return control;
}

std::unique_ptr<LocalApiControl> LocalApiControl::failed(std::uint16_t port, std::string message) {
    std::unique_ptr<LocalApiControl> control(new LocalApiControl());
    control->state_.port = port;
    control->status_ = {Status::Kind::failed, port, std::move(message)};
    return control;
}

LocalApiControl::~LocalApiControl() { (void)shutdown_listener(); }

Result<> LocalApiControl::shutdown_listener() {
    std::lock_guard lock(mutex_);
    if (shut_) return {};
    shut_ = true;
    if (shared_) {
        shared_->stop.store(true);
        if (state_.backend) state_.backend->cancel_inflight();
        const std::uint64_t one = 1;
        (void)!::write(waker_, &one, sizeof one);
        {
            // The workers see a read or write fail and end; they close
            // their own descriptors, the queued ones are closed here.
            std::lock_guard guard(shared_->mutex);
            for (auto [id, fd] : shared_->connections) (void)::shutdown(fd, SHUT_RDWR);
            for (auto& whole : shared_->queue) end_connection(whole.fd);
            shared_->queue.clear();
        }
        shared_->wake.notify_all();
        const auto deadline = std::chrono::steady_clock::now() + shutdown_deadline;
        while (shared_->running.load() > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        // A thread still running at the deadline is left behind; what it
        // uses is shared with it.
        const bool ended = shared_->running.load() == 0;
        for (auto& thread : threads_) {
            if (!thread.joinable()) continue;
            if (ended)
                thread.join();
            else
                thread.detach();
        }
        threads_.clear();
    }
    if (waker_ >= 0) {
        ::close(waker_);
        waker_ = -1;
    }
    if (listener_ >= 0) {
        ::close(listener_);
        listener_ = -1;
    }
    return {};
}

Result<> LocalApiControl::stop() {
    auto result = shutdown_listener();
    std::lock_guard lock(mutex_);
    status_ = {Status::Kind::stopped, state_.port, {}};
    return result;
}

Status LocalApiControl::status() {
    std::lock_guard lock(mutex_);
    return status_;
}

void erase_step(std::unique_ptr<LocalApiControl> control) {
    constexpr std::string_view closed = "Erase step \"local-api\": the local port is closed.";
    if (!control) {
        app_log::write(app_log::Category::Engine, std::string(closed));
        return;
    }
    auto status = control->status();
    (void)control->stop();
    if (status.kind == Status::Kind::stopped || status.kind == Status::Kind::starting) {
        app_log::write(app_log::Category::Engine, std::string(closed));
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!knock(status.port, 200ms)) {
            app_log::write(app_log::Category::Engine, std::string(closed));
            return;
        }
        std::this_thread::sleep_for(20ms);
    }
    app_log::write(app_log::Category::Engine, "Erase step \"local-api\": the local port was still open at the wait.");
}

}  // namespace tolvar::local_api
