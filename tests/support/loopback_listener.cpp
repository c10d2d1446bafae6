/*
 * Binds port 0 on the loopback address and reads back the port the system chose.
 */
#include "support/loopback_listener.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tolvar::testing {

LoopbackListener::LoopbackListener(int backlog) {
    address_.sin_family = AF_INET;
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // getsockname takes the size of the buffer here and overwrites address_, which until then
    // holds port 0.
    socklen_t length = sizeof address_;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) != 0 ||
        ::listen(fd_, backlog) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &length) != 0) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        // Clearing the port makes port() answer 0 after a failure at any step.
        address_.sin_port = 0;
    }
}

LoopbackListener::~LoopbackListener() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace tolvar::testing
