// The app-level commands: build information, launch flags, process ids,
// model state and its event channel, the start-up report, the data id, and
// the bodies the dispatcher answers itself.
//
// What these need from services built elsewhere comes in through
// `AppServices`, a managed state of narrow hooks; a hook not yet wired makes
// its command answer NotImplemented naming what it waits for.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core_error.h"
#include "db/sqlite.h"
#include "ipc/channel.h"
#include "ipc/host.h"
#include "startup/state.h"

namespace tolvar::commands {

enum class ModelState : std::uint8_t { unqualified, loading, ready };
std::string_view model_state_word(ModelState state);

struct VerifiedModelFile {
    std::string name;
    std::string sha256;
};

struct AppServices {
    // Every known launch flag and whether it is on.
    std::function<std::vector<std::pair<std::string, bool>>()> launch_flags_snapshot;
    // The running engine child's process id, if any.
    std::function<std::optional<std::int64_t>()> engine_pid;
    std::function<ModelState()> model_state;
    // The engine outcome while start-up runs, for the data folder.
    std::function<startup::EngineOutcome(const std::filesystem::path& data_dir)> starting_engine_outcome;
    // The engine check after start-up (blocking: placement state, installed
    // models, engine program), for the data folder.
    std::function<startup::EngineOutcome(const std::filesystem::path& data_dir)> engine_check;
    // The settings store's data id (created on first use).
    std::function<Result<std::string>(db::Connection&)> data_id;
    // Accepts the picked file only when it is the qualified model, and
    // stores it in the data folder (blocking).
    std::function<Result<VerifiedModelFile>(const std::filesystem::path& data_dir, const std::string& source_path)>
        run_model_selection;
    // The engine outcome after a selection, clearing the engine when not ok.
    std::function<startup::EngineOutcome()> engine_outcome_after_selection;
};

// The channels opened by model_check_events, in subscription order.
class ModelCheckSubscribers {
public:
    void add(ipc::Channel channel);
    // Sends the word to every subscriber; a failed send removes that one.
    void broadcast(ModelState state);
    std::size_t size();

private:
    std::mutex mutex_;
    std::vector<ipc::Channel> channels_;
};

ModelCheckSubscribers& model_check_subscribers();

// The build facts: version, "unknown" build and the embedded commit.
json::Value build_commit(std::string_view version);
std::string_view app_version();


void register_app_commands(ipc::BodyRegistry& registry);

}  // namespace tolvar::commands
