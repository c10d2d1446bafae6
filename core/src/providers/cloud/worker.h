// The worker of one chat-server request: a thread that sends the request
// through the gated transport and passes status and body pieces over an
// unbounded channel to the thread that waits for the answer.
//
// One rule: every worker is counted; shutdown_workers stops them all and
// waits for them (at most its limit), so none outlives the process's statics.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "egress/interfaces.h"

namespace tolvar::providers::cloud {

struct WorkerMessage {
    struct Status { std::uint16_t code = 0; std::optional<std::uint64_t> retry_after; };
    struct Chunk { std::string bytes; };
    struct BodyEnd {};
    struct TransportError { egress::FetchError kind{}; };
    std::variant<BodyEnd, Status, Chunk, TransportError> value;
};

struct Channel;

// The waiting end of a worker's channel.
class Stream {
public:
    enum class Wait : std::uint8_t { Message, Timeout, Closed };

    explicit Stream(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
    ~Stream();  // stops the worker's sink; the worker is not waited for
    Stream(Stream&&) = default;

    // Waits at most `step` for the next message.
    Wait next(std::chrono::milliseconds step, WorkerMessage& out);
    // Stops the worker and gives it until `limit` to end its request cleanly.
    void settle(std::chrono::milliseconds limit);
    void stop();

private:
    std::shared_ptr<Channel> channel_;
};

// Starts the worker thread for one request.
Stream start(egress::SharedTransport transport, egress::HttpRequest request);

// Stops every running worker and waits until they have ended or `limit`
// passed; true when none is left. Run once at exit.
inline std::uint64_t whole_seconds(std::chrono::milliseconds d) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

bool shutdown_workers(std::chrono::milliseconds limit = std::chrono::seconds(1));
std::size_t running_workers();

}  // namespace tolvar::providers::cloud
