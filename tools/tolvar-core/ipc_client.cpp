/*
 * Speaks a protocol of one JSON object per line over a Unix stream socket, from a single thread of
 * control. Sending only writes a line and hands back an id; nothing is read until a wait method
 * runs read_message, which takes in one line and files it under replies_ or frames_. Whatever
 * arrives for another call or channel thus stays stored until it is asked for. connect must
 * succeed first, since it sends the token line and consumes the greeting.
 */
#include "ipc_client.h"

#include <algorithm>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace tolvar::tool {

std::expected<IpcClient, std::string> IpcClient::connect(const std::filesystem::path& folder, std::string window,
                                                         std::optional<std::string> token) {
    if (!token) {
        std::ifstream in(folder / "token");
        if (!in) return std::unexpected("no token beside the socket");
        std::stringstream s;
        s << in.rdbuf();
        // The file's whole content becomes the token, with nothing trimmed.
        token = s.str();
    }
    const auto path = (folder / "ipc.sock").native();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path needs room for its closing zero byte as well, hence >=. With Linux's 108-byte
    // sun_path, 107 bytes is the longest path that passes.
    if (path.size() >= sizeof addr.sun_path) return std::unexpected("socket path too long");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(std::strerror(errno));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // Copied before close, which may overwrite errno.
        std::string e = std::strerror(errno);
        ::close(fd);
        return std::unexpected(e);
    }
    // From here the client owns the descriptor, so each early return below closes it through the
    // destructor.
    IpcClient client(fd);
    json::Value hello = json::Value::object();
    hello["token"] = *token;
    hello["window"] = window;
    if (!client.write_line(json::dump(hello))) return std::unexpected("cannot send the token");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The greeting is kept as reply 0.
    if (!client.read_message(deadline)) return std::unexpected("refused");
    // Ids given to calls start at 1, so 0 is free for the greeting. A first line of another kind
    // leaves no entry here and counts as a refusal.
    auto it = client.replies_.find(0);
    if (it == client.replies_.end() || !it->second.ok) return std::unexpected("refused");
    client.replies_.erase(it);
    return client;
}

// Leaves -1 in the source so that its destructor does not close the descriptor now held here.
// scanned_ starts again at 0, which only means that the moved buffer is searched from its
// beginning.
IpcClient::IpcClient(IpcClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      next_id_(other.next_id_),
      replies_(std::move(other.replies_)),
      frames_(std::move(other.frames_)) {}

IpcClient::~IpcClient() {
    if (fd_ >= 0) ::close(fd_);
}

bool IpcClient::write_line(const std::string& line) {
    std::string out = line + "\n";
    std::size_t done = 0;
    while (done < out.size()) {
        // send may accept only part of the line, so the loop goes on from `done`. MSG_NOSIGNAL
        // turns a closed peer into an error return instead of a SIGPIPE that would end the
        // process.
        ssize_t n = ::send(fd_, out.data() + done, out.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Handles a line that is already buffered before it looks at the deadline, so received messages
// are still delivered when the time is up. One recv may bring several lines; each call takes one
// and leaves the rest.
bool IpcClient::read_message(std::chrono::steady_clock::time_point deadline) {
    while (true) {
        auto nl = buffer_.find('\n', scanned_);
        if (nl != std::string::npos) {
            auto message = json::parse(std::string_view(buffer_).substr(0, nl));
            // The line is removed before its validity is checked, so a malformed one makes this
            // call fail but is not met again by the next.
            buffer_.erase(0, nl + 1);
            scanned_ = 0;
            if (!message || !message->is_object()) return false;
            // A reply can be megabytes: its value is moved out, never copied.
            auto& m = *message;
            if (m.contains("ready")) {
                replies_[0] = IpcReply{true, nullptr};
            } else if (m.contains("error")) {
                replies_[0] = IpcReply{false, std::move(m["error"])};
            } else if (m.contains("channel")) {
                frames_[m["channel"].get<std::uint32_t>()].push_back(std::move(m["frame"]));
            } else if (m.contains("id") && m["id"].is_number_integer()) {
                // A line the server could not read is answered with a null id.
                auto id = m["id"].get<std::int64_t>();
                // The presence of the key decides, not its value: {"id":3,"ok":null} is a success
                // with a null result.
                bool ok = m.contains("ok");
                replies_[id] = IpcReply{ok, std::move(ok ? m["ok"] : m["err"])};
            }
            return true;
        }
        // No line break so far, so the next search starts at the new bytes. Without this, a reply
        // of several megabytes would be searched from the start after every recv.
        scanned_ = buffer_.size();
        // Rounded down to whole milliseconds, so a remainder under 1 ms counts as time up.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        // Received straight into the buffer's spare room, all of it, not
        // through a copy and without first zeroing what recv overwrites.
        const std::size_t had = buffer_.size();
        ssize_t n = 0;
        // Offers at least 256 KiB of new room: with 100 bytes held and a small capacity, the size
        // asked for is 262244. The callback returns the size to keep, so a failed recv leaves the
        // earlier bytes as they were.
        buffer_.resize_and_overwrite(std::max(had + (std::size_t{1} << 18), buffer_.capacity()),
                                     [&](char* data, std::size_t room) {
                                         n = ::recv(fd_, data + had, room - had, 0);
                                         return had + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
                                     });
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
    }
}

// args_text is inserted unchecked, so it must be valid JSON without a raw line break, which would
// end the message early. With id 1, command "x" and "{}" the line is {"id":1,"cmd":"x","args":{}}.
std::int64_t IpcClient::send_text(std::string_view command, std::string_view args_text) {
    std::int64_t id = next_id_++;
    write_line(fmt::format(R"({{"id":{},"cmd":{},"args":{}}})", id, json::dump(json::Value(command)), args_text));
    return id;
}

std::int64_t IpcClient::send(std::string_view command, const json::Value& args) {
    return send_text(command, json::dump(args));
}

std::int64_t IpcClient::send_bytes(std::string_view command, const std::vector<std::uint8_t>& bytes) {
    std::int64_t id = next_id_++;
    json::Value message = json::Value::object();
    message["id"] = id;
    message["cmd"] = command;
    message["bytes"] = bytes;
    write_line(json::dump(message));
    return id;
}

// Looks in replies_ before reading, since the reply may have come in during another wait. It is
// handed out once: waiting again for the same id finds nothing stored.
std::optional<IpcReply> IpcClient::wait(std::int64_t id, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        if (auto it = replies_.find(id); it != replies_.end()) {
            IpcReply reply = std::move(it->second);
            replies_.erase(it);
            return reply;
        }
        if (!read_message(deadline)) return std::nullopt;
    }
}

IpcReply IpcClient::call(std::string_view command, const json::Value& args) {
    auto reply = wait(send(command, args));
    // A timeout or closed connection has the same shape as a rejection; only the value "no reply"
    // tells them apart.
    if (!reply) return IpcReply{false, "no reply"};
    return std::move(*reply);
}

void IpcClient::reload() { write_line(R"({"op":"reload"})"); }

bool IpcClient::wait_for(std::uint32_t channel, const std::function<bool(const std::vector<json::Value>&)>& done,
                         std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        // Tested before the first read and after each message, on all frames kept since the
        // connection began. `done` must therefore accept an empty list and expect frames it has
        // already seen.
        if (done(frames_[channel])) return true;
        if (!read_message(deadline)) return false;
    }
}

bool IpcClient::wait_for_end(std::uint32_t channel, std::chrono::milliseconds limit) {
    // The empty test must come first, as back() on an empty vector is undefined.
    return wait_for(channel, [](const std::vector<json::Value>& f) { return !f.empty() && f.back().contains("end"); },
                    limit);
}

}  // namespace tolvar::tool
