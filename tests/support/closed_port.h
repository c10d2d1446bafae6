// A TCP port of 127.0.0.1 held bound but never listening: a connection to
// it is refused at once, and no other program can take it while it lives.
#pragma once

#include <cstdint>

namespace tolvar::testing {

class ClosedPort {
public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;

    // 0 when no port could be held.
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace tolvar::testing
