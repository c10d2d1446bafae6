// The response side of the engine's HTTP/1.1 transport: head parsing, body
// framing (fixed length, until close, chunked) and one bounded read step.
//
// One rule: nothing the engine sends can make the app buffer without bound or
// block longer than one receive step. The head is capped at 64 KiB, a chunk
// line at 4096 bytes, and every receive waits at most the socket's receive
// time-out. The decoding is split from the socket (ResponseDecoder) so that
// any split of the bytes gives the same result.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tolvar::engine {

enum class IoErrorKind : std::uint8_t { os, invalid_input, invalid_data, unexpected_eof, timed_out };

struct IoError {
    IoErrorKind kind = IoErrorKind::os;
    std::string text;
    int os_code = 0;  // errno for kind os

    static IoError from_errno(int code);
    friend bool operator==(const IoError&, const IoError&) = default;
};

template <class T>
using IoResult = std::expected<T, IoError>;

// Turns the bytes of one response, in arrival order and cut anywhere, into
// its status and its decoded body bytes.
class ResponseDecoder {
public:
    // Appends the body bytes that `bytes` completes to `body`.
    IoResult<void> feed(std::string_view bytes, std::string& body);
    // The peer closed the connection: whether that ends the body or is an error.
    IoResult<void> closed();

    std::optional<std::uint16_t> status() const { return status_; }
    bool head_pending() const { return std::holds_alternative<HeadPending>(framing_); }
    bool complete() const { return complete_; }

private:
    struct HeadPending {};
    struct FixedLength { std::uint64_t remaining = 0; };
    struct UntilClose {};
    struct Chunked { std::string line; };
    enum class ChunkStep : std::uint8_t { size_line, chunk_data, skip_line_end, trailer_lines, done };

    IoResult<void> parse_head(std::string_view head);
    IoResult<void> feed_body(std::string_view bytes, std::string& body);
    IoResult<void> feed_chunked(Chunked& chunked, std::string_view bytes, std::string& body);

    std::string head_buffer_;
    std::variant<HeadPending, FixedLength, UntilClose, Chunked> framing_;
    ChunkStep chunk_step_ = ChunkStep::size_line;
    std::uint8_t skip_count_ = 2;
    std::uint64_t chunk_remaining_ = 0;
    std::optional<std::uint16_t> status_;
    bool complete_ = false;
};

struct ReadStep {
    struct Bytes { std::string bytes; };
    struct Idle {};
    struct End {};
    using Variant = std::variant<Bytes, Idle, End, IoError>;
    Variant value;

    template <class T> bool is() const { return std::holds_alternative<T>(value); }
    template <class T> const T& as() const { return std::get<T>(value); }
};

enum class SocketKind : std::uint8_t { tcp, unix_stream };

// One open request and the decoding of its response. Owns the socket.
class EngineConnection {
public:
    // `read_step` is the socket's receive time-out.
    EngineConnection(int socket, SocketKind kind, std::chrono::nanoseconds read_step)
        : socket_(socket), kind_(kind), read_step_(read_step) {}
    EngineConnection(EngineConnection&& other) noexcept;
    EngineConnection& operator=(EngineConnection&& other) noexcept;
    EngineConnection(const EngineConnection&) = delete;
    EngineConnection& operator=(const EngineConnection&) = delete;
    ~EngineConnection();

    // Receives (8192 bytes at most each) until body bytes decode, the body
    // ends or a receive times out. Bytes that decode to nothing (a head or
    // trailer sent slowly) keep the step going for at most one read step,
    // then it answers Idle so the caller can check its cancel flags.
    ReadStep next_chunk();
    std::optional<std::uint16_t> status() const { return decoder_.status(); }
    SocketKind kind() const { return kind_; }

private:
    int socket_ = -1;
    SocketKind kind_;
    std::chrono::nanoseconds read_step_;
    ResponseDecoder decoder_;
};

// Reads the rest of the body: fails with "response timed out" after
// `idle_budget` consecutive idle steps and "response body too large" past
// `byte_cap` bytes (exactly the cap is accepted).
IoResult<std::string> read_body(EngineConnection& connection, std::uint64_t idle_budget, std::uint64_t byte_cap);

}  // namespace tolvar::engine
