// Redialling paired computers after the network changed: the kernel's
// address and link announcements (rtnetlink) and waking from sleep each
// nudge one thread, "tolvar-link-reconnect", which asks the link service to
// reconnect at most once every 500 ms (nudges in between are folded into one
// reconnect once the interval has passed).
#pragma once

#include <chrono>
#include <memory>

namespace tolvar::link::service {
class LinkService;
}

namespace tolvar::chat_app {

inline constexpr std::chrono::milliseconds reconnect_spacing{500};

class LinkReconnect {
public:
    // None when the thread or its descriptors could not be made; without a
    // netlink socket, wake-ups still nudge it.
    // `kernel` off listens to nudges alone (a test's count is then its own).
    static std::unique_ptr<LinkReconnect> start(std::shared_ptr<link::service::LinkService> link, bool kernel = true);
    ~LinkReconnect();
    LinkReconnect(const LinkReconnect&) = delete;
    LinkReconnect& operator=(const LinkReconnect&) = delete;

    void nudge();
    // How many reconnects ran, for tests.
    std::size_t reconnects() const;

    struct State;

private:
    explicit LinkReconnect(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace tolvar::chat_app
