// A TCP socket of 127.0.0.1 listening on a port the system picked, closed
// when this ends. It is not closed on exec, so a program the test starts
// holds it too, as one a launcher leaked into it would.
#pragma once

#include <netinet/in.h>

#include <cstdint>

namespace tolvar::testing {

class LoopbackListener {
public:
    explicit LoopbackListener(int backlog = 4);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    // -1 and 0 when no socket could be had.
    int fd() const { return fd_; }
    std::uint16_t port() const { return ntohs(address_.sin_port); }
    const sockaddr_in& address() const { return address_; }

private:
    int fd_ = -1;
    sockaddr_in address_{};
};

}  // namespace tolvar::testing
