// The engine commands (state, events, log tail, memory check, load, unload)
// and the engine-state observer that turns every supervisor change into an
// EngineStateView for the subscribed pages.
//
// One rule: the observer copies the host's notes and lets go of them before
// it writes to the store or sends to any page, so a slow page never holds a
// reader of the host.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "db/chat_db.h"
#include "engine/host.h"
#include "engine/supervisor.h"
#include "ipc/channel.h"
#include "ipc/host.h"

namespace tolvar::commands::engine_commands {

inline constexpr std::string_view load_ended_text = "loading ended unexpectedly";
inline constexpr std::string_view preflight_ended_text = "the memory check ended unexpectedly";

// The pages that follow the engine; a channel whose send fails is dropped.
class EngineListeners {
public:
    // Sends the view to every channel, keeping those that took it.
    void broadcast(const json::Value& view);
    // Sends the current view first; keeps the channel only when that send
    // succeeded. The view is read under the lock every change is sent under,
    // so no change falls between the view a page is sent and its place in
    // the list (one may come twice: the same view again).
    bool add(const ipc::Channel& channel, const std::function<json::Value()>& current);
    std::size_t size();

private:
    std::mutex mutex_;
    std::vector<ipc::Channel> channels_;
};

// Registered once with the chat supervisor, before its first start.
class EngineStateObserver {
public:
    EngineStateObserver(std::weak_ptr<tolvar::engine::EngineHost> host, db::SharedChatDb store,
                        std::shared_ptr<EngineListeners> listeners);
    void operator()(const tolvar::engine::EngineState& state) const;

private:
    std::weak_ptr<tolvar::engine::EngineHost> host_;
    db::SharedChatDb store_;
    std::shared_ptr<EngineListeners> listeners_;
};

void register_engine_commands(ipc::BodyRegistry& registry);

}  // namespace tolvar::commands::engine_commands
