// The model commands (hardware, catalogue, installed models, recommendation,
// import, delete, rename, default, per-model settings, speed bench and the
// default-switch notice), the model hub commands (hub.cpp) and the model
// checks other commands lean on (model_checks.cpp).
//
// One rule: a command decodes, runs one service operation as exactly one
// blocking task (the three synchronous ones in place) and encodes; a task
// that ends without an answer is "the operation ended unexpectedly".
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_error.h"
#include "engine/host.h"
#include "ipc/decode.h"
#include "ipc/host.h"
#include "models/downloads_hub.h"
#include "models/service/service.h"
#include "startup/report.h"

namespace tolvar::commands::models {

inline constexpr std::string_view ended_unexpectedly = "the operation ended unexpectedly";
// The reply of a blocking task that ended without an answer.
ipc::CommandFailure lost_task();

// `settings` of "models_settings_set": an object, or an array of 7 (or 6,
// without storageStreaming) values in field order.
ipc::Parsed<tolvar::models::ModelSettingsView> read_model_settings_view(const json::Value& value);

// --- Model checks for other commands.

// The engine part of "startup_state" once start-up ended.
startup::EngineOutcome startup_model_outcome(const std::filesystem::path& data_dir,
                                             const std::shared_ptr<tolvar::models::ModelsService>& service);
Result<tolvar::models::fit::SpaceCheckView> space_check_for_model(std::string_view id,
                                                                  tolvar::models::DownloadsHub& downloads,
                                                                  tolvar::models::ModelsService& service);
enum class SystemDownloadOutcome { started, already_running, not_needed, refused };
std::string_view word(SystemDownloadOutcome outcome);
Result<SystemDownloadOutcome> start_system_model_download(engine::EngineHost& host);
bool no_installed_models(tolvar::models::ModelsService& service);

void register_model_commands(ipc::BodyRegistry& registry);
void register_hub_commands(ipc::BodyRegistry& registry);

}  // namespace tolvar::commands::models
