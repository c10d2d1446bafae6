// A UDP relay for the link's tests: it stands between a client and a
// server on 127.0.0.1 and can drop every datagram both ways on request.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "quic/endpoint.h"

namespace tolvar::testing {

// A UDP relay between a client and a server that can go silent both ways,
// as a network that vanished does.
class Relay {
public:
    explicit Relay(const link::quic::Address& server) : server_(server) {
        front_ = bound_socket();
        back_ = bound_socket();
        ::connect(back_, server.get(), server.length);
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    ~Relay() {
        thread_.request_stop();
        thread_.join();
        ::close(front_);
        ::close(back_);
    }
    link::quic::Address address() const {
        link::quic::Address a;
        a.length = sizeof a.storage;
        ::getsockname(front_, reinterpret_cast<sockaddr*>(&a.storage), &a.length);
        return a;
    }
    std::atomic<bool> drop{false};

private:
    static int bound_socket() {
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        auto any = *link::quic::Address::parse("127.0.0.1:0");
        ::bind(fd, any.get(), any.length);
        return fd;
    }
    void run(std::stop_token stop) {
        std::vector<char> buf(65536);
        link::quic::Address client;
        while (!stop.stop_requested()) {
            pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
            if (::poll(fds, 2, 20) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                client.length = sizeof client.storage;
                auto n = ::recvfrom(front_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&client.storage),
                                    &client.length);
                if (n > 0 && !drop) (void)::send(back_, buf.data(), static_cast<std::size_t>(n), 0);
            }
            if (fds[1].revents & POLLIN) {
                auto n = ::recv(back_, buf.data(), buf.size(), 0);
                if (n > 0 && !drop && client.length)
                    (void)::sendto(front_, buf.data(), static_cast<std::size_t>(n), 0, client.get(), client.length);
            }
        }
    }
    link::quic::Address server_;
    int front_ = -1, back_ = -1;
    std::jthread thread_;
};

}  // namespace tolvar::testing
