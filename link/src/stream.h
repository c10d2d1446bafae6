// The byte stream every link message travels on: a send half that writes and
// finishes, a receive half that reads until a deadline. Whatever carries the
// bytes (an in-memory pipe here, a QUIC stream later) implements these two.
//
// One rule: each half has one owner at a time; a read returns what is there
// (at least one byte), 0 only at a clean end, and an error once the stream
// broke. stop() wakes a reader that waits, so a task can end another's read.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tolvar::link {

enum class IoKind {
    invalid_data,        // the other side sent something this side cannot decode
    invalid_input,       // this side was handed something it cannot send
    unexpected_eof,
    write_zero,
    broken,              // the stream or its connection went away
    timed_out,
    permission_denied,   // the ledger gate refused the connection
    not_connected,
};

struct IoError {
    IoKind kind = IoKind::broken;
    std::string text;
};

template <class T = void>
using Io = std::expected<T, IoError>;

using Clock = std::chrono::steady_clock;
// None waits without limit.
using Deadline = std::optional<Clock::time_point>;

class SendStream {
public:
    virtual ~SendStream() = default;
    // Writes every byte or fails.
    virtual Io<> write(std::string_view bytes) = 0;
    // A clean end after the bytes written so far.
    virtual Io<> finish() = 0;
};

class RecvStream {
public:
    virtual ~RecvStream() = default;
    // At least one byte into `into`, 0 at a clean end; timed_out at the deadline.
    virtual Io<std::size_t> read(std::span<char> into, Deadline deadline) = 0;
    // Ends a read that waits (and every later one) with broken.
    virtual void stop() = 0;
};

struct Duplex {
    std::shared_ptr<SendStream> send;
    std::shared_ptr<RecvStream> recv;
};

// Reads exactly into.size() bytes; false on any end or error before that.
bool read_exact(RecvStream& stream, std::span<char> into, Deadline deadline, IoError* error = nullptr);

}  // namespace tolvar::link
