// The local API's response writers over one connected socket, counting every
// byte that reached the client.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json.h"

namespace tolvar::local_api {

class Wire {
public:
    explicit Wire(int fd) : fd_(fd) {}

    // Whole text with blocking sends; false when a send failed.
    bool write(std::string_view text);
    std::uint64_t written() const { return written_; }
    int fd() const { return fd_; }

    bool json_response(std::uint16_t status, const json::Value& body);
    bool event_stream_head();
    bool data_frame(std::string_view text);
    bool event_frame(const json::Value& event);

private:
    int fd_;
    std::uint64_t written_ = 0;
};

// Compact, with every object's members in ascending byte order.
std::string body_text(const json::Value& value);
// {"error":{"message","type"}}: the OpenAI form, also the server's own refusals.
json::Value error_json(std::string_view type, std::string_view message);
bool send_json_error(Wire& wire, std::uint16_t status, std::string_view type, std::string_view message);

}  // namespace tolvar::local_api
