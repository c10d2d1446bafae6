// How the developer tool runs the engine on a data folder: the chat engine
// host the app would build there (its log in the folder's "logs"), found by
// the standard engine locator.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "db/chat_db.h"
#include "engine/host.h"
#include "engine/supervisor.h"

namespace tolvar::tool {

struct HostRig {
    std::shared_ptr<engine::EngineSupervisor> supervisor;
    std::shared_ptr<engine::EngineHost> host;
};

// The engine program the standard locator finds first.
std::optional<std::filesystem::path> engine_program();
HostRig make_host_rig(const std::string& dir, const db::SharedChatDb& db);

}  // namespace tolvar::tool
