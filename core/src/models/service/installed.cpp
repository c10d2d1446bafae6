// The models service itself and its views of the models on this computer:
// the installed list with the default mark, the local default, the speed
// label and the hardware.
#include <algorithm>
#include <cmath>
#include <system_error>

#include "models/bench.h"
#include "models/display_name.h"
#include "models/service/service.h"
#include "models/thinking.h"
#include "models/tool_marks.h"
#include "settings/store.h"
#include "utf8.h"

namespace tolvar::models {

namespace fs = std::filesystem;
using engine::SystemStatus;

ModelsService::ModelsService(std::shared_ptr<engine::EngineHost> engine, db::SharedChatDb store,
                             std::shared_ptr<providers::ChatProvider> local_provider)
    : engine_(std::move(engine)), store_(std::move(store)), local_provider_(std::move(local_provider)) {}

// The first hub attached stays; later calls have no effect. The lock is the one delete_model holds
// while it uses the hub.
void ModelsService::attach_downloads(std::shared_ptr<DownloadsHub> downloads) {
    std::lock_guard lock(downloads_mutex_);
    if (!downloads_) downloads_ = std::move(downloads);
}

std::optional<hardware::HardwareInfo> ModelsService::probe() const { return engine_->hardware_now(); }

std::vector<std::string> ModelsService::installed_ids() const {
    std::vector<std::string> ids;
    for (const auto& model : engine_->installed()) ids.push_back(model.id);
    return ids;
}

fs::path ModelsService::models_folder() const { return engine_->installed_models().dirs().active; }

std::optional<std::uint64_t> ModelsService::free_space() const {
    startup::disk_space::RealSpaceProbe space;
    return space.available_bytes(models_folder());
}

namespace {

// An unknown device counts as supported; only a reported memory budget rules streaming out, the
// same test settings_set applies.
bool supports_storage_streaming(const std::optional<hardware::HardwareInfo>& hw) {
    return !hw || !hw->memory_budget;
}


// Filled with fixed values because there is no model file to measure: no path or size is set, and
// the fit is always `fits`. Whether the model can be used shows in `runs_here` and
// `system_availability` instead.
InstalledModelView system_model_view(const engine::SystemModel& model, SystemStatus availability) {
    InstalledModelView v;
    v.id = model.id;
    v.name = std::string(system_display_name(model.id));
    v.source = ModelSource::system;
    v.arch = model.id == "system-phi-silica"                                              ? "Phi Silica"
             : model.id == "system-gemini-nano" || model.id == "system-gemini-nano-fast" ? "Gemini"
                                                                                           : "Apple";
    v.ctx_train = 4096;
    v.fit = fit::FitVerdict::fits;
    v.can_rename = false;
    v.can_delete = false;
    v.runs_here = availability == SystemStatus::ready;
    v.system_availability = availability;
    v.good_with_tools = good_with_tools(model.id);
    return v;
}

}  // namespace

// Joins the registry's record, the catalogue row and the engine's findings into one view. The
// memory shape comes from the best source at hand: the row, else the file's own summary, else the
// bare size. An empty `default_id` leaves the view unmarked, and bench, speed and streaming are
// filled in by the callers.
InstalledModelView ModelsService::installed_view(const InstalledModel& model,
                                                 const std::optional<hardware::HardwareInfo>& hw,
                                                 const std::optional<std::string>& default_id) {
    const auto& registry = engine_->installed_models();
    const ModelRow* row = catalogue::find(model.id);
    // An empty architecture stands for a file whose summary is not available, so the shape cannot
    // be taken from it.
    const bool has_summary = !model.gguf.architecture.empty();

    fit::FitModel shape;
    std::uint64_t ctx_train = 0;
    if (row) {
        shape = fit::FitModel::from_row(*row);
        // The row supplies the shape, but the expert data of the file actually installed takes
        // precedence. The size passed is 0 because nothing but that one field is used.
        if (has_summary && shape.shape) shape.shape->experts = fit::FitModel::from_gguf(model.gguf, 0).shape->experts;
        ctx_train = row->ctx_train;
    } else if (has_summary) {
        shape = fit::FitModel::from_gguf(model.gguf, model.size_bytes);
        ctx_train = model.gguf.context_length;
    } else {
        shape = fit::FitModel::from_sizes(model.size_bytes, 0);
    }
    const ViewFit fit = view_fit(hw, shape, ctx_train);

    InstalledModelView v;
    v.id = model.id;
    v.name = registry.shown_name(model);
    v.source = model.source;
    const auto path = engine_->model_path(model.id);
    v.path = path ? utf8::lossy(path->native()) : std::string();
    v.size_bytes = model.size_bytes;
    const auto projector = engine_->mmproj_path(model.id);
    if (projector) {
        std::error_code ec;
        const auto length = fs::file_size(*projector, ec);
        // If the projector's size cannot be read, the total is left unset instead of showing a sum
        // that omits it.
        if (!ec) v.total_size_bytes = hardware::saturating_add(model.size_bytes, length);
    }
    v.arch = model.gguf.architecture;
    v.params = views::params_text(model.gguf);
    // Shows the file's own context length, even where the fit above was computed with the row's.
    v.ctx_train = model.gguf.context_length;
    const auto caps = registry.capabilities(model.id);
    // A projector on disk is enough for vision, whatever the recorded capabilities say.
    v.vision = projector.has_value() || (caps && caps->vision);
    v.fit = fit.verdict;
    v.fit_reason = fit.reason;
    v.fit_short_now = fit.short_now;
    v.is_default = default_id && *default_id == model.id;
    v.memory_qualified = catalogue::is_qualified_model(model.id, model.sha256);
    v.recommended_reason = memory_recommendation(v.memory_qualified, fit, hw);
    v.recommended_for_memory = v.recommended_reason.has_value();
    v.detail = hub_detail_from_id(model.id);
    v.renamed = registry.label(model.id).has_value();
    // Only a pinned model without a registry record counts as shipped, which matches what rename
    // and delete_model refuse.
    const bool shipped = !registry.get(model.id) && engine_->pinned_local_id() == model.id;
    v.can_rename = !shipped;
    v.can_delete = !shipped;
    // This engine build names no architecture list: whether it runs here is unknown.
    v.runs_here = std::nullopt;
    v.can_think = (caps && caps->thinking_switch) || thinking::switch_for(model.id).has_value();
    // Recorded capabilities win even when they say false; the catalogue row is asked only if there
    // are none. The next line follows the same rule.
    v.can_reason = caps ? caps->reasoning : row && row->capabilities.reasoning;
    v.tools = caps ? caps->tools : row && row->capabilities.tools;
    v.good_with_tools = good_with_tools(model.id);
    if (caps) v.reasoning_effort_levels = caps->reasoning_effort_levels;
    if (row) v.verified = row->verified;
    // At most one reason is shown, and a projector that is not a regular file comes before a
    // refusal by the engine.
    if (auto found = registry.projector_not_a_file(model.id)) {
        // Skipped, not refused: the page words what was found ("not_a_file", "fifo").
        v.projector_left_out = "not_a_file";
        v.projector_detail = std::string(kind_name(*found));
    } else if (auto refusal = engine_->projector_refusal(model.id)) {
        // The supervisor's words when the projector ended the engine.
        v.projector_left_out = refusal->starts_with("it ended the engine") ? "ended_engine" : "refused";
        v.projector_detail = std::move(*refusal);
    }
    return v;
}

// Builds the list in two passes: views from the engine first, with the system model and its
// aliases in front, then the stored bench results and streaming settings in a single store access.
// Speed labels are worked out after that access has ended.
Result<std::vector<InstalledModelView>> ModelsService::installed() {
    auto stored = TRY(store_->with_conn(
        [](db::Connection& conn) { return settings::SettingsStore(conn).default_model(); }));
    const std::optional<std::string> default_id =
        stored ? std::optional(std::string(strip_local(*stored))) : std::nullopt;
    const auto hw = probe();
    std::vector<InstalledModelView> views;
    for (const auto& model : engine_->installed()) views.push_back(installed_view(model, hw, default_id));

    if (const auto& system = engine_->system_model()) {
        std::vector<InstalledModelView> front;
        const SystemStatus availability = system->backend->availability();
        // An unsupported Phi Silica is left out together with its aliases. Other system models
        // stay in the list even when unsupported, with `runs_here` false.
        if (!(system->id == "system-phi-silica" && availability == SystemStatus::unsupported)) {
            auto v = system_model_view(*system, availability);
            // With no stored default, a ready system model carries the mark. The file models
            // cannot carry it then, since they were given an empty default id.
            v.is_default = default_id ? *default_id == system->id : availability == SystemStatus::ready;
            front.push_back(std::move(v));
            for (const auto& alias : system->aliases) {
                // An alias without a backend of its own shares the main model's availability.
                const SystemStatus a = alias->backend ? alias->backend->availability() : availability;
                if (a == SystemStatus::turnOn || a == SystemStatus::unsupported) continue;
                auto av = system_model_view(*alias, a);
                // Unlike the main system model, an alias is marked only when the stored default
                // names it.
                av.is_default = default_id && *default_id == alias->id;
                front.push_back(std::move(av));
            }
        }
        // The order matters to local_default_model, which takes the first usable view and so
        // prefers system models.
        views.insert(views.begin(), std::make_move_iterator(front.begin()), std::make_move_iterator(front.end()));
    }

    const bool streaming_supported = supports_storage_streaming(hw);
    TRY(store_->with_conn([&](db::Connection& conn) -> Result<> {
        settings::SettingsStore store(conn);
        for (auto& v : views) {
            if (v.source == ModelSource::system) continue;
            // A failed read for one model is skipped, so it costs that view its figures and not
            // the caller the whole list.
            if (auto bench = store.bench_result(v.id); bench && *bench) v.bench = **bench;
            if (streaming_supported)
                if (auto s = store.model_settings(v.id); s && *s) v.storage_streaming = (*s)->storage_streaming;
        }
        return {};
    }));
    for (auto& v : views)
        if (v.bench) v.speed = models::bench::speed_label(*v.bench);
    return views;
}

std::vector<UnusableModel> ModelsService::unusable() const { return engine_->installed_models().unusable(); }

// Takes the first usable view in the order of installed(), without consulting `is_default`. A
// failed listing gives no model rather than an error.
std::optional<std::string> ModelsService::local_default_model() {
    auto views = installed();
    if (!views) return std::nullopt;
    for (const auto& v : *views) {
        // `runs_here` is optional, and an empty one does not equal false. File models, whose value
        // is unknown, therefore pass; only a system model that is not ready is skipped.
        if (v.runs_here == false) continue;
        if (catalogue::is_picture_only(v.arch, v.id)) continue;
        return "local/" + v.id;
    }
    return std::nullopt;
}

// Estimates speed as a rate per GB divided by the model's weight. At a rate of 50, a 4 GB model
// gives 12.5 tokens per second and runs well, while an 8 GB one gives 6.25, shown as 6.3, and is
// slow. A model too big for memory is labelled so whatever its speed.
Result<SpeedLabel> ModelsService::model_speed_label(std::string_view id) {
    if (engine::system_model::is_system_model_id(id))
        return std::unexpected(CoreError(
            errors::ModelOperation{std::string(system_display_name(id)) + " is built into the system."}));
    const auto hw = probe();
    if (!hw) return std::unexpected(CoreError(errors::ModelOperation{"this device's memory could not be read"}));

    fit::FitModel model;
    std::uint64_t ctx = 0;
    std::uint64_t size = 0;
    // The installed file is preferred to the catalogue row, so the estimate uses the real size
    // when there is one.
    if (auto installed = engine_->installed_model(id)) {
        size = installed->size_bytes;
        model = installed->gguf.architecture.empty() ? fit::FitModel::from_sizes(size, 0)
                                                     : fit::FitModel::from_gguf(installed->gguf, size);
        ctx = installed->gguf.context_length;
    } else if (const ModelRow* row = hub::find_row(id)) {
        size = row->size_bytes;
        model = fit::FitModel::from_row(*row);
        ctx = row->ctx_train;
    } else {
        return std::unexpected(CoreError(errors::ModelOperation{"that model is not installed or in the catalogue"}));
    }
    const ViewFit fit = view_fit(hw, model, ctx);
    auto rate = TRY(store_->with_conn([](db::Connection& conn) { return settings::SettingsStore(conn).speed_rate(); }));
    const auto measured = rate.rate_per_gb();
    // A rate measured on this computer replaces the default of its speed class; `measured` tells
    // the reader which one was used.
    const double per_gb = measured ? *measured : models::bench::default_rate_per_gb(models::bench::speed_class(*hw));

    SpeedLabel out;
    const double weight = static_cast<double>(size) / 1e9;
    // A size of 0 would divide by zero, so the speed becomes infinite. The next line turns that
    // into 0.0 tokens per second, while the label still compares the infinite value.
    const double speed = weight > 0 ? per_gb / weight : INFINITY;
    out.tokens_per_second = std::isfinite(speed) ? std::round(speed * 10.0) / 10.0 : 0.0;
    out.weight_gb = weight;
    out.rate_per_gb = per_gb;
    out.measured = measured.has_value();
    // Compares the unrounded speed: 7.96 is shown as 8.0 but still counts as slow.
    out.label = fit.verdict == fit::FitVerdict::too_big ? fit::SpeedVerdict::too_big
                : speed < 8                              ? fit::SpeedVerdict::slow
                                                         : fit::SpeedVerdict::runs_well;
    return out;
}

// Needs a hardware reading, but not the free space: that value is optional and is passed on even
// when empty.
Result<hardware::HardwareView> ModelsService::hardware() {
    const auto hw = probe();
    if (!hw) return std::unexpected(CoreError(errors::ModelOperation{"this device's memory could not be read"}));
    return hardware::HardwareView::from_probe(*hw, free_space());
}

}  // namespace tolvar::models
