// IPC channels: a command streams JSON events to the page through one.
//
// A Channel is a shared handle; any thread may send. Each channel numbers
// its messages from 0 and keeps them in send order. When the last holder
// lets go, the page gets the end mark with the number of messages sent. A
// page that reloaded or closed refuses every later send, so holders learn
// to drop the channel.
//
// Frames on the wire: {"index": n, "message": value} and
// {"end": true, "count": n}.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "json.h"

namespace tolvar::ipc {

// One loaded page of a window, as a transport sees it. A reload or close
// makes a new Page (or none); the old one is closed for good.
class Page {
public:
    virtual ~Page() = default;

    bool alive() const { return alive_.load(std::memory_order_acquire); }
    void close() { alive_.store(false, std::memory_order_release); }

    // Hands one frame of one channel to the page. Called under that
    // channel's own lock, so frames of a channel arrive in order.
    virtual bool deliver(std::uint32_t channel_id, std::string frame) = 0;

private:
    std::atomic<bool> alive_{true};
};

class Channel {
public:
    Channel(std::shared_ptr<Page> page, std::uint32_t id);

    std::uint32_t id() const;
    // Sends one event; false once the page is gone or refused it.
    bool send(const json::Value& event) const;
    // Messages sent so far.
    std::uint64_t sent() const;
    // Whether its page is still there to take a message.
    bool open() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

inline constexpr std::string_view channel_prefix = "__CHANNEL__:";

// "__CHANNEL__:" followed by a decimal callback id, else nothing.
std::optional<std::uint32_t> parse_channel_value(std::string_view text);

}  // namespace tolvar::ipc
