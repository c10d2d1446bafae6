// The local API server on 127.0.0.1, as the rest of the app drives it:
// started, moved or stopped to follow the settings, stopped before an erase.
//
// Not built yet: `RecordingServer` stands in. It serves nothing; it records
// every call and answers as the real server would about its port (it binds
// the port for a moment and lets go), so a port another program holds is
// refused with local_api_port_taken.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "core_error.h"

namespace tolvar::local_api {

class LocalServer {
public:
    virtual ~LocalServer() = default;
    // Makes the server match: off, or listening on the port.
    virtual Result<> apply(bool enabled, std::uint16_t port) = 0;
    virtual void stop() = 0;
};

struct ServerCall {
    enum class Kind : std::uint8_t { apply, stop };
    Kind kind = Kind::apply;
    bool enabled = false;
    std::uint16_t port = 0;
};

class RecordingServer final : public LocalServer {
public:
    Result<> apply(bool enabled, std::uint16_t port) override;
    void stop() override;

    std::vector<ServerCall> calls();
    // The port it would be serving, or 0 when off.
    std::uint16_t serving_port();

private:
    std::mutex mutex_;
    std::vector<ServerCall> calls_;
    std::uint16_t serving_ = 0;
};

}  // namespace tolvar::local_api
