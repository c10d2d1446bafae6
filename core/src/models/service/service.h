// The models service: every question the front end asks about models (the
// catalogue ranked for this computer, the installed models with fit and
// speed, a hub repository's files, the hardware) and the changes it makes
// (default model, per-model settings, delete, rename, import, speed bench).
//
// One rule: the service keeps no model data of its own. Every answer is
// computed afresh from the engine host, the shipped rows, the hub cache and
// the settings table, and each store access is one `with_conn` closure; the
// only state is the slot of the running bench's cancel flag.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_error.h"
#include "db/chat_db.h"
#include "engine/host.h"
#include "json.h"
#include "models/catalogue.h"
#include "models/fit.h"
#include "models/hardware.h"
#include "models/hub.h"
#include "models/measurements.h"
#include "models/recommender.h"
#include "models/registry.h"
#include "models/views.h"
#include "providers/types.h"
#include "settings/records.h"
#include "startup/disk_space.h"

namespace tolvar::models {

class DownloadsHub;
class HubClient;

// --- Shared view helpers ---------------------------------------------------------------

struct ViewFit {
    fit::FitVerdict verdict = fit::FitVerdict::tight;
    std::uint64_t recommended_ctx = 0;
    std::uint32_t gpu_layers = 0;
    std::uint64_t needed_bytes = 0;
    std::optional<fit::FitAssessment> assessment;
    std::optional<std::string> reason;
    std::optional<views::FitShortNow> short_now;
};

// A model whose memory shape is known (`shape` of a FitModel) or only its sizes.
ViewFit view_fit(const std::optional<hardware::HardwareInfo>& probe, const fit::FitModel& model,
                 std::uint64_t ctx_train);
ViewFit size_fit(const std::optional<hardware::HardwareInfo>& probe, std::uint64_t size_bytes);
std::optional<std::string> memory_recommendation(bool qualified, const ViewFit& fit,
                                                 const std::optional<hardware::HardwareInfo>& probe);
// "not enough free disk space" becomes InsufficientSpace; the rest ModelOperation.
CoreError model_error_to_core(const ModelError& error);

// "local/{id}" → "{id}"; other texts unchanged.
std::string_view strip_local(std::string_view reference);
bool names_model(std::string_view reference, std::string_view id);
// "Apple Intelligence" for any id but the other three system ids.
std::string_view system_display_name(std::string_view id);
// The shipped tool marks hold a passing mark for the id.
bool good_with_tools(std::string_view id);

// --- Views -----------------------------------------------------------------------------

// The catalogue, installed and hub-file records and their JSON are the views module's.
using views::CatalogueModelView;
using views::HubFileView;
using views::InstalledModelView;



struct ModelRecommendation {
    CatalogueModelView model;
    fit::FitVerdict fit = fit::FitVerdict::tight;
};
json::Value to_json(const ModelRecommendation& recommendation);

struct SetupTierSize {
    std::string id;
    fit::SetupPick tier = fit::SetupPick::balanced;
    std::uint64_t size_bytes = 0;
};

struct CatalogueSyncStatus {
    std::optional<std::int64_t> synced_at_epoch_ms;
    std::uint64_t synced_count = 0;
    std::uint64_t total_count = 0;
};
json::Value to_json(const CatalogueSyncStatus& status);


struct SpeedLabel {
    fit::SpeedVerdict label = fit::SpeedVerdict::runs_well;
    double tokens_per_second = 0;
    double weight_gb = 0;
    double rate_per_gb = 0;
    bool measured = false;
};
json::Value to_json(const SpeedLabel& label);


struct ModelSettingsView {
    std::uint32_t ctx_size = 0;
    std::int32_t gpu_layers = 0;
    bool flash_attn = false;
    settings::CacheKind cache_type = settings::CacheKind::f16;
    std::optional<std::uint32_t> threads;
    bool spec_ngram = false;  // "ngram", else "off"
    bool storage_streaming = false;
    friend bool operator==(const ModelSettingsView&, const ModelSettingsView&) = default;
};
json::Value to_json(const ModelSettingsView& view);

struct DeleteOutcome {
    std::optional<std::string> new_default;
    std::uint64_t remaining = 0;
};
json::Value to_json(const DeleteOutcome& outcome);

struct DefaultSwitchNotice {
    std::string from_id;
    std::string from_name;
    std::string to_id;
    std::string to_name;
};
json::Value to_json(const DefaultSwitchNotice& notice);

inline constexpr std::string_view memory_fits_text =
    "Recommended for memory: Tolvar's answers about you were checked against this model, and it fits this computer.";

// One shipped row's view, without ranks, picks, speed or hub figures.
CatalogueModelView catalogue_view(const ModelRow& row, const std::optional<hardware::HardwareInfo>& probe,
                                  const std::vector<std::string>& installed_ids);

// --- The service -----------------------------------------------------------------------

class ModelsService {
public:
    ModelsService(std::shared_ptr<engine::EngineHost> engine, db::SharedChatDb store,
                  std::shared_ptr<providers::ChatProvider> local_provider);

    // Set once, after the hub exists; delete skips the forget step until then.
    void attach_downloads(std::shared_ptr<DownloadsHub> downloads);

    // Catalogue and hub files.
    std::vector<CatalogueModelView> catalogue(const std::optional<std::string>& query,
                                              const std::optional<std::string>& device_class);
    Result<std::optional<ModelRecommendation>> recommend(recommender::Preference preference);
    std::vector<SetupTierSize> setup_tier_sizes();
    Result<std::vector<HubFileView>> hub_files(HubClient& hub, std::string_view repo);
    Result<CatalogueSyncStatus> sync_catalogue(HubClient& hub);
    CatalogueSyncStatus catalogue_sync_status();

    // Installed models.
    Result<std::vector<InstalledModelView>> installed();
    // The models present in the folder that the engine cannot use, with why.
    std::vector<UnusableModel> unusable() const;
    InstalledModelView installed_view(const InstalledModel& model, const std::optional<hardware::HardwareInfo>& probe,
                                      const std::optional<std::string>& default_id);
    std::optional<std::string> local_default_model();
    Result<SpeedLabel> model_speed_label(std::string_view id);
    Result<hardware::HardwareView> hardware();

    // Changes.
    Result<> set_default(std::string_view id);
    Result<std::optional<DefaultSwitchNotice>> default_switch_notice();
    Result<> answer_default_switch_notice(bool accept);
    Result<ModelSettingsView> settings_get(std::string_view id);
    Result<> settings_set(std::string_view id, const ModelSettingsView& view);
    Result<DeleteOutcome> delete_model(std::string_view id);
    Result<> rename(std::string_view id, const std::optional<std::string>& name);
    Result<InstalledModelView> import_with_probe(const std::filesystem::path& path, startup::disk_space::SpaceProbe& probe);
    Result<InstalledModelView> import_files_with_probe(const std::vector<std::filesystem::path>& paths,
                                                       startup::disk_space::SpaceProbe& probe);
    Result<BenchResult> bench(std::string_view id);
    bool bench_cancel();

    const std::shared_ptr<engine::EngineHost>& engine() const { return engine_; }
    // The folder whose volume holds the installed model files.
    std::filesystem::path models_folder() const;

private:
    std::optional<hardware::HardwareInfo> probe() const;
    std::vector<std::string> installed_ids() const;
    std::optional<std::uint64_t> free_space() const;
    Result<InstalledModelView> finish_import(const InstalledModel& model);
    std::optional<std::string> choose_new_default(std::string_view deleted);

    std::shared_ptr<engine::EngineHost> engine_;
    db::SharedChatDb store_;
    std::shared_ptr<providers::ChatProvider> local_provider_;
    std::mutex downloads_mutex_;
    std::shared_ptr<DownloadsHub> downloads_;
    std::mutex bench_mutex_;
    std::shared_ptr<std::atomic<bool>> bench_slot_;
};

using SharedModelsService = std::shared_ptr<ModelsService>;

}  // namespace tolvar::models
