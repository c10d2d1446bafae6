// A real HTTP server on 127.0.0.1 (or a UNIX socket) whose replies a test
// scripts byte by byte: split anywhere, stalled, cut off or malformed.
//
// Each accepted connection reads one request (head and Content-Length body)
// and then runs the script on its own thread; the connection closes when the
// script returns. The destructor stops accepting and joins every thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tolvar::testing {

struct ReceivedRequest {
    std::string raw;  // head and body exactly as received
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
};

class ScriptedConnection {
public:
    ScriptedConnection(int socket, ReceivedRequest request, const std::atomic<bool>& stopping)
        : socket_(socket), request_(std::move(request)), stopping_(stopping) {}

    const ReceivedRequest& request() const { return request_; }
    // False once the client has gone.
    bool send(std::string_view bytes);
    // Sends in pieces of `piece` bytes with a pause after each.
    bool send_in_pieces(std::string_view bytes, std::size_t piece, std::chrono::milliseconds pause);
    void pause(std::chrono::milliseconds duration);
    // Waits until the client closes its side; false after `limit`.
    bool wait_for_client_close(std::chrono::milliseconds limit);

private:
    int socket_;
    ReceivedRequest request_;
    const std::atomic<bool>& stopping_;
};

using Script = std::function<void(ScriptedConnection&)>;

class ScriptedServer {
public:
    // TCP on 127.0.0.1 at a free port, or the UNIX socket at `socket_path`.
    explicit ScriptedServer(Script script, std::optional<std::filesystem::path> socket_path = std::nullopt);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::vector<ReceivedRequest> requests() const;
    // Connections whose script has finished (the client saw the close).
    std::size_t finished_connections() const { return finished_.load(); }

private:
    void accept_loop();
    void serve(int socket);

    Script script_;
    std::optional<std::filesystem::path> socket_path_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> finished_{0};
    mutable std::mutex lock_;
    std::vector<ReceivedRequest> requests_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

// Response builders.
std::string http_response(int status, std::string_view body, std::string_view extra_headers = "");
std::string chunked(std::string_view body, std::size_t chunk_size);
std::string sse_event(std::string_view data);  // "data: {data}\n\n"

}  // namespace tolvar::testing
