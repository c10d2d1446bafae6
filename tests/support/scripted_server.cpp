#include "support/scripted_server.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

namespace tolvar::testing {
namespace {

std::string lowered(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return std::string(text);
}

// Reads one request; gives up after a few seconds of silence.
std::optional<ReceivedRequest> read_request(int socket) {
    timeval tv{5, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string raw;
    char buffer[4096];
    std::size_t head_end = std::string::npos;
    while ((head_end = raw.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
        if (got <= 0) return std::nullopt;
        raw.append(buffer, static_cast<std::size_t>(got));
    }
    ReceivedRequest request;
    const std::string head = raw.substr(0, head_end);
    std::size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    const std::size_t space = first.find(' ');
    request.method = first.substr(0, space);
    request.target = first.substr(space + 1, first.rfind(' ') - space - 1);
    while (line_end != std::string::npos) {
        const std::size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        request.headers[lowered(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
    }
    std::size_t length = 0;
    if (auto it = request.headers.find("content-length"); it != request.headers.end()) length = std::stoul(it->second);
    while (raw.size() < head_end + 4 + length) {
        const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
        if (got <= 0) return std::nullopt;
        raw.append(buffer, static_cast<std::size_t>(got));
    }
    request.body = raw.substr(head_end + 4, length);
    request.raw = std::move(raw);
    return request;
}

}  // namespace

bool ScriptedConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

bool ScriptedConnection::send_in_pieces(std::string_view bytes, std::size_t piece, std::chrono::milliseconds pause_after) {
    while (!bytes.empty()) {
        const std::size_t take = std::min(piece, bytes.size());
        if (!send(bytes.substr(0, take))) return false;
        bytes.remove_prefix(take);
        pause(pause_after);
    }
    return true;
}

void ScriptedConnection::pause(std::chrono::milliseconds duration) {
    const auto until = std::chrono::steady_clock::now() + duration;
    while (!stopping_.load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::min(duration, std::chrono::milliseconds(5)));
    }
}

bool ScriptedConnection::wait_for_client_close(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    char buffer[256];
    while (!stopping_.load() && std::chrono::steady_clock::now() < until) {
        pollfd waiting{socket_, POLLIN, 0};
        if (::poll(&waiting, 1, 10) <= 0) continue;
        const ssize_t got = ::recv(socket_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
    return false;
}

ScriptedServer::ScriptedServer(Script script, std::optional<std::filesystem::path> socket_path)
    : script_(std::move(script)), socket_path_(std::move(socket_path)) {
    if (socket_path_) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = socket_path_->string();
        std::memcpy(address.sun_path, path.c_str(), std::min(path.size(), sizeof address.sun_path - 1));
        ::unlink(path.c_str());
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("bind " + path + ": " + std::strerror(errno));
        }
    } else {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
        }
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ::listen(listener_, 64);
    acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedServer::~ScriptedServer() {
    stopping_.store(true);
    acceptor_.join();
    for (auto& worker : workers_) worker.join();
    ::close(listener_);
    if (socket_path_) ::unlink(socket_path_->c_str());
}

std::vector<ReceivedRequest> ScriptedServer::requests() const {
    std::lock_guard guard(lock_);
    return requests_;
}

void ScriptedServer::accept_loop() {
    while (!stopping_.load()) {
        pollfd waiting{listener_, POLLIN, 0};
        if (::poll(&waiting, 1, 10) <= 0) continue;
        const int socket = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0) continue;
        if (!socket_path_) {
            int one = 1;
            ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        workers_.emplace_back([this, socket] { serve(socket); });
    }
}

void ScriptedServer::serve(int socket) {
    auto request = read_request(socket);
    if (request) {
        {
            std::lock_guard guard(lock_);
            requests_.push_back(*request);
        }
        ScriptedConnection connection(socket, std::move(*request), stopping_);
        script_(connection);
    }
    ::close(socket);
    finished_.fetch_add(1);
}

std::string http_response(int status, std::string_view body, std::string_view extra_headers) {
    return fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\n{}\r\n{}", status, body.size(), extra_headers, body);
}

std::string chunked(std::string_view body, std::size_t chunk_size) {
    std::string out;
    while (!body.empty()) {
        const std::size_t take = std::min(chunk_size, body.size());
        out += fmt::format("{:x}\r\n", take);
        out.append(body.substr(0, take));
        out += "\r\n";
        body.remove_prefix(take);
    }
    out += "0\r\n\r\n";
    return out;
}

std::string sse_event(std::string_view data) { return fmt::format("data: {}\n\n", data); }

}  // namespace tolvar::testing
