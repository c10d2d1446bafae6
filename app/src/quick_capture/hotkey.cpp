/*
 * Turns the fixed capture shortcut on or off and passes captures to the page's channel.
 * Registration and subscription have separate mutexes, so a slow registration does not hold up a
 * delivery.
 */
#include "quick_capture/hotkey.h"

#include <cstdio>

#include <fmt/core.h>

#include "shell/global_shortcut.h"

namespace tolvar::quick_capture {

void set_hotkey(QuickCaptureFeed& feed, bool enabled) {
    std::lock_guard lock(feed.mutex);
    shell::record_shortcut_call(fmt::format("quick capture set {}", enabled ? "on" : "off"));
    // After a failure registered stays false, so calling again with enabled tries again; once
    // registered, a repeat does nothing.
    if (enabled && !feed.registered) {
        if (auto done = shell::register_global_shortcut(shortcut); done) {
            feed.registered = true;
        } else {
            fmt::print(stderr, "quick capture hotkey: {}\n", done.error());
        }
    } else if (!enabled && feed.registered) {
        shell::unregister_global_shortcut(shortcut);
        feed.registered = false;
    }
    feed.blocked.store(enabled && !feed.registered);
}

}  // namespace tolvar::quick_capture

namespace tolvar::quick_capture {

void QuickCaptureFeed::subscribe(ipc::Channel channel) {
    auto send = [channel = std::move(channel)](const std::optional<std::string>& text) {
        (void)channel.send(json::Value{{"text", text ? json::Value(*text) : json::Value(nullptr)}});
    };
    std::lock_guard lock(subscriber_mutex_);
    subscriber_ = std::move(send);
}

void QuickCaptureFeed::deliver(const std::optional<std::string>& text) {
    // Held during the send, which keeps captures in order; the subscriber must not subscribe or
    // deliver from inside it.
    std::lock_guard lock(subscriber_mutex_);
    if (subscriber_) subscriber_(text);
}

}  // namespace tolvar::quick_capture
