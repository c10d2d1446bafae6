/*
 * Builds HTTP/1.1 responses as text and pushes them through one blocking write loop that counts
 * bytes as the socket takes them. A plain answer is a single json_response; a streamed one needs
 * event_stream_head first and data or event frames after it. A false from any writer means the
 * text did not go out whole.
 */
#include "local_api/wire.h"

#include <sys/socket.h>

#include <cerrno>

#include <fmt/format.h>

namespace tolvar::local_api {

namespace {

// An unlisted status still gets a complete status line: 418 goes out as "418 Unknown".
std::string_view reason(std::uint16_t status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 413: return "Payload Too Large";
        case 421: return "Misdirected Request";
        case 423: return "Locked";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Unknown";
    }
}

// Carries no Content-Length, since the length is unknown when streaming starts; the client learns
// of the end by the connection closing.
constexpr std::string_view stream_head =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n";

}  // namespace

bool Wire::write(std::string_view text) {
    while (!text.empty()) {
        // A client gone away must end this write, never the process.
        auto sent = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
        // A signal came before any byte was taken, so the same text is tried again.
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        // Counted per send, not per call: if 6 of 10 bytes go out and the next send fails, write
        // returns false but written() has grown by 6.
        written_ += static_cast<std::uint64_t>(sent);
        text.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

bool Wire::json_response(std::uint16_t status, const json::Value& body) {
    const std::string text = body_text(body);
    return write(fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: "
                             "close\r\n\r\n{}",
                             status, reason(status), text.size(), text));
}

bool Wire::event_stream_head() { return write(stream_head); }

// The text must hold no line break of its own, because a line break ends the data field and a
// blank line ends the frame.
bool Wire::data_frame(std::string_view text) { return write(fmt::format("data: {}\n\n", text)); }

bool Wire::event_frame(const json::Value& event) {
    // Stays "message", the event-stream default, when the event is no object or its "type" is no
    // string.
    std::string name = "message";
    if (event.is_object()) {
        auto type = event.find("type");
        if (type != event.end() && type->is_string()) name = type->get<std::string>();
    }
    return write(fmt::format("event: {}\ndata: {}\n\n", name, body_text(event)));
}

std::string body_text(const json::Value& value) { return json::dump(json::sorted_members(value)); }

json::Value error_json(std::string_view type, std::string_view message) {
    return json::Value{{"error", {{"message", message}, {"type", type}}}};
}

bool send_json_error(Wire& wire, std::uint16_t status, std::string_view type, std::string_view message) {
    return wire.json_response(status, error_json(type, message));
}

}  // namespace tolvar::local_api
