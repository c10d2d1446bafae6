// Readiness probe of a starting engine: one bounded GET /health with the
// per-start key as a bearer token, over loopback TCP or the engine's UNIX
// socket.
//
// One rule: a probe never blocks past its request limit and never throws;
// anything but a 200 answer means "not yet".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tolvar::engine {

struct EngineEndpoint {
    std::string api_key;
    std::optional<std::string> socket_path;  // absent: TCP on 127.0.0.1
    std::uint16_t port = 0;
    friend bool operator==(const EngineEndpoint&, const EngineEndpoint&) = default;
};

struct ProbeLimits {
    std::chrono::milliseconds connect{500};
    std::chrono::milliseconds read_step{100};
    std::chrono::milliseconds first_data{600'000};
    std::chrono::milliseconds between_data{60'000};
    std::chrono::milliseconds request{5'000};
};

// True when the engine answered /health with status 200.
bool probe_ready(const EngineEndpoint& endpoint, const ProbeLimits& limits);

}  // namespace tolvar::engine
