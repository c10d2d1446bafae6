#include "local_api/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/core.h>

namespace tolvar::local_api {

namespace {

// Binds 127.0.0.1:port for a moment, as the real server's listener would.
Result<> probe_port(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(CoreError(errors::LocalApiStartFailed{std::strerror(errno)}));
    int yes = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int err = errno;
    if (rc == 0 && ::listen(fd, 1) != 0) {
        rc = -1;
        err = errno;
    }
    ::close(fd);
    if (rc == 0) return {};
    if (err == EADDRINUSE) return std::unexpected(CoreError(errors::LocalApiPortTaken{port}));
    return std::unexpected(CoreError(errors::LocalApiStartFailed{std::strerror(err)}));
}

void note(const ServerCall& call) {
#if TOLVAR_TEST_HOOKS
    // Tests of the running app read the recorded calls from its output.
    if (call.kind == ServerCall::Kind::stop) {
        fmt::print(stderr, "[local-api] recorded stop\n");
    } else {
        fmt::print(stderr, "[local-api] recorded apply enabled={} port={}\n", call.enabled, call.port);
    }
    std::fflush(stderr);
#else
    (void)call;
#endif
}

}  // namespace

Result<> RecordingServer::apply(bool enabled, std::uint16_t port) {
    std::lock_guard lock(mutex_);
    calls_.push_back({ServerCall::Kind::apply, enabled, port});
    note(calls_.back());
    if (!enabled) {
        serving_ = 0;
        return {};
    }
    if (serving_ == port) return {};
    TRY(probe_port(port));
    serving_ = port;
    return {};
}

void RecordingServer::stop() {
    std::lock_guard lock(mutex_);
    calls_.push_back({ServerCall::Kind::stop, false, 0});
    note(calls_.back());
    serving_ = 0;
}

std::vector<ServerCall> RecordingServer::calls() {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::uint16_t RecordingServer::serving_port() {
    std::lock_guard lock(mutex_);
    return serving_;
}

}  // namespace tolvar::local_api
