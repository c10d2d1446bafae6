// Model choice, ensure_ready, the start with its fit ladder, and the
// installed list with the pinned "model.gguf".
#include "engine/host.h"
#include "models/projector_verdict.h"
#include "ascii.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "models/catalogue.h"
#include "models/gguf.h"
#include "regular_file.h"
#include "settings/store.h"
#include "utf8.h"

namespace tolvar::engine {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using system_model::is_system_model_id;

namespace {

CoreError engine_failure(std::string reason) { return errors::EngineFailure{std::move(reason)}; }

// The embedding and reranking models are installed like chat models but never chat.
bool is_non_chat(std::string_view id) {
    auto among = [&](const std::vector<models::ModelRow>& rows) {
        return std::ranges::any_of(rows, [&](const models::ModelRow& row) { return row.id == id; });
    };
    return among(models::catalogue::embedding_rows()) || among(models::catalogue::reranker_rows());
}

// Imports refuse search models, but a record from before that check, or a
// download of one, still names its architecture.
bool is_non_chat(const InstalledModel& model) {
    // The id catches the catalogue's own search models, the architecture those that came in under
    // another id.
    return is_non_chat(model.id) || models::is_encoder_architecture(model.gguf.architecture);
}

// Decides whether the fit ladder may go on: a memory refusal, a cancel or an unusable file is no
// context failure, so a smaller context is not tried for it.
bool is_context_failure(const EngineError& error) {
    return error.is<EngineError::DidNotStart>() && is_context_failure_text(error.as<EngineError::DidNotStart>().reason);
}

}  // namespace

// A comma goes in wherever the digits still to come are a multiple of three: 1234567 gets one
// before index 1 (6 left) and index 4 (3 left), giving 1,234,567. The test i > 0 keeps 123456 from
// starting with a comma.
std::string group_digits(std::uint64_t value) {
    std::string digits = std::to_string(value);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

// Counts itself and stamps the activity time now and again when it ends. It shares ownership of
// the counter, mutex, time and clock, so a hold may outlive the host that gave it out.
EngineHold::EngineHold(std::shared_ptr<std::atomic<std::uint64_t>> holds, std::shared_ptr<std::mutex> activity_mutex,
                       std::shared_ptr<std::chrono::steady_clock::time_point> activity,
                       std::shared_ptr<MonoClock> clock)
    : holds_(std::move(holds)), activity_mutex_(std::move(activity_mutex)), activity_(std::move(activity)),
      clock_(std::move(clock)) {
    holds_->fetch_add(1);
    std::lock_guard lock(*activity_mutex_);
    *activity_ = (*clock_)();
}

EngineHold::~EngineHold() {
    // The stamp below moves the last activity to the end of the hold, so a long hold does not look
    // like one that was idle since it began.
    holds_->fetch_sub(1);
    std::lock_guard lock(*activity_mutex_);
    *activity_ = (*clock_)();
}

EngineHost::EngineHost(std::shared_ptr<EngineSupervisor> supervisor, fs::path data_dir, db::SharedChatDb db,
                       std::optional<std::string> engine_unavailable)
    : data_dir_(std::move(data_dir)),
      pinned_model_path_(data_dir_ / "model.gguf"),
      pinned_projector_path_(data_dir_ / "model.mmproj.gguf"),
      engine_unavailable_(std::move(engine_unavailable)),
      supervisor_(std::move(supervisor)),
      db_(std::move(db)),
      registry_(data_dir_),
      clock_(std::make_shared<MonoClock>([] { return std::chrono::steady_clock::now(); })) {
    // Set here rather than in the initializer list because it reads the clock made there.
    last_activity_ = std::make_shared<std::chrono::steady_clock::time_point>((*clock_)());
}

std::shared_ptr<EngineHost> EngineHost::create(std::shared_ptr<EngineSupervisor> supervisor, fs::path data_dir,
                                               db::SharedChatDb db, std::optional<std::string> engine_unavailable) {
    return std::shared_ptr<EngineHost>(
        new EngineHost(std::move(supervisor), std::move(data_dir), std::move(db), std::move(engine_unavailable)));
}

// Replaces the function inside the shared clock object, so holds already handed out read the new
// clock too.
void EngineHost::set_clock(MonoClock clock) {
    *clock_ = std::move(clock);
    // The old stamp came from the old clock, and comparing it with times of the new one would give
    // a meaningless span.
    std::lock_guard lock(*activity_mutex_);
    *last_activity_ = (*clock_)();
}

void EngineHost::touch() {
    std::lock_guard lock(*activity_mutex_);
    *last_activity_ = now();
}

// A null flag means the caller cannot cancel, so the answer is then false.
bool EngineHost::is_stopped(const std::atomic<bool>* stop_flag) const {
    return stop_flag != nullptr && stop_flag->load(std::memory_order_seq_cst);
}

// --- Installed models --------------------------------------------------------

std::optional<InstalledModel> EngineHost::pinned_local_model() const {
    // Header and size from the one descriptor opened, never through a link
    // at the name: what is judged is what the data folder holds.
    auto file = open_regular_file(pinned_model_path_, std::nullopt, LastLink::refuse);
    if (!file) return std::nullopt;
    // Taken before release() hands the descriptor to the header reader.
    const std::uint64_t size = file->size();
    auto metadata = models::read_gguf_metadata(file->release());
    if (!metadata) return std::nullopt;
    auto header = models::GgufInfo::from_metadata(*metadata);
    if (!header) return std::nullopt;

    InstalledModel model;
    model.source = models::ModelSource::imported;
    model.size_bytes = size;
    model.gguf = *header;
    // Fills in the Granite id and name on the model being built, with the catalogue's name when it
    // has the row and a fixed one otherwise.
    auto granite = [&] {
        model.id = std::string(granite_id);
        const auto* row = models::catalogue::find(granite_id);
        model.name = row ? row->name : "Granite 4.1 3B";
        return model;
    };
    const auto& rows = models::catalogue::chat_rows();
    // The exact byte size is the first clue to which model this is. Rows that share the size count
    // only if they also share one name; two names for one size leave the question to the header
    // below.
    std::vector<const models::ModelRow*> same_size;
    for (const auto& row : rows)
        if (row.size_bytes == size) same_size.push_back(&row);
    if (!same_size.empty() &&
        std::ranges::all_of(same_size, [&](const auto* row) { return row->name == same_size.front()->name; })) {
        model.id = same_size.front()->id;
        model.name = same_size.front()->name;
        return model;
    }
    const std::string stem(utf8::trim(utf8::lossy(pinned_model_path_.stem().native())));
    const bool stem_counts = !stem.empty() && ascii::lower(stem) != "model";
    // The stem "model" says nothing about the content, so it does not count as a name. Without a
    // telling stem, a file under 10,000,000 bytes that matched no row's size is reported as
    // Granite before its header name is looked at.
    if (!stem_counts && size < 10'000'000) return granite();

    std::optional<std::string> name;
    // A name of nothing but white space counts as none, which leads on to the architecture below.
    if (header->name && !utf8::trim(*header->name).empty()) name = std::string(utf8::trim(*header->name));
    else if (stem_counts) name = stem;

    if (name) {
        const auto lowered = ascii::lower(*name);
        // The first row whose id or name occurs in the file's name wins, whatever the case of the
        // letters, so the order of the catalogue matters when several would match. A row with an
        // empty name is matched by id alone, as an empty string is found in any text.
        for (const auto& row : rows) {
            if (lowered.find(ascii::lower(row.id)) != std::string::npos ||
                (!row.name.empty() && lowered.find(ascii::lower(row.name)) != std::string::npos)) {
                model.id = row.id;
                model.name = row.name;
                return model.id == granite_id ? granite() : model;
            }
        }
        // The word alone is not enough: below 1,500,000,000 bytes the file keeps its own name
        // under the id "pinned-local".
        if (lowered.find("granite") != std::string::npos && size >= 1'500'000'000) return granite();
        model.id = "pinned-local";
        model.name = *name;
        return model;
    }
    // No usable name at all: the header's architecture is the last clue, with the same size bound
    // for Granite.
    const auto arch = ascii::lower(header->architecture);
    if (arch.find("granite") != std::string::npos && size >= 1'500'000'000) return granite();
    model.id = "pinned-local";
    model.name = fmt::format("Local model ({})", arch);
    return model;
}

std::optional<std::string> EngineHost::pinned_local_id() const {
    auto pinned = pinned_local_model();
    if (!pinned) return std::nullopt;
    return pinned->id;
}

// Joins the registry's records, less the search models, with the pinned file. choose_model and
// installed_model build on this list, so a model left out here cannot be chosen for chat.
std::vector<InstalledModel> EngineHost::installed() const {
    auto list = registry_.list();
    std::erase_if(list, [&](const InstalledModel& m) { return is_non_chat(m); });
    if (auto pinned = pinned_local_model()) {
        // A registry record with the same id wins over the pinned file, as it does in model_path.
        if (std::ranges::none_of(list, [&](const InstalledModel& m) { return m.id == pinned->id; })) {
            list.push_back(std::move(*pinned));
            std::ranges::sort(list, {}, &InstalledModel::id);
        }
    }
    return list;
}

std::optional<InstalledModel> EngineHost::installed_model(std::string_view id) const {
    for (auto& model : installed())
        if (model.id == id) return model;
    return std::nullopt;
}

// Answers for one id without building the whole list. A registry record settles the matter alone;
// the pinned file is asked only when there is none.
bool EngineHost::has_installed(std::string_view id) const {
    if (is_non_chat(id)) return false;
    if (auto model = registry_.get(id)) return !is_non_chat(*model);
    std::error_code ec;
    // The cheap file check comes first because pinned_local_id opens the file and parses its
    // header.
    return fs::is_regular_file(pinned_model_path_, ec) && pinned_local_id() == id;
}

// Looks in the registry first and then at the pinned file. Unlike has_installed, it applies no
// search-model filter of its own.
std::optional<fs::path> EngineHost::model_path(std::string_view id) const {
    if (auto path = registry_.model_path(id)) return path;
    std::error_code ec;
    if (fs::is_regular_file(pinned_model_path_, ec) && pinned_local_id() == id) return pinned_model_path_;
    return std::nullopt;
}

// The pinned projector belongs only to the pinned model. It is offered when its header can be read
// and no kept verdict refuses it, so a projector already refused is not handed to the engine
// again.
std::optional<fs::path> EngineHost::mmproj_path(std::string_view id) const {
    if (auto path = registry_.mmproj_path(id)) return path;
    if (pinned_local_id() == id && models::read_gguf_metadata(pinned_projector_path_) &&
        !models::projector_verdict::refused(data_dir_, pinned_projector_path_))
        return pinned_projector_path_;
    return std::nullopt;
}

std::optional<std::string> EngineHost::projector_refusal(std::string_view id) {
    // A running engine may have judged its projector since the last look; keeping that verdict
    // first lets the lookups below see it.
    if (const auto state = supervisor_->state(); state.is<EngineState::Ready>())
        keep_projector_verdict(state.as<EngineState::Ready>());
    if (auto said = registry_.projector_refusal(id)) return said;
    if (pinned_local_id() != id || !models::read_gguf_metadata(pinned_projector_path_)) return std::nullopt;
    const auto verdict = models::projector_verdict::read(data_dir_, pinned_projector_path_);
    // No verdict yet is not a refusal: only a kept verdict that says the projector does not see
    // gives a reason.
    if (!verdict || verdict->sees) return std::nullopt;
    return verdict->reason;
}

std::string EngineHost::label_of(std::string_view model) const {
    auto found = installed_model(model);
    return found ? found->name : std::string(model);
}

// --- Choice and readiness ------------------------------------------------------

CoreError EngineHost::unlisted_model(std::string_view model, std::string_view remedy) const {
    // A model whose file is present but unusable gets the reason and the way to mend it; the
    // remedy is then left out. The remedy is joined straight onto the sentence, so it must bring
    // its own leading punctuation, as ". Install it from Models." does.
    if (auto unusable = registry_.why_unusable(model)) {
        return engine_failure(fmt::format(
            "the model {} is on this computer but cannot be used: {}. Delete it in Models, then bring it in again", model,
            unusable->detail));
    }
    return engine_failure(fmt::format("the model {} is not installed{}", model, remedy));
}

// Picks the model id in this order: the one requested, the stored default, a system model that is
// ready, the pinned or Granite model, then the first in the list. A requested model that cannot be
// used is an error and never falls through to another. The caller still has to start what is
// returned.
Result<std::string> EngineHost::choose_model(const std::optional<std::string>& requested) {
    auto system_choice = [&](const std::string& id) -> Result<std::string> {
        const SystemModel* found = system_model_ ? system_model_->find(id) : nullptr;
        // A system model without a backend is refused as "unsupported"; one with a backend that is
        // not ready is refused with the word for its status.
        if (!found || !found->backend) return std::unexpected(engine_failure(system_model::refusal_code("unsupported", id)));
        const auto status = found->backend->availability();
        if (status == SystemStatus::ready) return id;
        return std::unexpected(engine_failure(system_model::refusal_code(system_model::refusal_word(status), id)));
    };
    if (requested) {
        if (is_system_model_id(*requested)) return system_choice(*requested);
        if (installed_model(*requested)) return *requested;
        // The shipped search models are not installed as far as chat knows; a
        // file the person brought in is named for what it is.
        if (auto model = registry_.get(*requested); model && !is_non_chat(model->id) && is_non_chat(*model)) {
            return std::unexpected(engine_failure(
                fmt::format("{} is a search model and cannot chat. Choose a chat model in Models.", model->name)));
        }
        return std::unexpected(unlisted_model(*requested, ". Install it from Models."));
    }
    // A failed read of the settings is treated like no default at all, so the choice goes on.
    auto stored = db_->with_conn([](db::Connection& conn) { return settings::SettingsStore(conn).default_model(); });
    if (stored && *stored) {
        std::string id = **stored;
        // A stored "local/abc" means the installed id "abc"; the prefix has 6 characters.
        if (id.starts_with("local/")) id.erase(0, 6);
        if (is_system_model_id(id)) return system_choice(id);
        // A default that is no longer installed is passed over silently, while a default system
        // model that is not ready returns its refusal above.
        if (installed_model(id)) return id;
    }
    if (system_model_ && system_model_->backend && system_model_->backend->availability() == SystemStatus::ready)
        return system_model_->id;
    auto list = installed();
    // Picture-only models may be asked for by id but are never picked on their own.
    std::erase_if(list, [&](const InstalledModel& m) {
        return models::catalogue::is_picture_only(m.gguf.architecture, m.id);
    });
    if (list.empty()) return std::unexpected(engine_failure(std::string(none_installed_text)));
    const auto pinned = pinned_local_id();
    // The pinned and the Granite model rank the same here: whichever comes first in the list is
    // taken.
    for (const auto& model : list)
        if ((pinned && model.id == *pinned) || model.id == granite_id) return model.id;
    return list.front().id;
}

// True for a known total from 1 byte to 8 GiB, the bound included. An unknown or zero total, or a
// probe that reports an app budget, counts as not small, so ensure_ready asks for no confirmation.
bool EngineHost::small_machine() {
    if (memory_probe_->is_app_budget()) return false;
    auto total = memory_probe_->total_bytes();
    return total && *total >= 1 && *total <= 8ULL * 1024 * 1024 * 1024;
}

// Returns the running engine when it already serves the chosen model and otherwise starts one.
// start_lock_ is held from the choice to the end, so two requests cannot start or switch engines
// at once; the second finds the engine of the first.
Result<ReadyEngine> EngineHost::ensure_ready(const std::optional<std::string>& model,
                                             const std::atomic<bool>* stop_flag) {
    if (is_stopped(stop_flag)) return std::unexpected(CoreError(errors::Cancelled{}));
    if (erasing()) return std::unexpected(engine_failure(std::string(erasing_text)));
    touch();
    std::unique_lock lock(start_lock_, std::defer_lock);
    if (stop_flag) {
        // A plain lock could not be cancelled while another request loads a large model, so the
        // wait looks at the flag every 20 ms.
        while (!lock.try_lock()) {
            if (is_stopped(stop_flag)) return std::unexpected(CoreError(errors::Cancelled{}));
            std::this_thread::sleep_for(20ms);
        }
    } else {
        lock.lock();
    }
    // Stamped again because the wait for the lock may have been long.
    touch();
    {
        std::lock_guard guard(load_ms_mutex_);
        // Cleared before the choice, so a request served by an engine already running does not
        // report the load time of an earlier one.
        last_load_ms_.reset();
    }
    const auto chosen = TRY(choose_model(model));
    if (is_system_model_id(chosen)) {
        // A system model has no child to start: no endpoint, an estimating tokenizer and a fixed
        // window of 4096. An engine that is running is left alone.
        return ReadyEngine{chosen, std::nullopt, std::make_shared<EstimateTokens>(), 4096, false};
    }
    // An engine that just ended is being started again by its supervisor:
    // the request waits for that engine rather than reach the ended one.
    (void)supervisor_->settled(stop_flag);
    if (is_stopped(stop_flag)) return std::unexpected(CoreError(errors::Cancelled{}));
    if (auto ready = peek(); ready && ready->model == chosen) return *ready;

    const bool small = small_machine();
    const auto check = TRY(preflight_locked(chosen));
    // Only a tight but possible start asks for confirmation. A blocked one goes on to start(),
    // where the memory guard checks again and gives the refusal.
    if (small && check.needs_confirmation && !check.blocked) {
        std::lock_guard guard(acknowledged_mutex_);
        // The acknowledgement holds for one model id, so agreeing to one model does not let
        // another through.
        if (acknowledged_ != chosen) {
            return std::unexpected(CoreError(errors::MemoryTight{check.name, check.needed, check.available,
                                                                  guard::band_for(*memory_probe_, check.needed)}));
        }
    }
    const auto began = std::chrono::steady_clock::now();
    TRY(start(chosen, stop_flag));
    // The start succeeded, but the engine may have ended since; a fresh peek makes sure the handle
    // describes one that runs.
    auto ready = peek();
    if (!ready) return std::unexpected(engine_failure(std::string(stopped_at_once_text)));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    {
        std::lock_guard guard(load_ms_mutex_);
        last_load_ms_ = static_cast<std::uint64_t>(ms.count());
    }
    return *ready;
}

// --- Start and the fit ladder -----------------------------------------------------

void EngineHost::prepare_slots(const std::string& model, LaunchPlan& plan) {
    // Runs before the fit ladder, whose rungs copy plan.config and so carry the slot folder with
    // them. With keep_chats_ready off, the saved slots of all models are cleared, not just those
    // of this one.
    const auto store = SlotStore::under(data_dir_);
    if (!plan.keep_chats_ready) {
        (void)store.clear_all();
        return;
    }
    const auto folder = slots::model_folder(store.root(), model, plan.config.model);
    if (auto error = supervisor::make_private_dirs(folder)) {
        fmt::print(stderr, "engine: no slot folder for {}: {}\n", model, error.message());
        // Without its folder the engine still starts; slot_save_path just stays as the plan had
        // it.
        return;
    }
    plan.config.slot_save_path = folder;
}

// Switches the engine to the model and, if that fails, tries to bring the previous one back.
// ensure_ready calls it with start_lock_ held. Even when the previous model returns, the result is
// the failure of the requested one.
Result<> EngineHost::start(const std::string& model, const std::atomic<bool>* stop_flag) {
    if (is_stopped(stop_flag)) return std::unexpected(CoreError(errors::Cancelled{}));
    if (erasing()) return std::unexpected(engine_failure(std::string(erasing_text)));
    if (engine_unavailable_) return std::unexpected(engine_failure(*engine_unavailable_));
    // Planned before the running engine is stopped, so a model that cannot be planned leaves the
    // current one at work.
    auto plan = TRY(plan_start(model));
    if (is_stopped(stop_flag)) return std::unexpected(CoreError(errors::Cancelled{}));

    // Read before the stop below clears loaded_, as it is needed to restore the model after a
    // failure.
    const auto previous = loaded_id();
    {
        std::lock_guard guard(switch_error_mutex_);
        last_switch_error_.reset();
    }
    {
        std::lock_guard guard(notice_mutex_);
        notice_.reset();
    }
    if (previous) {
        (void)supervisor_->stop();
        std::lock_guard guard(loaded_mutex_);
        loaded_.reset();
    }
    prepare_slots(model, plan);
    auto started = fit_ladder(model, std::move(plan), true, stop_flag);
    if (started) return {};
    const auto& error = started.error();
    // A cancelled switch ends with no engine loaded: the previous model was stopped above and is
    // not brought back here.
    if (error.is<EngineError::Cancelled>()) {
        std::lock_guard guard(loaded_mutex_);
        loaded_.reset();
        return std::unexpected(CoreError(errors::Cancelled{}));
    }
    const std::string text = error.message() + ".";
    // A file that is no file is the person's to mend: the page names it in
    // its own words, from the role and kind, not from our sentence.
    auto failure = [&](std::string reason) {
        errors::EngineFailure said{std::move(reason)};
        if (error.is<EngineError::FileUnusable>()) {
            const auto& bad = error.as<EngineError::FileUnusable>().file;
            said.file_role = bad.role == "draft model" ? "draft" : bad.role;
            said.file = bad.file;
            said.found = std::string(kind_name(bad.kind));
        }
        return std::unexpected(CoreError(std::move(said)));
    };
    // Nothing ran before, so there is nothing to restore.
    if (!previous) return failure(text);

    {
        std::lock_guard guard(switch_error_mutex_);
        // Kept when the previous model comes back, since the engine then runs a model other than
        // the one asked for and this text says why.
        last_switch_error_ = text;
    }
    // Bring the previous model back, without the guard and without a stop flag.
    std::string second;
    // Planned afresh rather than reused, so the plan reflects the settings and files as they are
    // now.
    if (auto again = plan_start(*previous)) {
        prepare_slots(*previous, *again);
        auto back = fit_ladder(*previous, std::move(*again), false, nullptr);
        if (back) return failure(text);
        second = back.error().message();
    } else {
        second = again.error().message();
    }
    {
        // Neither model runs, and the returned error tells both failures, so the note about a
        // failed switch no longer fits.
        std::lock_guard guard(switch_error_mutex_);
        last_switch_error_.reset();
    }
    return failure(fmt::format("{}. The previous model {} could not be restarted either: {}", error.message(),
                               label_of(*previous), second));
}

// Makes one try at starting the engine for fit_ladder. `plan` is what was first intended and
// `config` what this rung uses; the two differ on the lower rungs.
std::expected<void, EngineError> EngineHost::attempt_start(const LaunchPlan& plan, const EngineConfig& config,
                                                           bool first, bool guard_first,
                                                           const std::atomic<bool>* stop_flag) {
    const std::uint32_t lowest = std::max({256U, config.parallel, config.ctx_size / 2});
    const bool at_lowest = lowest == config.ctx_size;
    const bool cpu_only = config.n_gpu_layers && *config.n_gpu_layers == 0;
    // Counts a try only while a lower rung could follow. A graphics plan of 8192 tokens counts the
    // tries at 8192 and 4096, but not the last at 4096 on the processor, so attempts ends at 2. A
    // processor plan of 8192 counts only the first.
    const bool counted = !(cpu_only && (config.ctx_size != plan.config.ctx_size || at_lowest));
    if (counted) {
        std::lock_guard guard(ladder_mutex_);
        ++ladder_.attempts;
    }
    if (is_stopped(stop_flag)) return std::unexpected(EngineError{EngineError::Cancelled{}});
    if (erasing()) return std::unexpected(EngineError{EngineError::DidNotStart{std::string(erasing_text)}});
    // needed_bytes was worked out for the whole plan, so it is checked only against the first try;
    // the lower rungs ask for less and go straight to the supervisor.
    if (first && guard_first) {
        auto verdict = guard::check(*memory_probe_, plan.needed_bytes, guard::GuardLog::on_change);
        if (!verdict.allowed()) {
            return std::unexpected(EngineError{EngineError::Memory{std::get<guard::MemoryRefusal>(verdict.value)}});
        }
        const bool tight = std::get<guard::MemoryFit>(verdict.value) == guard::MemoryFit::Tight;
        return supervisor_->start_with(config, tight, stop_flag);
    }
    return supervisor_->start_with(config, false, stop_flag);
}

// Saves the context and layer count that worked, so the next load begins there instead of failing
// down the ladder again. The other values come from the model's stored settings, else from those
// recommended for it, else from the shipped defaults.
void EngineHost::store_fitted(const std::string& model, const EngineConfig& started) {
    settings::ModelSettings stored;
    if (auto current = settings_for(model)) {
        stored = *current;
    } else if (auto installed = installed_model(model)) {
        stored = recommended_settings(*installed);
    } else {
        const auto spec = quick_wins::shipped_default_spec_mode();
        stored.spec_mode.kind =
            std::holds_alternative<SpecNgram>(spec) ? settings::SpecMode::Kind::n_gram : settings::SpecMode::Kind::off;
        stored.flash_attn = false;
        stored.storage_streaming = false;
    }
    stored.ctx_size = started.ctx_size;
    // An absent layer count is stored as -1; a start on the processor alone stores 0.
    stored.n_gpu_layers = started.n_gpu_layers ? static_cast<std::int32_t>(*started.n_gpu_layers) : -1;
    (void)db_->with_conn([&](db::Connection& conn) -> Result<> {
        settings::SettingsStore store(conn);
        // A load is no request to reset: a record this version cannot read
        // (a later one may) stays, and the next load fits from the defaults again.
        TRY(store.model_settings(model));
        // The read above is made for this list: an entry in it means the stored record could not
        // be understood, and writing would replace it.
        if (!store.take_unreadable().empty()) return {};
        return store.set_model_settings(model, stored);
    });
}

// Tries up to three configurations and returns the rung that started. For a plan of 8192 tokens,
// rung 0 is the plan itself, rung 1 has 4096 tokens, and rung 2 has 4096 tokens with no graphics
// layers. Only a context failure leads to the next rung; any other error ends the ladder.
std::expected<std::uint32_t, EngineError> EngineHost::fit_ladder(const std::string& model, LaunchPlan plan,
                                                                 bool guard_first,
                                                                 const std::atomic<bool>* stop_flag) {
    if (is_stopped(stop_flag)) return std::unexpected(EngineError{EngineError::Cancelled{}});
    if (erasing()) return std::unexpected(EngineError{EngineError::DidNotStart{std::string(erasing_text)}});
    {
        std::lock_guard guard(loaded_mutex_);
        // Set before the first try, so loaded_ names the model during the whole start; each
        // failure after this point must clear it again.
        loaded_ = Loaded{model, plan.config.mmproj, std::nullopt};
    }
    {
        std::lock_guard guard(ladder_mutex_);
        ladder_ = Ladder{std::nullopt, 0, true};
    }
    const EngineConfig& config = plan.config;
    std::uint32_t rung = 0;
    EngineConfig started = config;
    auto result = attempt_start(plan, config, true, guard_first, stop_flag);
    if (!result && is_context_failure(result.error())) {
        // The same formula as `lowest` in attempt_start; the two must change together, or the
        // count of attempts goes wrong. A plan of 300 tokens gives 256, not 150, and there is
        // never less than one token for each parallel slot.
        const std::uint32_t smaller = std::max({256U, config.parallel, config.ctx_size / 2});
        bool more = true;
        // At a context of 256, halving changes nothing, so this rung is skipped and the processor
        // is tried next.
        if (smaller != config.ctx_size) {
            EngineConfig next = config;
            next.ctx_size = smaller;
            result = attempt_start(plan, next, false, guard_first, stop_flag);
            if (result) {
                rung = 1;
                started = next;
            } else if (!is_context_failure(result.error())) {
                // The smaller context failed for some other cause, which running on the processor
                // is not expected to cure.
                more = false;
            }
        }
        // A plan already on the processor has no further rung: the same configuration has just
        // failed.
        if (!result && more && !(config.n_gpu_layers && *config.n_gpu_layers == 0)) {
            EngineConfig next = config;
            next.ctx_size = smaller;
            next.n_gpu_layers = 0;
            result = attempt_start(plan, next, false, guard_first, stop_flag);
            if (result) {
                rung = 2;
                started = next;
            }
        }
    }
    if (result) {
        // Rung 0 ran as planned, so the person's settings stay untouched and there is nothing to
        // report.
        if (rung > 0) {
            store_fitted(model, started);
            const auto label = label_of(model);
            std::lock_guard guard(notice_mutex_);
            notice_ = rung == 2 ? fmt::format("{} did not fit on the graphics chip, so it now runs on the processor "
                                              "with {} tokens of context.",
                                              label, group_digits(started.ctx_size))
                                : fmt::format("{} did not have room for {} tokens of context, so it now starts with {}.",
                                              label, group_digits(config.ctx_size), group_digits(started.ctx_size));
        }
        {
            std::lock_guard guard(ladder_mutex_);
            ladder_ = Ladder{};
        }
        if (plan.notice) {
            std::lock_guard guard(notice_mutex_);
            // The notice of a reduced start matters more than the plan's own and is not
            // overwritten by it.
            if (!notice_) notice_ = plan.notice;
        }
        if (const auto state = supervisor_->state(); state.is<EngineState::Ready>())
            keep_projector_verdict(state.as<EngineState::Ready>());
        return rung;
    }
    EngineError error = result.error();
    {
        std::lock_guard guard(ladder_mutex_);
        if (is_context_failure(error)) {
            // The engine's raw text is replaced by one fixed sentence, which is returned and also
            // stays in ladder_ after the failure.
            error = EngineError{EngineError::DidNotStart{std::string(no_fit_text)}};
            ladder_ = Ladder{std::string(no_fit_text), 0, false};
        } else {
            ladder_ = Ladder{};
        }
    }
    std::lock_guard guard(loaded_mutex_);
    // Otherwise loaded_id() would go on naming a model that never started, and the next start
    // would try to restore it.
    loaded_.reset();
    return std::unexpected(std::move(error));
}

}  // namespace tolvar::engine
