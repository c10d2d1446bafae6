// The payload of one IPC call: a JSON value, or raw bytes.
//
// Payload text is read with a reader that keeps a member given twice (as two
// members), so that argument decoding can refuse it by name ("duplicate
// field `x`") instead of silently keeping one of the two.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "json.h"

namespace tolvar::ipc {

struct RawBytes {
    std::vector<std::uint8_t> data;
};

using Payload = std::variant<json::Value, RawBytes>;

// Parses one JSON text; duplicate members are kept in order.
json::Parsed<json::Value> parse_payload(std::string_view text);

// The payload a call message carries, the same for every transport: its
// "bytes" array as raw bytes, else its "args", else an empty object.
Payload message_payload(const json::Value& message);

}  // namespace tolvar::ipc
