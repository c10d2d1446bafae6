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
#include "inference/qualified_model.h"

namespace tolvar::tool {

struct HostRig {
    std::shared_ptr<engine::EngineSupervisor> supervisor;
    std::shared_ptr<engine::EngineHost> host;
};

// The engine program the standard locator finds first.
std::optional<std::filesystem::path> engine_program();
HostRig make_host_rig(const std::string& dir, const db::SharedChatDb& db);

// The folder's engine host attached for extraction and answers, its
// "model.gguf" configured as the app's start-up configures it.
class AttachedHost {
public:
    AttachedHost(const std::string& dir, const db::SharedChatDb& db) : rig_(make_host_rig(dir, db)) {
        // A file that fails its proof leaves no configured model: the request
        // then reports that, as it would in the app.
        (void)inference::reconnect_stored_model(inference::DataPaths::under(dir).model);
        inference::attach_engine_host(rig_.host);
    }
    ~AttachedHost() {
        inference::detach_engine_host();
        inference::clear_engine();
        rig_.host->unload();
    }
    AttachedHost(const AttachedHost&) = delete;
    AttachedHost& operator=(const AttachedHost&) = delete;

private:
    HostRig rig_;
};

}  // namespace tolvar::tool
