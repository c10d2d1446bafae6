/*
 * Runs both halves of a link stream over a blocking local socket. The two ends share one
 * PairFaults, so a break through either end fails later writes, finishes and reads on both. A read
 * waits in poll on the socket and on its end's own wake pipe, then checks the flags before it
 * touches the socket. stop() and break_now() set their flag before they wake anyone; in the other
 * order a woken reader could take a lost connection for a clean end.
 */
#include "stream_pair.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace tolvar::link {

namespace {

IoError lost() { return IoError{IoKind::broken, "connection lost"}; }

}  // namespace

// The deadline is one point in time for the whole buffer, not a fresh limit for each piece: 8
// bytes may arrive as 3 and then 5, with `at` going 0, 3, 8. An empty buffer succeeds without a
// read.
bool read_exact(RecvStream& stream, std::span<char> into, Deadline deadline, IoError* error) {
    std::size_t at = 0;
    while (at < into.size()) {
        auto n = stream.read(into.subspan(at), deadline);
        if (!n || *n == 0) {
            if (error) *error = n ? IoError{IoKind::unexpected_eof, "end of stream"} : n.error();
            return false;
        }
        at += *n;
    }
    return true;
}

SocketEnd::SocketEnd(int fd, std::shared_ptr<PairFaults> faults) : fd_(fd), faults_(std::move(faults)) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

SocketEnd::~SocketEnd() {
    ::close(fd_);
    if (wake_[0] >= 0) ::close(wake_[0]), ::close(wake_[1]);
}

Io<> SocketEnd::write(std::string_view bytes) {
    // A test knob only: the writer stands for a slow network.
    if (auto us = faults_->delay_us.load(); us > 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (faults_->broken) return std::unexpected(lost());
        // send may take only part, say 6 of 10 bytes, so the loop goes on from `at`. MSG_NOSIGNAL
        // makes a closed far end an error here instead of a SIGPIPE.
        auto n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(lost());
        }
        if (n == 0) return std::unexpected(IoError{IoKind::write_zero, ""});
        at += static_cast<std::size_t>(n);
    }
    return {};
}

Io<> SocketEnd::finish() {
    if (faults_->broken) return std::unexpected(lost());
    ::shutdown(fd_, SHUT_WR);
    return {};
}

Io<std::size_t> SocketEnd::read(std::span<char> into, Deadline deadline) {
    while (true) {
        if (faults_->broken || stopped_) return std::unexpected(lost());
        int wait_ms = -1;
        if (deadline) {
            // Rounded up, so 0.3 ms left still waits 1 ms instead of timing out early.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) return std::unexpected(IoError{IoKind::timed_out, "timed out"});
            wait_ms = static_cast<int>(std::min<std::int64_t>(left, 1 << 30));
        }
        pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        int ready = ::poll(p, wake_[0] >= 0 ? 2 : 1, wait_ms);
        if (ready < 0 && errno != EINTR) return std::unexpected(lost());
        if (ready <= 0) continue;
        // The byte from stop() wakes poll with nothing on the socket, where recv would block.
        if (faults_->broken || stopped_) return std::unexpected(lost());
        auto n = ::recv(fd_, into.data(), into.size(), 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::unexpected(lost());
        }
        // A broken connection reads as an end too; only a finished one is clean.
        if (n == 0 && faults_->broken) return std::unexpected(lost());
        return static_cast<std::size_t>(n);
    }
}

void SocketEnd::stop() {
    stopped_ = true;
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
}

void SocketEnd::break_now() {
    faults_->broken = true;
    ::shutdown(fd_, SHUT_RDWR);
}

void PairBreaker::break_now() const {
    if (auto end = a.lock()) end->break_now();
    if (auto end = b.lock()) end->break_now();
}

Io<StreamPair> StreamPair::make() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return std::unexpected(IoError{IoKind::not_connected, std::strerror(errno)});
    StreamPair pair;
    pair.faults_ = std::make_shared<PairFaults>();
    pair.a_ = std::make_shared<SocketEnd>(fds[0], pair.faults_);
    pair.b_ = std::make_shared<SocketEnd>(fds[1], pair.faults_);
    return pair;
}

}  // namespace tolvar::link
