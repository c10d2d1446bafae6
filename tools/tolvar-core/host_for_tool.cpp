/*
 * Assembles the supervisor and engine host for one data folder, and does so even when no engine
 * program is found.
 */
#include "host_for_tool.h"

#include "engine/locator.h"

namespace tolvar::tool {

namespace fs = std::filesystem;

std::optional<fs::path> engine_program() { return engine::EngineLocator::standard().first_executable(); }

HostRig make_host_rig(const std::string& dir, const db::SharedChatDb& db) {
    engine::SupervisorOptions options;
    options.log_dir = fs::path(dir) / "logs";
    const auto program = engine_program();
    // Without a located program the supervisor still gets a bare program name, while the host is
    // given the message in `unavailable`. Callers therefore receive a complete rig either way.
    auto supervisor = std::shared_ptr<engine::EngineSupervisor>(
        engine::EngineSupervisor::with_options(program.value_or("tolvar-engine"), std::move(options)));
    std::optional<std::string> unavailable;
    if (!program) unavailable = "Tolvar's engine is missing from this install. Reinstall Tolvar to fix it.";
    auto host = engine::EngineHost::create(supervisor, dir, db, unavailable);
    return {supervisor, host};
}

}  // namespace tolvar::tool
