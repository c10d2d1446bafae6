// The sync commands of the Sharing section: the status with its peers and
// prompts, the switches and answers, forgetting a peer, and "Sync now"; and
// the pages that follow "sync-status-changed".
//
// One rule: each store step runs under the writer connection's lock, and a
// session with another device runs only after that lock is let go, so a
// slow device never holds the store.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core_error.h"
#include "ipc/channel.h"
#include "ipc/host.h"
#include "sync/peers.h"
#include "sync_listener.h"

namespace tolvar::commands::sync {

inline constexpr std::string_view status_changed_event = "sync-status-changed";
inline constexpr std::string_view sync_stopped_text = "Sync stopped unexpectedly.";

// The pages that listen for status changes; a channel whose send fails is dropped.
class SyncListeners {
public:
    void add(const ipc::Channel& channel);
    // Sends the event to every page.
    void status_changed();
    std::size_t size();

private:
    std::mutex mutex_;
    std::vector<ipc::Channel> channels_;
};

// What the commands need of the device link, filled by the app.
struct SyncLink {
    // One whole session as the dialler; a link failure as CoreError::DeviceLink.
    std::function<Result<>(const std::string& key)> sync_now;
    // The same on a thread of its own; returns at once, the result dropped.
    std::function<void(const std::string& key)> sync_in_background;
    // The start-up catch-up (one session after another with every sync peer
    // switched on and not paused), then the background rounds the sync
    // frequency asks for; returns at once.
    std::function<void()> sync_all_in_background;
    // Whether the connection is metered now; empty: never.
    std::function<bool()> metered;
    std::shared_ptr<SyncListeners> listeners = std::make_shared<SyncListeners>();
    // What the device link hands other devices' sync streams to.
    std::shared_ptr<tolvar::link::endpoint::SyncListener> listener;
};

json::Value status_peer_json(const tolvar::sync::SyncPeer& peer);
json::Value pairing_prompt_json(const tolvar::sync::PairingPrompt& prompt);

void register_sync_commands(ipc::BodyRegistry& registry);

}  // namespace tolvar::commands::sync
