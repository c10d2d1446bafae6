// The quick-capture shortcut: one fixed desktop-wide shortcut, on while the
// setting "quickCapture" is on.
//
// One rule: the feed's blocked flag is true exactly when the shortcut is
// wanted and the last registration failed.
#pragma once

#include <atomic>
#include <mutex>
#include <string_view>

namespace tolvar::quick_capture {

inline constexpr std::string_view shortcut = "CommandOrControl+Shift+M";

// Managed state.
struct QuickCaptureFeed {
    std::atomic<bool> blocked{false};
    std::mutex mutex;
    bool registered = false;
};

// Registers or removes the shortcut; failures go to standard error.
void set_hotkey(QuickCaptureFeed& feed, bool enabled);

}  // namespace tolvar::quick_capture
