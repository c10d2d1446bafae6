// The quick-ask shortcut: the person's own desktop-wide shortcut text
// ("quickAskAccel"), on while the setting "quickAsk" is on.
//
// One rule: a changed text is removed before the new one is registered, so
// at most one quick-ask shortcut is ever held.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "ipc/host.h"

namespace tolvar::quick_ask {

// Managed state: the shortcut held, and the chat quick ask writes to (kept
// for the run only, so a restart begins a new chat at the first question).
struct QuickAskState {
    std::atomic<bool> blocked{false};
    std::mutex mutex;
    std::optional<std::string> registered;

    std::optional<std::string> thread() {
        std::lock_guard lock(thread_mutex_);
        return thread_;
    }
    void set_thread(std::optional<std::string> id) {
        std::lock_guard lock(thread_mutex_);
        thread_ = std::move(id);
    }
    // The chat a turn in progress was given before its ask returns, so its
    // questions reach this window while it waits.
    void set_asking(std::optional<std::string> id) {
        std::lock_guard lock(thread_mutex_);
        asking_ = std::move(id);
    }
    bool owns(const std::optional<std::string>& id) {
        std::lock_guard lock(thread_mutex_);
        return id && (id == thread_ || id == asking_);
    }

private:
    std::mutex thread_mutex_;
    std::optional<std::string> thread_;
    std::optional<std::string> asking_;
};

void set_hotkey(QuickAskState& state, bool enabled, const std::string& accel);

// A press of the quick-ask shortcut that the lock let through (main thread):
// on a thread of its own, the window shows when the current terms are
// accepted, and nothing happens otherwise.
void on_hotkey(ipc::Host& app);

}  // namespace tolvar::quick_ask
