// The plain HTTP transport: really opens connections (libcurl, TLS with the
// system trust store), follows a model file's redirects itself, reads byte
// ranges and streams every answer into the caller's sink.
//
// One rule: https only (plain http only for an HttpRequest to the person's
// own network), no proxy, no redirect followed by the client; what may be
// dialled is judged on the address the client is about to connect to.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "egress/interfaces.h"

namespace tolvar::egress {

struct DirectLimits {
    Duration connect = std::chrono::seconds(20);
    Duration headers = std::chrono::seconds(60);
    // With no per-read limit, an answer that sends no byte this long fails
    // with Network (a stalled download must not block forever).
    Duration stall = std::chrono::seconds(60);
    // How often a waiting request asks the sink whether to stop.
    Duration stop_poll = std::chrono::milliseconds(100);
};

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

class DirectTransport final : public Transport {
public:
    explicit DirectTransport(DirectLimits limits = {}, MonotonicClock clock = nullptr);
    ~DirectTransport() override;

    Fetched<std::uint64_t> fetch(const Request& request, std::optional<std::uint64_t> resume_from, Sink& sink) override;
    Fetched<std::uint64_t> fetch_range(const Request& request, std::uint64_t start, std::uint64_t end,
                                       bool already_confirmed, Sink& sink) override;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Forgets every remembered final address (tests).
void forget_final_addresses();

}  // namespace tolvar::egress
