/*
 * Opens one non-blocking stream socket to the engine, sends a fixed HTTP request and judges the
 * status line of the answer. probe_ready sets a single deadline at entry, and connecting, sending
 * and reading all draw on it, so a slow step leaves less time for the next. Waiting goes through
 * wait_for, which sleeps in short steps to let the loops look at the deadline again. A failure at
 * any stage returns false, and the Socket closes its descriptor on the way out.
 */
#include "engine/health_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

namespace tolvar::engine {
namespace {

using Clock = std::chrono::steady_clock;

// Owns the descriptor, so each early return closes it; it is passed by reference because a copy
// would close the same descriptor twice.
struct Socket {
    int fd = -1;
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};

// Never negative, since poll takes a negative timeout as no limit: with a cap of 100 ms, 250 ms
// left gives 100, 30 gives 30, and a passed deadline gives 0.
int millis_until(Clock::time_point deadline, std::chrono::milliseconds cap) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::clamp(left, std::chrono::milliseconds(0), cap).count());
}

// Waits for `events` on fd, at most until the deadline and at most `step`.
bool wait_for(int fd, short events, Clock::time_point deadline, std::chrono::milliseconds step) {
    pollfd p{fd, events, 0};
    for (;;) {
        int rc = ::poll(&p, 1, millis_until(deadline, step));
        if (rc > 0) return true;
        if (rc == 0) return false;
        if (errno != EINTR) return false;
    }
}

bool connect_bounded(Socket& s, const EngineEndpoint& endpoint, Clock::time_point deadline,
                     std::chrono::milliseconds connect_limit) {
    sockaddr_storage address{};
    socklen_t length = 0;
    if (endpoint.socket_path) {
        auto* un = reinterpret_cast<sockaddr_un*>(&address);
        // A path that fills sun_path is refused too, which leaves room for the closing zero that
        // the zeroed address supplies.
        if (endpoint.socket_path->size() >= sizeof un->sun_path) return false;
        un->sun_family = AF_UNIX;
        std::memcpy(un->sun_path, endpoint.socket_path->data(), endpoint.socket_path->size());
        length = sizeof(sockaddr_un);
        s.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&address);
        in->sin_family = AF_INET;
        in->sin_port = htons(endpoint.port);
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof(sockaddr_in);
        s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    }
    if (s.fd < 0) return false;
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&address), length) == 0) return true;
    if (errno != EINPROGRESS && errno != EAGAIN) return false;
    auto connect_deadline = std::min(deadline, Clock::now() + connect_limit);
    if (!wait_for(s.fd, POLLOUT, connect_deadline, connect_limit)) return false;
    // Writable only means the connect has finished; SO_ERROR tells whether it succeeded.
    int error = 0;
    socklen_t size = sizeof error;
    return ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

}  // namespace

bool probe_ready(const EngineEndpoint& endpoint, const ProbeLimits& limits) {
    const auto deadline = Clock::now() + limits.request;
    Socket s;
    if (!connect_bounded(s, endpoint, deadline, limits.connect)) return false;

    const std::string request = fmt::format(
        "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\nConnection: close\r\n\r\n",
        endpoint.api_key);
    std::string_view rest = request;
    while (!rest.empty()) {
        // Without MSG_NOSIGNAL, an engine that closes the connection here would raise SIGPIPE,
        // which by default ends this process.
        ssize_t n = ::send(s.fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n > 0) {
            rest.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(s.fd, POLLOUT, deadline, limits.read_step))
            continue;
        if (Clock::now() >= deadline) return false;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        return false;
    }

    // Only the status line matters: "HTTP/1.1 200 ...".
    std::string head;
    while (head.find("\r\n") == std::string::npos && head.size() < 256) {
        if (Clock::now() >= deadline) return false;
        if (!wait_for(s.fd, POLLIN, deadline, limits.read_step)) continue;
        char buffer[256];
        ssize_t n = ::recv(s.fd, buffer, sizeof buffer, 0);
        // The engine closed the connection; what arrived before that is still judged below.
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return false;
        }
        head.append(buffer, static_cast<std::size_t>(n));
    }
    std::string_view line(head);
    line = line.substr(0, line.find("\r\n"));
    if (!line.starts_with("HTTP/1.")) return false;
    auto space = line.find(' ');
    // The code must end after three digits: "HTTP/1.1 200" has its space at 8 and size 12,
    // "HTTP/1.1 200 OK" has a space at 12, and a code of 2000 fails both tests.
    return space != std::string_view::npos && line.substr(space + 1).starts_with("200") &&
           (line.size() == space + 4 || line[space + 4] == ' ');
}

}  // namespace tolvar::engine
