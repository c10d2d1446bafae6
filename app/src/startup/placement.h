// The data folder on disk and the model shipped with the app: resolving and
// creating the folder, the process-wide placement values of the shipped
// model, and the engine outcome shown while a start-up runs.
//
// One rule: the first recorded placement failure is the one shown, for the
// life of the process.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "startup/report.h"

namespace tolvar::startup {

// $XDG_DATA_HOME/tolvar, or ~/.local/share/tolvar, created owner-only
// (0700); the error text says why it could not be resolved or made.
std::expected<std::filesystem::path, std::string> resolve_data_folder();

// --- The shipped model.

// The shipped model under the install ("share/tolvar/models"), when present.
std::optional<std::filesystem::path> bundled_model_path(const std::filesystem::path& program);

extern std::atomic<bool> placement_install_started;
extern std::atomic<bool> placement_install_finished;
void record_placement_failure(std::string text);
std::optional<std::string> bundled_model_placement_detail();
// The install job: copies the shipped model in when there is one, then
// proves the stored model and reports the model state.
void place_shipped_model(const std::filesystem::path& program, const std::filesystem::path& data_dir);
// Proves "model.gguf" (in the background's time) and makes it the configured model.
void check_stored_model(const std::filesystem::path& data_dir);

// The engine outcome while start-up runs: by the model file and the engine
// program as they are now.
EngineOutcome starting_engine_outcome(const std::filesystem::path& data_dir);

// The running program's path.
std::expected<std::filesystem::path, std::string> own_program_path();

}  // namespace tolvar::startup
