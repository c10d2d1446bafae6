// Tiny models made once per program, and the engine program and sitter the
// companion tests start for real.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/supervisor.h"
#include "support/temp_dir.h"

namespace tolvar::testing {

// make-tiny-model.mjs with the kind and extra arguments, cached by name.
std::filesystem::path tiny_model(const std::string& name, const std::string& kind, std::vector<std::string> extra = {});
std::filesystem::path engine_program();
// The companion supervisor options, behind the app's sitter.
engine::SupervisorOptions test_supervisor_options();

// While it lives, the engines started meanwhile follow an empty script
// (TOLVAR_ENGINE_SCRIPT): a text that holds an end line ends them, and each
// body they are asked to rank is kept.
class EngineScript {
public:
    EngineScript();
    ~EngineScript();
    EngineScript(const EngineScript&) = delete;
    EngineScript& operator=(const EngineScript&) = delete;

    // The bodies the engines were asked to rank, in order, across restarts.
    std::vector<std::string> ranked() const;

    TempDir dir;
};

// While it lives, the failure-injection gate `point` holds the code that
// reaches it until another thread has run `meddle`; then lets it go on.
class MeddleAtGate {
public:
    MeddleAtGate(const std::filesystem::path& gate, const std::string& point, std::function<void()> meddle);
    ~MeddleAtGate();
    MeddleAtGate(const MeddleAtGate&) = delete;
    MeddleAtGate& operator=(const MeddleAtGate&) = delete;

private:
    std::thread meddler_;
};

}  // namespace tolvar::testing

#include <memory>

#include "db/chat_db.h"
#include "engine/host.h"
#include "support/temp_dir.h"

namespace tolvar::testing {

// A data folder whose "model.gguf" is the tiny chat model, proved as the
// qualified model, and an engine host over the real engine attached for
// extraction and answers. The model's settings give it `ctx`.
class QualifiedRig {
public:
    explicit QualifiedRig(std::uint32_t ctx = 2048);
    ~QualifiedRig();

    TempDir dir;
    std::filesystem::path data;
    db::SharedChatDb db;
    std::shared_ptr<engine::EngineSupervisor> supervisor;
    std::shared_ptr<engine::EngineHost> host;
};

}  // namespace tolvar::testing
