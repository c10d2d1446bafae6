#include "chat_app/link_reconnect.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <optional>
#include <thread>

#include "service.h"
#include "thread_name.h"

namespace tolvar::chat_app {

struct LinkReconnect::State {
    std::shared_ptr<link::service::LinkService> link;
    int wake = -1;
    int netlink = -1;
    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> reconnects{0};
    ~State() {
        if (wake >= 0) ::close(wake);
        if (netlink >= 0) ::close(netlink);
    }
};

namespace {

int open_netlink() {
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads what is waiting; true when it held an announcement from the kernel.
bool drain(int fd) {
    bool announced = false;
    std::array<char, 8192> buffer{};
    for (;;) {
        sockaddr_nl from{};
        socklen_t length = sizeof from;
        auto n = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n <= 0) return announced;
        // Only the kernel (port 0) speaks for the network.
        if (from.nl_pid == 0) announced = true;
    }
}

void run(const std::shared_ptr<LinkReconnect::State>& state) {
    thread_name::set_current("tolvar-link-reconnect");
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> last;
    bool pending = false;
    while (!state->stopping) {
        int timeout = -1;
        if (pending && last) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*last + reconnect_spacing - Clock::now());
            timeout = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        std::array<pollfd, 2> fds{pollfd{state->wake, POLLIN, 0}, pollfd{state->netlink, POLLIN, 0}};
        const int count = state->netlink >= 0 ? 2 : 1;
        if (::poll(fds.data(), count, timeout) < 0 && errno != EINTR) return;
        if (state->stopping) return;
        if (fds[0].revents & POLLIN) {
            std::uint64_t value = 0;
            if (::read(state->wake, &value, sizeof value) == sizeof value) pending = true;
        }
        if (count == 2 && (fds[1].revents & POLLIN) && drain(state->netlink)) pending = true;
        if (!pending) continue;
        if (last && Clock::now() < *last + reconnect_spacing) continue;
        pending = false;
        last = Clock::now();
        state->link->reconnect();
        ++state->reconnects;
    }
}

}  // namespace

std::unique_ptr<LinkReconnect> LinkReconnect::start(std::shared_ptr<link::service::LinkService> link, bool kernel) {
    auto state = std::make_shared<State>();
    state->link = std::move(link);
    state->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state->wake < 0) return nullptr;
    if (kernel) state->netlink = open_netlink();
    try {
        std::thread([state] { run(state); }).detach();
    } catch (const std::system_error&) {
        return nullptr;
    }
    return std::unique_ptr<LinkReconnect>(new LinkReconnect(std::move(state)));
}

LinkReconnect::~LinkReconnect() {
    // The thread may be inside a reconnect; it ends after it, holding its own share.
    state_->stopping = true;
    nudge();
}

void LinkReconnect::nudge() {
    const std::uint64_t one = 1;
    (void)!::write(state_->wake, &one, sizeof one);
}

std::size_t LinkReconnect::reconnects() const { return state_->reconnects.load(); }

}  // namespace tolvar::chat_app
