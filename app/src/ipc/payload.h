// The payload of one IPC call: a JSON value, or raw bytes; and the reading of
// one call message, the same for every transport.
//
// Payload text is read with a reader that keeps a member given twice (as two
// members), so that argument decoding can refuse it by name ("duplicate
// field `x`") instead of silently keeping one of the two. Text from a page or
// a socket is outside input: nesting is bounded (json::max_depth) and a parsed
// message is taken apart by moving, never by a recursive copy.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json.h"

namespace tolvar::ipc {

struct RawBytes {
    std::vector<std::uint8_t> data;
};

using Payload = std::variant<json::Value, RawBytes>;

// Parses one JSON text; duplicate members are kept in order. Nesting deeper
// than json::max_depth is refused.
json::Parsed<json::Value> parse_payload(std::string_view text);

// One call message: {"id": …, "cmd": "name", "args": {…}} or, for a raw
// payload, "bytes": [0–255, …] in place of "args".
struct CallMessage {
    json::Value id;  // null when the message has none
    std::string command;
    Payload payload;  // the "bytes" as raw bytes, else "args", else an empty object
};

// Why a message is not a call, with its id when one could be read.
struct MessageError {
    json::Value id;
    std::string text;
};

// Takes a parsed message apart. Refused: text that is not JSON (or not
// UTF-8), a value that is not an object, no string "cmd", and "bytes" with
// an element that is not an integer 0–255.
std::expected<CallMessage, MessageError> read_call_message(json::Parsed<json::Value> parsed);

}  // namespace tolvar::ipc
