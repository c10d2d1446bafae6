/*
 * Serves commands to local clients over a UNIX socket in builds with test hooks; other builds get
 * stubs that start nothing. One thread accepts connections and gives each a detached thread, which
 * checks the hello, then reads line after line and passes calls to Host::invoke. Replies and
 * channel frames may come from other threads, so writes to a connection are serialised by its own
 * lock. The Impl mutex guards the stop flag, the list of live connections and the count of those
 * not yet admitted. Stopping ends the accept thread first, then shuts the connections down and
 * waits until the list is empty.
 */
#include "ipc/headless_transport.h"

#include "engine/random.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <initializer_list>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <openssl/crypto.h>

namespace tolvar::ipc {

#if TOLVAR_TEST_HOOKS

namespace {

using Clock = std::chrono::steady_clock;

// Reads errno, so it must be called before anything else that could change it.
CoreError io_failure(std::string_view what) {
    return errors::StorageFailure{fmt::format("{}: {}", what, std::strerror(errno))};
}

Result<std::string> fresh_token() {
    auto hex = engine::random_hex(32);
    if (!hex) return std::unexpected(CoreError::storage("no random bytes for the token"));
    return std::move(*hex);
}

Result<> prepare_folder(const std::filesystem::path& folder) {
    // An existing folder is accepted here and judged below. Only the last path component is
    // created, so the parent must already exist.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(io_failure("cannot create the socket folder"));
    struct stat st{};
    // lstat does not follow a symbolic link, so a link to a directory fails the S_ISDIR test. The
    // mask 077 picks out the group and other bits: mode 0750 leaves 050 and is refused, 0700
    // leaves 0.
    if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(io_failure("cannot read the socket folder"));
    // Someone else's folder, or one others can enter, could hold a socket or
    // token we did not make.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return std::unexpected(CoreError::storage("the socket folder must be ours with mode 0700"));
    return {};
}

// One client connection: one loaded "page".
struct Connection : std::enable_shared_from_this<Connection> {
    explicit Connection(int fd) : fd(fd) {}
    // The descriptor closes with the last owner. A responder still waiting for its command is an
    // owner, so the number cannot be reused for another client while a reply is pending.
    ~Connection() { ::close(fd); }

    int fd;
    std::mutex write_mutex;
    // Set on the first failed send and never cleared, under write_mutex. A failure may leave half
    // a line on the wire, and anything sent after it would be read as the rest of that line.
    bool broken = false;
    std::string window;
    // Guards the page pointer, which a reload replaces while other threads may be asking for it.
    std::mutex page_mutex;
    std::shared_ptr<Page> page;

    bool write_line(std::string out) {
        out.push_back('\n');
        return write_pieces({out});
    }

    // The pieces of one line go out back to back, under one lock, without
    // first being copied into one string: a list reply runs to megabytes.
    bool write_pieces(std::initializer_list<std::string_view> pieces) {
        // A private array of pointer and length pairs, because the loop below advances them after
        // a partial send. The bytes themselves stay with the caller, who must keep them alive
        // until this returns.
        std::vector<iovec> parts;
        parts.reserve(pieces.size());
        for (auto piece : pieces)
            if (!piece.empty()) parts.push_back(iovec{const_cast<char*>(piece.data()), piece.size()});
        std::lock_guard lock(write_mutex);
        if (broken) return false;
        std::size_t next = 0;
        while (next < parts.size()) {
            msghdr message{};
            message.msg_iov = parts.data() + next;
            message.msg_iovlen = parts.size() - next;
            // MSG_NOSIGNAL turns a vanished client into an error return; without it the process
            // would receive SIGPIPE. The send timeout set in accept_loop also ends up here as a
            // failure and breaks the connection.
            ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                broken = true;
                return false;
            }
            // Step past what went out: whole pieces, then into the one cut short.
            auto left = static_cast<std::size_t>(n);
            while (next < parts.size() && left >= parts[next].iov_len) left -= parts[next++].iov_len;
            // With pieces of 10, 100 and 2 bytes and 60 sent, the loop skips the first piece and
            // leaves 50. The second piece then starts 50 bytes further on with 50 to go, and the
            // next sendmsg begins there.
            if (left > 0) {
                parts[next].iov_base = static_cast<char*>(parts[next].iov_base) + left;
                parts[next].iov_len -= left;
            }
        }
        return true;
    }

    std::shared_ptr<Page> current_page() {
        std::lock_guard lock(page_mutex);
        return page;
    }
};

// Holds its connection weakly because the connection owns the page; a strong pointer would form a
// cycle and the descriptor would never be closed.
class SocketPage : public Page {
public:
    explicit SocketPage(std::weak_ptr<Connection> connection) : connection_(std::move(connection)) {}

    // False means the frame was not fully sent: the page is closed, the connection is gone or the
    // write failed. The frame is pasted in unquoted, so it must already be JSON text.
    bool deliver(std::uint32_t channel_id, std::string frame) override {
        if (!alive()) return false;
        auto c = connection_.lock();
        if (!c) return false;
        return c->write_line(fmt::format(R"({{"channel":{},"frame":{}}})", channel_id, frame));
    }

private:
    std::weak_ptr<Connection> connection_;
};

// Keeps the connection alive until the command has replied. If the client has left by then, the
// write fails and its result is ignored.
class SocketResponder : public Responder {
public:
    SocketResponder(std::shared_ptr<Connection> c, json::Value id) : connection_(std::move(c)), id_(std::move(id)) {}
    // The answer is already JSON text and goes out between head and tail as a piece of its own, so
    // a large one is not copied again. The last piece carries the line break that write_line would
    // otherwise add.
    void resolve(std::string json_text) override {
        const std::string head = R"({"id":)" + json::dump(id_) + R"(,"ok":)";
        connection_->write_pieces({head, json_text, "}\n"});
    }
    void reject(json::Value value) override {
        connection_->write_line(fmt::format(R"({{"id":{},"err":{}}})", json::dump(id_), json::dump(value)));
    }

private:
    std::shared_ptr<Connection> connection_;
    json::Value id_;
};

// `closed` also stands for a failed poll or recv, so callers treat an error like a client that
// hung up.
enum class LineEnd { line, closed, too_long, timed_out };

// Reads one line. deadline: the whole line must be in by then; stall: once a
// line has begun, each further piece must come within this long.
LineEnd read_line(int fd, std::string& buffer, std::string& line, std::size_t max_bytes,
                  std::optional<Clock::time_point> deadline, std::optional<std::chrono::milliseconds> stall) {
    std::size_t scanned = 0;  // bytes already searched for the line break
    while (true) {
        auto nl = buffer.find('\n', scanned);
        if (nl != std::string::npos) {
            // The index of the line break is the length of the line, so a line of exactly
            // max_bytes passes and one byte more is refused.
            if (nl > max_bytes) return LineEnd::too_long;
            line = buffer.substr(0, nl);
            // Bytes after the line break stay in the buffer for the next call. The same buffer
            // must therefore be passed for the whole life of a connection, or a message sent
            // together with the hello would be lost.
            buffer.erase(0, nl + 1);
            return LineEnd::line;
        }
        // The next search starts at the new bytes only; searching from the start after every chunk
        // would make a long line cost quadratic time.
        scanned = buffer.size();
        // Checked before more is received, so the buffer never grows beyond max_bytes plus one
        // chunk.
        if (buffer.size() > max_bytes) return LineEnd::too_long;
        int timeout = -1;
        if (deadline) {
            // Rounded up, so a remainder of 0.4 ms still waits 1 ms and does not count as expired.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) return LineEnd::timed_out;
            timeout = static_cast<int>(std::min<long long>(left, INT32_MAX));
        }
        // An empty buffer means no line has begun, so with no deadline the timeout stays -1 and an
        // idle client may wait without limit. With 800 ms left to the deadline and a stall limit
        // of 500 ms, poll waits 500 ms.
        if (stall && !buffer.empty()) {
            int limit = static_cast<int>(std::min<long long>(stall->count(), INT32_MAX));
            timeout = timeout < 0 ? limit : std::min(timeout, limit);
        }
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, timeout);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return LineEnd::closed;
        if (r == 0) return LineEnd::timed_out;
        char chunk[65536];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return LineEnd::closed;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

std::string error_line(const json::Value& id, std::string_view text) {
    return fmt::format(R"({{"id":{},"err":{}}})", json::dump(id), json::dump(json::Value(text)));
}

// Asks the kernel for the peer's user id, so the answer does not depend on anything the client
// sends. A failed query counts as a different user.
bool same_user(int fd) {
    struct ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == ::geteuid();
}

bool token_matches(const std::string& offered, const std::string& token) {
    // The lengths must be equal before the comparison, which reads token.size() bytes from both
    // strings.
    if (offered.size() != token.size()) return false;
    return CRYPTO_memcmp(offered.data(), token.data(), token.size()) == 0;
}

}  // namespace

struct HeadlessTransport::Impl {
    Host& host;
    HeadlessLimits limits;
    std::filesystem::path folder;
    std::string token;
    int listen_fd = -1;
    std::thread accept_thread;
    // Guards stopping, live and unauthenticated.
    std::mutex mutex;
    std::condition_variable changed;  // stopping set, or a connection ended
    bool stopping = false;
    // Connections being served; each removes itself when it ends, so a
    // closed client costs nothing for the rest of the run.
    std::list<std::shared_ptr<Connection>> live;
    // Raised by accept_loop for each connection it takes on, and lowered once by serve when the
    // hello is decided, or by accept_loop if no thread could be started.
    std::size_t unauthenticated = 0;

    Impl(Host& h, HeadlessLimits l) : host(h), limits(l) {}

    void accept_loop() {
        // Limits the message to one per run of failed accepts; the next success arms it again.
        bool reported = false;
        while (true) {
            int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            // Saved at once, because taking the mutex may change errno.
            const int error = errno;
            std::unique_lock lock(mutex);
            if (stopping) {
                if (fd >= 0) ::close(fd);
                return;
            }
            if (fd < 0) {
                if (error == EINTR) continue;
                // Out of descriptors, most likely: the listener works again
                // once one is free, so the app keeps its socket.
                if (!reported)
                    fmt::print(stderr, "tolvar: the headless socket could not accept a connection: {}; trying again\n",
                               std::strerror(error));
                reported = true;
                // Waits on the condition variable, not in a plain sleep, so stop() can end the
                // pause early; the mutex is released meanwhile.
                changed.wait_for(lock, limits.accept_retry, [this] { return stopping; });
                continue;
            }
            reported = false;
            // With the default limit of 8, a ninth client still waiting to prove its token is
            // turned away. The busy line is sent without blocking, since this thread holds the
            // mutex that all connections need.
            if (unauthenticated >= limits.unauthenticated) {
                constexpr std::string_view busy = "{\"error\":\"busy\"}\n";
                (void)::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                ::close(fd);
                continue;
            }
            // A client that stops reading its replies must not hold a
            // command's thread in send() for ever.
            const auto stall = std::chrono::duration_cast<std::chrono::microseconds>(limits.frame_stall).count();
            // Splits microseconds into the two timeval fields: a stall of 1500 ms gives 1 second
            // and 500000 microseconds.
            timeval send_limit{static_cast<time_t>(stall / 1000000), static_cast<suseconds_t>(stall % 1000000)};
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
            // A reply of megabytes goes out in one send where the system
            // allows it, not in turns with the client's reads.
            const int send_buffer = 4 << 20;
            ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
            // From here the Connection owns the descriptor, and no path below closes it by hand.
            auto c = std::make_shared<Connection>(fd);
            // Listed and counted before the thread starts. The mutex is held until the end of this
            // pass, so the new thread cannot lower the count or leave the list too early.
            live.push_back(c);
            ++unauthenticated;
            try {
                // The thread is detached, so stop() cannot join it and waits for the list to empty
                // instead. That wait is also what keeps `this` valid for the thread.
                std::thread([this, c] {
                    serve(c);
                    finished(c);
                }).detach();
            } catch (const std::system_error&) {
                // Takes back both entries; with no thread to hold it, the connection is then
                // released and its descriptor closed.
                live.remove(c);
                --unauthenticated;
            }
        }
    }

    void finished(const std::shared_ptr<Connection>& c) {
        std::lock_guard lock(mutex);
        live.remove(c);
        // Notified with the mutex held, so stop() cannot see the empty list and let the Impl be
        // destroyed while this call still uses the condition variable.
        changed.notify_all();
    }

    // The hello, within its size and time; true when the token matched.
    bool admit(Connection& c, std::string& buffer) {
        std::string line;
        if (!same_user(c.fd)) return false;
        // The deadline covers the whole hello, so sending it byte by byte does not buy more time.
        if (read_line(c.fd, buffer, line, limits.hello_bytes, Clock::now() + limits.hello_time, std::nullopt) !=
            LineEnd::line)
            return false;
        auto hello = parse_payload(line);
        if (!hello || !hello->is_object()) return false;
        auto offered = hello->find("token");
        if (offered == hello->end() || !offered->is_string() || !token_matches(offered->get<std::string>(), token))
            return false;
        const auto window = hello->find("window");
        // A missing or non-string window means "main". Other labels are admitted as given;
        // Host::invoke refuses the calls of a window it does not know.
        c.window = window != hello->end() && window->is_string() ? window->get<std::string>() : "main";
        return true;
    }

    void serve(const std::shared_ptr<Connection>& c) {
        std::string buffer, line;
        // The hello is decided before a page exists, so a refused client never reaches handle().
        // Its place among the waiting connections is given back on both outcomes.
        const bool admitted = admit(*c, buffer);
        {
            std::lock_guard lock(mutex);
            --unauthenticated;
        }
        if (!admitted) {
            c->write_line(R"({"error":"refused"})");
            ::shutdown(c->fd, SHUT_RDWR);
            return;
        }
        {
            std::lock_guard lock(c->page_mutex);
            c->page = std::make_shared<SocketPage>(c);
        }
        c->write_line(R"({"ready":true})");

        while (true) {
            auto end = read_line(c->fd, buffer, line, limits.frame_bytes, std::nullopt, limits.frame_stall);
            // No id could be read from an unfinished line, so the error carries null. The
            // connection then ends, because the rest of the long line could not be told from a new
            // message.
            if (end == LineEnd::too_long)
                c->write_line(error_line(nullptr, fmt::format("invalid message: longer than {} bytes", limits.frame_bytes)));
            if (end != LineEnd::line) break;
            handle(c, line);
        }
        // The client went away (or was closed): its page is gone with it.
        if (auto page = c->current_page()) page->close();
        ::shutdown(c->fd, SHUT_RDWR);
    }

    void handle(const std::shared_ptr<Connection>& c, std::string_view line) {
        auto parsed = parse_payload(line);
        if (parsed && parsed->is_object()) {
            // An object with this op is a reload whatever else it contains, and it gets no reply
            // line.
            if (auto op = parsed->find("op"); op != parsed->end() && *op == "reload") {
                // Closing and replacing happen under one lock, so current_page() returns either
                // the page from before the reload or the new one. Calls already running keep the
                // old, closed page.
                std::lock_guard lock(c->page_mutex);
                c->page->close();
                c->page = std::make_shared<SocketPage>(c);
                return;
            }
        }
        // A parse failure is passed on as well, so text that is not JSON and JSON that is not a
        // call are answered in the same way.
        auto message = read_call_message(std::move(parsed));
        if (!message) {
            c->write_line(error_line(message.error().id, message.error().text));
            return;
        }
        Call call;
        call.command = std::move(message->command);
        call.payload = std::move(message->payload);
        call.window = c->window;
        call.resolver = std::make_shared<Resolver>(std::make_shared<SocketResponder>(c, std::move(message->id)));
        // Taken when the call is read: its channels stay tied to this page even if a reload
        // follows.
        call.page = c->current_page();
        // A command that is not asynchronous runs on this connection's thread, so the next line is
        // read only after it returns.
        host.invoke(std::move(call));
    }
};

HeadlessTransport::HeadlessTransport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// An earlier explicit stop() does no harm, since the second one returns at the stopping flag.
HeadlessTransport::~HeadlessTransport() { stop(); }

const std::filesystem::path& HeadlessTransport::folder() const { return impl_->folder; }

Result<std::unique_ptr<HeadlessTransport>> HeadlessTransport::start(Host& host, const std::filesystem::path& folder,
                                                                    HeadlessLimits limits) {
    TRY(prepare_folder(folder));
    auto impl = std::make_unique<Impl>(host, limits);
    impl->folder = folder;
    impl->token = TRY(fresh_token());

    const auto token_path = folder / headless_token_name;
    ::unlink(token_path.c_str());
    // The old file is unlinked first and O_EXCL insists on creating a new one, so the token never
    // lands in an existing file with other permissions or behind a link.
    int tfd = ::open(token_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (tfd < 0) return std::unexpected(io_failure("cannot write the token"));
    bool written = ::write(tfd, impl->token.data(), impl->token.size()) == static_cast<ssize_t>(impl->token.size());
    ::close(tfd);
    if (!written) return std::unexpected(io_failure("cannot write the token"));

    const auto socket_path = folder / headless_socket_name;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must also hold the terminating zero: with its 108 bytes on Linux, a path of 107 is
    // the longest accepted.
    if (socket_path.native().size() >= sizeof addr.sun_path) return std::unexpected(CoreError::storage("socket path too long"));
    std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.native().size() + 1);
    ::unlink(socket_path.c_str());
    impl->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (impl->listen_fd < 0) return std::unexpected(io_failure("cannot make the socket"));
    // bind refuses a path that exists, hence the unlink before it. The mode is set before listen,
    // and until listen no client can connect.
    if (::bind(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::chmod(socket_path.c_str(), 0600) != 0 || ::listen(impl->listen_fd, 16) != 0) {
        // The failure is built before the close, which could overwrite errno.
        auto e = io_failure("cannot listen on the socket");
        ::close(impl->listen_fd);
        return std::unexpected(e);
    }
    // The Impl stays at the same address when its unique_ptr moves into the transport, so the
    // thread may keep this pointer; stop() joins the thread before the Impl goes.
    Impl* raw = impl.get();
    impl->accept_thread = std::thread([raw] { raw->accept_loop(); });
    return std::unique_ptr<HeadlessTransport>(new HeadlessTransport(std::move(impl)));
}

Result<std::unique_ptr<HeadlessTransport>> HeadlessTransport::start_from_env(Host& host) {
    const char* folder = std::getenv(headless_dir_variable);
    // An unset or empty variable is a success holding a null pointer, so callers must tell null
    // apart from an error.
    if (!folder || !*folder) return std::unique_ptr<HeadlessTransport>();
    return start(host, folder);
}

void HeadlessTransport::stop() {
    if (!impl_) return;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->stopping) return;
        // Set before the listener is shut down: the shutdown wakes accept4, and accept_loop leaves
        // only if it then finds the flag.
        impl_->stopping = true;
        impl_->changed.notify_all();
    }
    ::shutdown(impl_->listen_fd, SHUT_RDWR);
    if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
    ::close(impl_->listen_fd);
    {
        // The accept thread has been joined, so the list can only shrink. Shutting a socket down
        // makes its blocked read return, and the wait releases the mutex so finished() can remove
        // the entry. A command still running on a connection's thread is waited for too.
        std::unique_lock lock(impl_->mutex);
        for (auto& c : impl_->live) ::shutdown(c->fd, SHUT_RDWR);
        impl_->changed.wait(lock, [this] { return impl_->live.empty(); });
    }
    ::unlink((impl_->folder / headless_socket_name).c_str());
    ::unlink((impl_->folder / headless_token_name).c_str());
}

#else

// The header only declares Impl, and unique_ptr needs a complete type to delete it, so even the
// build without hooks defines one.
struct HeadlessTransport::Impl {};

HeadlessTransport::HeadlessTransport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HeadlessTransport::~HeadlessTransport() = default;
void HeadlessTransport::stop() {}
const std::filesystem::path& HeadlessTransport::folder() const {
    static const std::filesystem::path none;
    return none;
}
Result<std::unique_ptr<HeadlessTransport>> HeadlessTransport::start(Host&, const std::filesystem::path&, HeadlessLimits) {
    return std::unexpected(CoreError(errors::NotInThisBuild{"the headless command transport"}));
}
// Null and not an error, unlike start(), so an app can call this in either build.
Result<std::unique_ptr<HeadlessTransport>> HeadlessTransport::start_from_env(Host&) {
    return std::unique_ptr<HeadlessTransport>();
}

#endif

}  // namespace tolvar::ipc
