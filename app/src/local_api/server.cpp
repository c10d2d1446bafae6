#include "local_api/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "app_log.h"
#include "ascii.h"
#include "local_api/head.h"
#include "local_api/routes.h"
#include "local_api/wire.h"
#include "utf8.h"

namespace tolvar::local_api {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view too_large = "The request is too large. The limit is 1 MB.";
constexpr std::string_view head_too_large = "The request's headers are too large. The limit is 16 KB.";
constexpr std::string_view malformed = "The request could not be read: malformed HTTP.";
constexpr auto shutdown_deadline = 3s;
constexpr auto drain_limit = 1s;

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

// A refusal written while the request is still unread: closing at once
// would reset the connection and the client would see a broken pipe in
// place of the answer, so the rest of its request is read and dropped first.
void close_gently(int fd) {
    (void)::shutdown(fd, SHUT_WR);
    const auto deadline = std::chrono::steady_clock::now() + drain_limit;
    char sink[4096];
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        auto n = ::recv(fd, sink, sizeof sink, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
    }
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

// --- Reading one request.

enum class ReadEnd : std::uint8_t { ok, closed, failed };

// Reads under one deadline for the whole of what is read: a client that
// sends a byte now and then cannot stretch it. The deadline passing closes
// the connection without an answer, as a silent client's does.
class Reader {
public:
    Reader(int fd, std::chrono::steady_clock::time_point deadline) : fd_(fd), deadline_(deadline) {}
    void until(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }

    ReadEnd byte(char& out) { return some(&out, 1).first; }

    // Waits until a byte can be read (or the peer is gone), reading none.
    bool readable() {
        while (true) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
            if (ready < 0 && errno != EINTR) return false;
            if (ready > 0) return true;
        }
    }

    ReadEnd exact(std::string& out, std::size_t size) {
        out.resize(size);
        std::size_t have = 0;
        while (have < size) {
            auto [end, n] = some(out.data() + have, size - have);
            if (end != ReadEnd::ok) return end;
            have += n;
        }
        return ReadEnd::ok;
    }

private:
    std::pair<ReadEnd, std::size_t> some(char* into, std::size_t size) {
        while (true) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
            if (left.count() <= 0) return {ReadEnd::closed, 0};
            pollfd p{fd_, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
            if (ready < 0 && errno != EINTR) return {ReadEnd::failed, 0};
            if (ready <= 0) continue;
            auto n = ::recv(fd_, into, size, MSG_DONTWAIT);
            if (n > 0) return {ReadEnd::ok, static_cast<std::size_t>(n)};
            if (n == 0) return {ReadEnd::closed, 0};
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            switch (errno) {
                case ECONNRESET:
                case ECONNABORTED:
                case EPIPE:
                case ETIMEDOUT: return {ReadEnd::closed, 0};
                default: return {ReadEnd::failed, 0};
            }
        }
    }

    int fd_;
    std::chrono::steady_clock::time_point deadline_;
};

std::optional<std::uint64_t> content_length(std::string_view value) { return ascii::parse_unsigned(value); }

bool locked(const ServerState& state) {
    if (!state.app_lock) return false;
    auto parts = app_lock::AppLock(state.app_lock).status_parts();
    return parts.state == "pending" || parts.state == "locked";
}

std::optional<std::string> presented_key(const Head& head) {
    if (const auto* key = head.header("x-api-key"); key && !key->empty()) return *key;
    // The scheme's name is case-insensitive ("bearer", "BEARER").
    if (const auto* auth = head.header("authorization");
        auth && auth->size() > 7 && ascii::lower(std::string_view(*auth).substr(0, 7)) == "bearer ")
        return auth->substr(7);
    return std::nullopt;
}

struct Served {
    bool unread = false;  // the answer went out before the request was read
};

Result<Served> serve(int fd, const ServerState& state, const Admission& admission) {
    Wire wire(fd);
    Reader reader(fd, admission.head_by);
    std::string head_text;
    // Marked before the first byte is taken from the socket: until then the
    // accept loop sees the byte waiting there, after it the mark.
    if (reader.readable() && admission.heard) admission.heard();
    while (!head_text.ends_with("\r\n\r\n")) {
        if (head_text.size() >= max_head_bytes) {
            (void)send_json_error(wire, 413, "too_large", head_too_large);
            return Served{true};
        }
        char c = 0;
        auto got = reader.byte(c);
        if (got == ReadEnd::closed) return Served{};
        if (got == ReadEnd::failed) {
            (void)send_json_error(wire, 400, "malformed_request", malformed);
            return Served{true};
        }
        head_text.push_back(c);
    }
    auto head = parse_head(head_text);
    // Two Host headers (in any case, one of them empty too) leave which
    // server is meant unsaid: HTTP/1.1 answers that with 400.
    if (!head || head->header("transfer-encoding") || head->count("host") > 1) {
        (void)send_json_error(wire, 400, "malformed_request", malformed);
        return Served{true};
    }
    std::uint64_t body_size = 0;
    if (const auto* length = head->header("content-length")) {
        auto size = content_length(*length);
        if (!size) {
            (void)send_json_error(wire, 400, "malformed_request", malformed);
            return Served{true};
        }
        if (*size > max_body_bytes) {
            (void)send_json_error(wire, 413, "too_large", too_large);
            return Served{true};
        }
        body_size = *size;
    }
    // From here a refusal may leave the body unread.
    const Served unread{body_size > 0};
    const auto* host = head->header("host");
    if (!host || (*host != fmt::format("localhost:{}", state.port) && *host != fmt::format("127.0.0.1:{}", state.port))) {
        (void)send_json_error(wire, 421, "misdirected_request", "host mismatch");
        return unread;
    }
    const bool anthropic = head->path == "/v1/messages";
    auto refuse = [&](std::uint16_t status, std::string_view type, std::string_view message) {
        if (anthropic)
            (void)send_anthropic_error(wire, status, type, message);
        else
            (void)send_json_error(wire, status, type, message);
    };

    std::optional<ApiKeyView> key;
    if (auto presented = presented_key(*head)) {
        key = TRY(state.store->with_conn([&](db::Connection& conn) { return KeyStore(conn).verify(*presented, wall_ms()); }));
    }
    if (!key) {
        (void)state.ledger->record_local(network::NetOutcome::denied, std::string("key refused"), 0, 0);
        if (anthropic)
            refuse(401, "authentication_error", "A key is needed to use Tolvar. Make one in Settings, Developer.");
        else
            refuse(401, "invalid_api_key", "This key is not valid. Make a key in Tolvar, Settings, Developer.");
        return unread;
    }
    // Only a request with a good key takes one of the slots, and only now
    // is its body read, under a deadline of its own.
    switch (admission.take_slot ? admission.take_slot() : Slot::taken) {
        case Slot::taken: break;
        case Slot::busy:
            (void)send_json_error(wire, 503, "model_unavailable", busy_text);
            return unread;
        case Slot::gone: return Served{};
    }
    std::string body;
    reader.until(std::chrono::steady_clock::now() + body_deadline);
    if (body_size > 0) {
        auto got = reader.exact(body, static_cast<std::size_t>(body_size));
        if (got == ReadEnd::closed) return Served{};
        if (got == ReadEnd::failed) {
            (void)send_json_error(wire, 400, "malformed_request", malformed);
            return Served{true};
        }
    }
    const bool is_locked = locked(state);
    const std::uint64_t bytes_in = head_text.size() + body.size();
    Call call{state, *key, wire, bytes_in};
    if (head->path == "/v1/models") {
        if (head->method != "GET") {
            refuse(405, "method_not_allowed", "GET is required");
        } else {
            serve_models(call);
        }
    } else if (head->path == "/v1/chat/completions" || anthropic) {
        if (head->method != "POST") {
            refuse(405, anthropic ? "invalid_request_error" : "method_not_allowed", "POST is required");
        } else if (is_locked) {
            refuse(423, "app_locked", "Tolvar is locked");
        } else if (anthropic) {
            serve_messages(call, body);
        } else {
            serve_chat_completions(call, body);
        }
    } else {
        refuse(404, "not_found", "unknown route");
    }
    return Served{};
}

void end_connection(int fd) {
    (void)::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

}  // namespace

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

Result<> serve_local_api_connection(int fd, const ServerState& state, const Admission& admission) {
    auto served = TRY(serve(fd, state, admission));
    if (served.unread) close_gently(fd);
    return {};
}

// Room for one more waiting connection: there is, or the one that has waited
// longest without sending a byte is dropped for it. A connection that has
// sent something is never dropped here; its head deadline ends it.
bool LocalApiControl::make_room(Shared& shared) {
    std::lock_guard lock(shared.mutex);
    if (shared.waiting.size() < max_waiting) return true;
    auto silent = std::find_if(shared.waiting.begin(), shared.waiting.end(), [&](std::uint64_t w) {
        if (shared.heard.contains(w)) return false;
        auto it = shared.connections.find(w);
        char c;
        return it == shared.connections.end() || ::recv(it->second, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
    });
    if (silent == shared.waiting.end()) return false;
    if (auto it = shared.connections.find(*silent); it != shared.connections.end()) (void)::shutdown(it->second, SHUT_RDWR);
    shared.heard.erase(*silent);
    shared.waiting.erase(silent);
    return true;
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
    int loop_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (loop_fd < 0) {
        int err = errno;
        ::close(fd);
        return fail(fmt::format("Could not start the local server: {}.", std::strerror(err)));
    }
    control->listener_ = fd;
    auto shared = control->shared_;
    auto done = control->thread_done_;
    ServerState served = control->state_;
    try {
        control->thread_ = std::thread([loop_fd, shared, done, served] {
            while (!shared->stop.load()) {
                // Full of connections that have all sent something: the next
                // stays in the listen queue until one of them ends.
                if (!make_room(*shared)) {
                    std::this_thread::sleep_for(10ms);
                    continue;
                }
                int conn = ::accept4(loop_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (conn < 0) {
                    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && shared->stop.load()) break;
                    // Waits for the next connection, or 50 ms: a sleep in its place
                    // would add up to 50 ms to every request.
                    pollfd p{loop_fd, POLLIN, 0};
                    if (::poll(&p, 1, 50) < 0 && errno != EINTR) std::this_thread::sleep_for(50ms);
                    continue;
                }
                if (shared->stop.load()) {
                    end_connection(conn);
                    break;
                }
                const std::uint64_t id = shared->next_id.fetch_add(1);
                std::unique_lock lock(shared->mutex);
                if (shared->stop.load()) {
                    lock.unlock();
                    end_connection(conn);
                    break;
                }
                int dup = ::fcntl(conn, F_DUPFD_CLOEXEC, 0);
                if (dup < 0) {
                    lock.unlock();
                    end_connection(conn);
                    continue;
                }
                shared->connections.emplace(id, dup);
                shared->waiting.push_back(id);
                lock.unlock();
                const auto head_by = std::chrono::steady_clock::now() + head_deadline;
                try {
                    std::thread([conn, id, shared, served, head_by] {
                        set_blocking(conn, true);
                        // A client that stops reading an answer lets go of its slot too.
                        timeval timeout{30, 0};
                        (void)::setsockopt(conn, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
                        // A stream is many small writes: each must leave at once, not wait
                        // for the client's acknowledgement of the one before.
                        int no_delay = 1;
                        (void)::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
                        bool slotted = false;
                        const Admission admission{head_by, [&] {
                                                      std::lock_guard guard(shared->mutex);
                                                      auto it = std::find(shared->waiting.begin(), shared->waiting.end(), id);
                                                      if (it == shared->waiting.end()) return Slot::gone;
                                                      shared->waiting.erase(it);
                                                      shared->heard.erase(id);
                                                      if (shared->serving >= max_connections) return Slot::busy;
                                                      ++shared->serving;
                                                      slotted = true;
                                                      return Slot::taken;
                                                  },
                                                  [&] {
                                                      std::lock_guard guard(shared->mutex);
                                                      if (std::find(shared->waiting.begin(), shared->waiting.end(), id) !=
                                                          shared->waiting.end())
                                                          shared->heard.insert(id);
                                                  }};
                        (void)serve_local_api_connection(conn, served, admission);
                        {
                            std::lock_guard guard(shared->mutex);
                            if (slotted) --shared->serving;
                            shared->heard.erase(id);
                            if (auto it = std::find(shared->waiting.begin(), shared->waiting.end(), id);
                                it != shared->waiting.end())
                                shared->waiting.erase(it);
                            if (auto it = shared->connections.find(id); it != shared->connections.end()) {
                                ::close(it->second);
                                shared->connections.erase(it);
                            }
                        }
                        end_connection(conn);
                    }).detach();
                } catch (const std::system_error&) {
                    std::lock_guard guard(shared->mutex);
                    if (auto it = std::find(shared->waiting.begin(), shared->waiting.end(), id); it != shared->waiting.end())
                        shared->waiting.erase(it);
                    if (auto it = shared->connections.find(id); it != shared->connections.end()) {
                        ::close(it->second);
                        shared->connections.erase(it);
                    }
                    end_connection(conn);
                }
            }
            ::close(loop_fd);
            done->store(true);
        });
    } catch (const std::system_error& e) {
        ::close(loop_fd);
        ::close(fd);
        control->listener_ = -1;
        return fail(fmt::format("Could not start the local server: {}.", e.what()));
    }
    control->status_ = {Status::Kind::running, port, {}};
    return control;
}

LocalApiControl::~LocalApiControl() { (void)shutdown_listener(); }

Result<> LocalApiControl::shutdown_listener() {
    std::lock_guard lock(mutex_);
    if (shut_) return {};
    shut_ = true;
    shared_->stop.store(true);
    if (state_.backend) state_.backend->cancel_inflight();
    std::map<std::uint64_t, int> open;
    {
        std::lock_guard guard(shared_->mutex);
        open.swap(shared_->connections);
    }
    // Their threads see a read or write fail and end; the descriptors here
    // are duplicates, so the threads' own stay valid until they close them.
    for (auto [id, fd] : open) end_connection(fd);
    const auto deadline = std::chrono::steady_clock::now() + shutdown_deadline;
    while (thread_.joinable() && !thread_done_->load() && std::chrono::steady_clock::now() < deadline) {
        (void)knock(state_.port, 100ms);
        if (thread_done_->load()) break;
        std::this_thread::sleep_for(10ms);
    }
    if (thread_.joinable()) {
        if (thread_done_->load()) {
            thread_.join();
        } else {
            thread_.detach();
        }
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
