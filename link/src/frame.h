// The link's frame: a 4-byte big-endian length and a JSON body of at most
// 1,048,576 bytes. Requests, replies and sync frames all travel in it.
//
// One rule: the reader allocates only after the announced length passed the
// limit, so a hostile length costs no memory; a write over the limit writes
// nothing and leaves the stream usable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json.h"
#include "stream.h"

namespace tolvar::link::frame {

inline constexpr std::size_t max_body = 1'048'576;

// The whole frame, length prefix included.
Io<std::string> encode(std::string_view body);
// Writes one body as one frame; the bytes written (body + 4).
Io<std::size_t> write_body(SendStream& stream, std::string_view body);
// None at a clean end before a frame; otherwise the whole frame (N + 4 bytes).
Io<std::optional<std::string>> read_raw(RecvStream& stream, Deadline deadline = std::nullopt);

// Writes a message that has `to_json`.
template <class M>
Io<std::size_t> write(SendStream& stream, const M& message) {
    return write_body(stream, json::dump(to_json(message)));
}

// Reads and decodes a message with `M::from_json`; "bad json" when it does not.
template <class M>
Io<std::optional<M>> read(RecvStream& stream, Deadline deadline = std::nullopt) {
    auto raw = read_raw(stream, deadline);
    if (!raw) return std::unexpected(raw.error());
    if (!*raw) return std::optional<M>{};
    auto value = json::parse(std::string_view(**raw).substr(4));
    if (!value) return std::unexpected(IoError{IoKind::invalid_data, "bad json"});
    auto message = M::from_json(*value);
    if (!message) return std::unexpected(IoError{IoKind::invalid_data, "bad json"});
    return std::optional<M>(std::move(*message));
}

}  // namespace tolvar::link::frame
