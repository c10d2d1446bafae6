// The quick-capture shortcut: one fixed desktop-wide shortcut, on while the
// setting "quickCapture" is on, and the feed that carries each capture to
// the main window's page.
//
// One rule: the feed's blocked flag is true exactly when the shortcut is
// wanted and the last registration failed.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/channel.h"

namespace tolvar::quick_capture {

inline constexpr std::string_view shortcut = "CommandOrControl+Shift+M";

// Managed state.
struct QuickCaptureFeed {
    std::atomic<bool> blocked{false};
    std::mutex mutex;
    bool registered = false;

    // The one receiver of captures; a new subscription replaces the old.
    void subscribe(ipc::Channel channel);
    // Hands the capture (none: nothing usable was copied) to the subscriber,
    // in press order; dropped without one.
    void deliver(const std::optional<std::string>& text);

private:
    std::mutex subscriber_mutex_;
    std::function<void(const std::optional<std::string>&)> subscriber_;
};

// Registers or removes the shortcut; failures go to standard error.
void set_hotkey(QuickCaptureFeed& feed, bool enabled);

}  // namespace tolvar::quick_capture
