// The model checks that other commands lean on: the engine part of the
// start-up state, the download space check, the system model's download and
// whether any model is installed. Each runs as its command's one blocking task.
#include <cstdlib>
#include <system_error>

#include "chat_app/chat_app.h"
#include "commands/models.h"
#include "inference/data_paths.h"
#include "models/download_manager.h"
#include "models/hub.h"
#include "startup/disk_space.h"
#include "startup/placement.h"
#include "startup/run.h"

namespace tolvar::commands::models {

namespace fs = std::filesystem;
using startup::EngineOutcome;
using Kind = startup::EngineOutcome::Kind;

namespace {

// The shipped model's state, or, once a model file is in place, the engine program's.
EngineOutcome placement_state(const fs::path& data_dir, const fs::path& engine_path) {
    // With the error code passed, a path that cannot be examined does not throw; it counts as no
    // model file and takes the first branch.
    std::error_code ec;
    if (!fs::is_regular_file(inference::DataPaths::under(data_dir).model, ec))
        return startup::starting_engine_outcome(data_dir);
    return startup::engine_binary_outcome(engine_path);
}

}  // namespace

// Starts from the shipped model's placement and corrects it with what the installed list says.
// Without a service, or when the list cannot be read, the placement stands unchanged.
EngineOutcome startup_model_outcome(const fs::path& data_dir,
                                    const std::shared_ptr<tolvar::models::ModelsService>& service) {
    const fs::path engine_path = chat_app::engine_binary_path();
    EngineOutcome placed = placement_state(data_dir, engine_path);
    if (!service) return placed;
    auto views = service->installed();
    if (!views) return placed;
    bool default_system = false, local_runs = false;
    for (const auto& v : *views) {
        // The two tests treat an unset runs_here differently: a system model counts only on a
        // definite true, while a model from another source counts unless it is a definite false.
        if (v.is_default && v.source == tolvar::models::ModelSource::system && v.runs_here == true) default_system = true;
        if (v.source != tolvar::models::ModelSource::system && v.runs_here != false) local_runs = true;
    }
    // These three outcomes do not matter when the default is a system model that runs here. For
    // example, not_found becomes ok in that case, while an outcome of another kind is still
    // reported.
    const bool no_engine_needed =
        placed.kind == Kind::no_model_selected || placed.kind == Kind::not_found || placed.kind == Kind::version_mismatch;
    if (default_system && no_engine_needed) return {Kind::ok};
    // No model was selected at start-up, but a non-system model is installed, so the engine
    // program's own state becomes the answer.
    if (placed.kind == Kind::no_model_selected && local_runs) return startup::engine_binary_outcome(engine_path);
    return placed;
}

// Gathers the inputs of the space view: the row's total size, the free bytes at the models folder
// and the bytes of a partial download already on disk. An id that find_row does not know ends in
// an error before the disk is looked at.
Result<tolvar::models::fit::SpaceCheckView> space_check_for_model(std::string_view id,
                                                                  tolvar::models::DownloadsHub&,
                                                                  tolvar::models::ModelsService& service) {
    const tolvar::models::ModelRow* row = tolvar::models::hub::find_row(id);
    if (!row)
        return std::unexpected(CoreError(errors::ModelOperation{
            std::string(id) + " is not in the model catalogue or your search results"}));
    const auto on_disk = tolvar::models::partial_bytes(service.engine()->installed_models().dirs(), id);
    startup::disk_space::RealSpaceProbe space;
    const auto free = space.available_bytes(service.models_folder());
    std::vector<tolvar::models::fit::SpaceTier> tiers;
    for (const auto& tier : service.setup_tier_sizes()) tiers.push_back({tier.id, tier.tier, tier.size_bytes, true});
    return tolvar::models::fit::SpaceCheckView::make(std::string(id), tolvar::models::row_total(*row), free, on_disk,
                                                     std::move(tiers));
}

// These words go out as the reply of the system download command, so changing one changes what the
// page receives.
std::string_view word(SystemDownloadOutcome outcome) {
    switch (outcome) {
        case SystemDownloadOutcome::started: return "started";
        case SystemDownloadOutcome::already_running: return "already_running";
        case SystemDownloadOutcome::not_needed: return "not_needed";
        case SystemDownloadOutcome::refused: return "refused";
    }
    // Reached only by a value outside the listed enumerators. With no default label, a compiler
    // that checks switches can point out a new enumerator that has no word.
    return "refused";
}

// Starts the system model's download at most once per need. The shared download_requested flag
// remembers a start between calls, which covers the time in which the backend still answers
// needsDownload after a start.
Result<SystemDownloadOutcome> start_system_model_download(engine::EngineHost& host) {
    const auto& system = host.system_model();
    if (!system) return std::unexpected(CoreError(errors::ModelOperation{"this device has no built-in model"}));
    using engine::SystemStatus;
    // Both values are read once and used throughout, so the branches below agree with each other
    // even if the backend moves on meanwhile.
    const auto availability = system->backend->availability();
    const auto state = system->backend->download_state();
    auto& requested = *system->download_requested;
    if ((availability != SystemStatus::downloading && availability != SystemStatus::needsDownload) || state == 2)
        requested.store(false);
    if (availability == SystemStatus::needsDownload) {
        // One compare-and-set: two requests at once start at most one download.
        bool expected = false;
        // If two calls both see needsDownload, the first turns false into true and goes on to
        // start; the second finds true and answers already_running. The strong form matters, since
        // the weak one may fail without cause and would then report a download that nobody
        // started.
        if (!requested.compare_exchange_strong(expected, true)) return SystemDownloadOutcome::already_running;
        // When the backend declines, the flag is cleared again below; left set, it would make the
        // next try answer already_running.
        if (system->backend->start_download()) return SystemDownloadOutcome::started;
        requested.store(false);
        return SystemDownloadOutcome::refused;
    }
    if (availability == SystemStatus::downloading) return SystemDownloadOutcome::already_running;
    return SystemDownloadOutcome::not_needed;
}

// A list that cannot be read counts as no models.
bool no_installed_models(tolvar::models::ModelsService& service) {
    auto views = service.installed();
    return !views || views->empty();
}

}  // namespace tolvar::commands::models
