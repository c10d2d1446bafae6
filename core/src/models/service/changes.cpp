// The changes of the models service: default model and its one-time switch
// notice, per-model settings, delete, rename, import and the speed bench.
#include <algorithm>
#include <chrono>
#include <system_error>

#include "chat/thread_store.h"
#include "db/sqlite.h"
#include "engine/locator.h"
#include "engine/slots.h"
#include "models/bench.h"
#include "models/downloads_hub.h"
#include "models/memory_search.h"
#include "models/service/service.h"
#include "settings/store.h"

namespace tolvar::models {

namespace fs = std::filesystem;
using engine::SystemStatus;

namespace {

CoreError change_refused(std::string reason) { return CoreError(errors::ModelOperation{std::move(reason)}); }

CoreError built_in(std::string_view id) {
    return change_refused(std::string(system_display_name(id)) + " is built into the system.");
}

std::uint64_t seconds_now() {
    const auto s =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A clock set before 1970 gives a negative count, which a bare cast to unsigned would turn
    // into a huge timestamp.
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// The setting is reported as "model:" plus the id, so a refusal for id "abc" names "model:abc".
CoreError invalid_model_setting(std::string_view id, std::string_view reason) {
    return CoreError(errors::InvalidSetting{"model:" + std::string(id), std::string(reason)});
}

}  // namespace

// Checks a system id against the engine's system model and its availability, and any other id
// against the installed models. The settings table is written only after that check passes.
Result<> ModelsService::set_default(std::string_view id) {
    if (engine::system_model::is_system_model_id(id)) {
        const auto& system = engine_->system_model();
        const engine::SystemModel* model = system ? system->find(id) : nullptr;
        // A system id can be well formed and still belong to another device, in which case `find`
        // has no entry for it.
        if (!model) return std::unexpected(built_in(id));
        // An alias of the system model may bring its own backend; one without it is judged by the
        // main model's backend.
        const auto& backend = model->backend ? model->backend : system->backend;
        if (backend->availability() != SystemStatus::ready)
            return std::unexpected(change_refused(std::string(system_display_name(id)) + " is not ready on this device."));
    } else if (!engine_->installed_model(id)) {
        return std::unexpected(change_refused("that model is not installed"));
    }
    // References are stored with the "local/" prefix, so id "abc" becomes "local/abc". Readers in
    // this service take it off with strip_local or compare through names_model.
    const std::string reference = "local/" + std::string(id);
    return store_->with_conn(
        [&](db::Connection& conn) { return settings::SettingsStore(conn).set_default_model(reference); });
}

// Offers a switch only when the stored default is an installed model that is not memory qualified
// and another installed model is qualified and fits. Every other state gives an empty optional,
// which is not an error. Nothing is written here, so the offer repeats until
// answer_default_switch_notice sets the flag.
Result<std::optional<DefaultSwitchNotice>> ModelsService::default_switch_notice() {
    struct Read {
        bool done = false;
        std::optional<std::string> default_model;
    };
    auto read = TRY(store_->with_conn([](db::Connection& conn) -> Result<Read> {
        settings::SettingsStore store(conn);
        Read r;
        r.done = TRY(store.flag("default_switch_notice_done", false));
        r.default_model = TRY(store.default_model());
        return r;
    }));
    if (read.done || !read.default_model) return std::optional<DefaultSwitchNotice>{};
    const std::string default_id(strip_local(*read.default_model));
    const auto hw = probe();
    std::vector<InstalledModelView> views;
    for (const auto& model : engine_->installed()) views.push_back(installed_view(model, hw, std::nullopt));
    // The default may name something that is not among the installed models; there is then no name
    // to show as the "from" side, and no notice.
    auto from = std::find_if(views.begin(), views.end(), [&](const auto& v) { return v.id == default_id; });
    if (from == views.end() || from->memory_qualified) return std::optional<DefaultSwitchNotice>{};
    // The first match in installed order wins. A `tight` verdict is not enough here, although
    // choose_new_default accepts it.
    auto to = std::find_if(views.begin(), views.end(),
                           [](const auto& v) { return v.memory_qualified && v.fit == fit::FitVerdict::fits; });
    if (to == views.end()) return std::optional<DefaultSwitchNotice>{};
    return std::optional(DefaultSwitchNotice{from->id, from->name, to->id, to->name});
}

// Works out the target again instead of taking an id from the caller, so accepting an offer that
// no longer holds changes no default and just marks the notice as done. This must happen before
// the flag is written, because a set flag makes default_switch_notice return nothing.
Result<> ModelsService::answer_default_switch_notice(bool accept) {
    std::optional<std::string> target;
    if (accept)
        if (auto notice = TRY(default_switch_notice())) target = notice->to_id;
    return store_->with_conn([&](db::Connection& conn) -> Result<> {
        settings::SettingsStore store(conn);
        // The default goes first: if this write fails, TRY leaves before the flag is set and the
        // notice can be shown again.
        if (target) TRY(store.set_default_model("local/" + *target));
        return store.put_json("default_switch_notice_done", json::Value(true));
    });
}

// Reads the settings through the engine rather than from the stored row, then narrows them to what
// the view can express.
Result<ModelSettingsView> ModelsService::settings_get(std::string_view id) {
    auto s = TRY(engine_->settings_for(id));
    const auto hw = probe();
    ModelSettingsView v;
    v.ctx_size = s.ctx_size;
    v.gpu_layers = s.n_gpu_layers;
    v.flash_attn = s.flash_attn;
    // One field stands for both halves of the cache, since settings_set writes the same type to
    // the key and the value side.
    v.cache_type = s.cache_type_k;
    v.threads = s.threads;
    // A draft model mode also reads as false here, which is why settings_set has to look at the
    // stored mode before it writes "off".
    v.spec_ngram = s.spec_mode.kind == settings::SpecMode::Kind::n_gram;
    // Hidden on a device that reports a memory budget, where settings_set would refuse it. A view
    // read here can thus be sent back without tripping that check.
    v.storage_streaming = s.storage_streaming && (!hw || !hw->memory_budget);
    return v;
}

// Validates the whole view before the first write, stores it as a fresh record and reloads the
// model if it is the loaded one.
Result<> ModelsService::settings_set(std::string_view id, const ModelSettingsView& view) {
    if (engine::system_model::is_system_model_id(id)) return std::unexpected(built_in(id));
    const auto installed = engine_->installed_model(id);
    if (!installed) return std::unexpected(change_refused("that model is not installed"));
    // Only f16 is accepted without flash attention; each other cache type needs it.
    if (view.cache_type != settings::CacheKind::f16 && !view.flash_attn)
        return std::unexpected(invalid_model_setting(id, "a quantised cache needs flash attention switched on"));
    if (view.storage_streaming) {
        // A failed hardware reading does not block the setting; only a reported memory budget
        // does.
        if (const auto hw = probe(); hw && hw->memory_budget)
            return std::unexpected(
                invalid_model_setting(id, "storage streaming is only available on desktop computers"));
    }
    auto stored = TRY(store_->with_conn(
        [&](db::Connection& conn) { return settings::SettingsStore(conn).model_settings(id); }));
    // Starts from a default record, not from the stored one, so a field that is not assigned below
    // returns to its default on each save.
    settings::ModelSettings next;
    // The requested context size is passed through within_trained together with the installed
    // model, so the stored number can differ from the one in the view.
    next.ctx_size = engine::EngineHost::within_trained(*installed, view.ctx_size);
    next.n_gpu_layers = view.gpu_layers;
    next.flash_attn = view.flash_attn;
    next.cache_type_k = view.cache_type;
    next.cache_type_v = view.cache_type;
    next.threads = view.threads;
    next.storage_streaming = view.storage_streaming;
    // Choosing n-gram replaces a stored draft model mode, and the draft model is then no longer
    // remembered.
    if (view.spec_ngram) {
        next.spec_mode.kind = settings::SpecMode::Kind::n_gram;
    } else if (stored && stored->spec_mode.kind == settings::SpecMode::Kind::draft_model) {
        // "off" in the view cannot name a draft model, so a stored one is kept.
        next.spec_mode = stored->spec_mode;
    }
    TRY(store_->with_conn(
        [&](db::Connection& conn) { return settings::SettingsStore(conn).set_model_settings(id, next); }));
    // The settings are already stored at this point. If the reload fails, the caller gets the
    // error but the new settings stay.
    if (engine_->loaded_id() == id) TRY(engine_->load(id));
    return {};
}

// Runs in a fixed order: refusals, the registry's removal, leftover files, the download record,
// the database rows, then a new default. Once the registry has removed the model, a later failure
// returns an error without bringing it back.
Result<DeleteOutcome> ModelsService::delete_model(std::string_view id) {
    if (engine::system_model::is_system_model_id(id)) return std::unexpected(built_in(id));
    const auto& registry = engine_->installed_models();
    // Being pinned is not enough for a refusal: a pinned id that also has a registry record can be
    // deleted.
    if (!registry.get(id) && engine_->pinned_local_id() == id)
        return std::unexpected(change_refused("this model ships with the app and cannot be deleted"));
    if (engine_->loaded_id() == id) return std::unexpected(change_refused("this model is loaded. Unload it first."));
    // Looked up before the removal, because the slot folder further down is derived from this path
    // and the lookup depends on the model still being there.
    const auto path = engine_->model_path(id);
    // The id names no file until the registry has matched it to a record.
    if (auto removed = registry.remove(id); !removed) return std::unexpected(model_error_to_core(removed.error()));

    // Cleanup is best effort. Most of these files usually do not exist, and a file that cannot be
    // removed must not turn a finished delete into a failure.
    std::error_code ignored;
    const auto& incoming = registry.dirs().incoming;
    const std::string name(id);
    for (const std::string& leftover : {name + ".part", name + ".part.seg", name + ".pin.json",
                                        name + ".mmproj.part", name + ".mmproj.part.seg"})
        fs::remove(incoming / leftover, ignored);
    for (const auto& part : hub::parts_of(id)) {
        // The name is about to be joined to the incoming folder and removed, so one that fails the
        // check is skipped instead of reaching a path.
        if (!registry::is_safe_part_name(part.filename)) continue;
        fs::remove(incoming / (part.filename + ".part"), ignored);
        fs::remove(incoming / (part.filename + ".part.seg"), ignored);
    }
    if (path) fs::remove_all(engine::slots::model_folder(engine_->data_dir() / "engine-slots", id, *path), ignored);
    {
        std::lock_guard lock(downloads_mutex_);
        // The hub is attached after construction and may still be null; the lock keeps
        // attach_downloads from setting it during this test.
        if (downloads_) downloads_->forget(id);
    }

    // One transaction: a failure midway must not leave the default cleared
    // while the model's other rows stay.
    const bool was_default = TRY(store_->with_conn_mut([&](db::Connection& conn) -> Result<bool> {
        // IMMEDIATE takes SQLite's write lock at the start, so no other connection can change the
        // default between the read below and the write that clears it.
        auto tx = TRY(db::Transaction::begin(conn, "BEGIN IMMEDIATE"));
        settings::SettingsStore store(conn);
        bool was = false;
        if (auto current = TRY(store.default_model()); current && names_model(*current, id)) {
            TRY(store.set_default_model(std::nullopt));
            was = true;
        }
        if (auto live = TRY(store.live_model()); live && names_model(*live, id)) TRY(store.set_live_model(std::nullopt));
        TRY(chat::ThreadStore(conn).clear_model_ref_matching(id));
        TRY(store.clear_bench_result(id));
        TRY(store.clear_slow_default_answered(id));
        TRY(store.clear_model_settings(id));
        // Any engine's answers, the passage order model's refusals too.
        TRY(memory_search::drop_model_answers(conn, id));
        TRY(tx.commit());
        // Tells the code after the commit whether a replacement is needed; it is returned only
        // once the clearing is final.
        return was;
    }));

    DeleteOutcome outcome;
    outcome.remaining = engine_->installed().size();
    if (was_default) {
        // Picked outside the transaction, after the files and rows are gone. With no candidate the
        // default stays cleared and `new_default` stays empty.
        if (auto chosen = choose_new_default(id)) {
            // Copies the id into the reference first, since `chosen` is moved into the outcome
            // afterwards.
            const std::string reference = "local/" + *chosen;
            TRY(store_->with_conn(
                [&](db::Connection& conn) { return settings::SettingsStore(conn).set_default_model(reference); }));
            outcome.new_default = std::move(chosen);
        }
    }
    return outcome;
}

// Tries three sources in turn and stops at the first that yields a model: installed models with a
// catalogue view, installed models without one, then a ready system model. The returned id has no
// "local/" prefix; the caller adds it.
std::optional<std::string> ModelsService::choose_new_default(std::string_view deleted) {
    const auto hw = probe();
    const auto installed = engine_->installed();
    auto installed_entry = [&](std::string_view id) -> const InstalledModel* {
        auto it = std::find_if(installed.begin(), installed.end(), [&](const auto& m) { return m.id == id; });
        return it == installed.end() ? nullptr : &*it;
    };
    auto eligible = [&](const InstalledModel& model, std::uint64_t size) {
        if (model.id == deleted || catalogue::is_picture_only(model.gguf.architecture, model.id)) return false;
        // Without a hardware reading only models of up to 2 GiB (1 << 31 = 2147483648 bytes)
        // qualify; with one, the fit verdict decides about size.
        return hw || size <= (std::uint64_t{1} << 31);
    };
    auto fits = [](fit::FitVerdict v) { return v == fit::FitVerdict::fits || v == fit::FitVerdict::tight; };

    struct Candidate {
        std::optional<std::uint32_t> rank;
        std::uint64_t size = 0;
        std::string id;
    };
    std::vector<Candidate> first;
    const auto views = catalogue(std::nullopt, std::nullopt);
    for (const auto& v : views) {
        // A synced hub view may count as installed by id prefix; only a view
        // whose own id is installed can become the default.
        const InstalledModel* model = installed_entry(v.id);
        if (!model || !v.installed) continue;
        // An installed record with size 0 falls back on the size in the catalogue view, so that it
        // does not win the size comparison by accident.
        const std::uint64_t size = model->size_bytes ? model->size_bytes : v.size_bytes;
        if (!eligible(*model, size) || !fits(v.fit)) continue;
        first.push_back({v.list_rank, size, v.id});
    }
    // Orders by rank first, then size, then id. Rank 1 at 9 GB beats rank 2 at 5 GB, any rank
    // beats none, and of two unranked models the smaller wins. The id settles exact ties, so the
    // result does not depend on the order of the list.
    auto better = [](const Candidate& a, const Candidate& b) {
        if (a.rank.has_value() != b.rank.has_value()) return a.rank.has_value();
        // The line above has returned if just one side has a rank, so testing `a.rank` is enough
        // before reading both.
        if (a.rank && *a.rank != *b.rank) return *a.rank < *b.rank;
        if (a.size != b.size) return a.size < b.size;
        return a.id < b.id;
    };
    if (!first.empty()) return std::min_element(first.begin(), first.end(), better)->id;

    std::vector<Candidate> second;
    for (const auto& model : installed) {
        // A model with a view was already judged in the first round. Skipping it here keeps one
        // rejected there from getting in on its size alone.
        if (std::any_of(views.begin(), views.end(), [&](const auto& v) { return v.id == model.id; })) continue;
        if (!eligible(model, model.size_bytes) || !fits(size_fit(hw, model.size_bytes).verdict)) continue;
        second.push_back({std::nullopt, model.size_bytes, model.id});
    }
    if (!second.empty()) return std::min_element(second.begin(), second.end(), better)->id;

    if (const auto& system = engine_->system_model(); system && system->backend->availability() == SystemStatus::ready)
        return system->id;
    return std::nullopt;
}

// Changes only the label the registry keeps for the id, so references stored under the id stay
// valid.
Result<> ModelsService::rename(std::string_view id, const std::optional<std::string>& name) {
    const auto& registry = engine_->installed_models();
    if (!registry.get(id)) {
        // Both cases are refused; this test only picks the message, as a pinned model without a
        // record is present but has no label to set.
        if (engine_->pinned_local_id() == id)
            return std::unexpected(change_refused("This model ships with the app and cannot be renamed."));
        return std::unexpected(change_refused("The model is not installed."));
    }
    if (auto set = registry.set_label(id, name); !set) return std::unexpected(model_error_to_core(set.error()));
    return {};
}

// Shared end of both imports. The model is already in place by now, so a failed read of the bench
// result is dropped and the view simply carries no speed. The view is built without a default id
// and is therefore never marked as default.
Result<InstalledModelView> ModelsService::finish_import(const InstalledModel& model) {
    auto view = installed_view(model, probe(), std::nullopt);
    auto bench = store_->with_conn([&](db::Connection& conn) { return settings::SettingsStore(conn).bench_result(model.id); });
    if (bench && *bench) {
        view.bench = **bench;
        view.speed = models::bench::speed_label(**bench);
    }
    return view;
}

Result<InstalledModelView> ModelsService::import_with_probe(const fs::path& path,
                                                           startup::disk_space::SpaceProbe& space) {
    auto model = engine_->installed_models().import_local(path, space);
    if (!model) return std::unexpected(model_error_to_core(model.error()));
    return finish_import(*model);
}

Result<InstalledModelView> ModelsService::import_files_with_probe(const std::vector<fs::path>& paths,
                                                                 startup::disk_space::SpaceProbe& space) {
    if (paths.empty()) return std::unexpected(change_refused("no model file was picked"));
    const auto& registry = engine_->installed_models();
    // A single file takes the plain import, while several are handed over together as one set.
    auto model = paths.size() == 1 ? registry.import_local(paths.front(), space) : registry.import_local_set(paths, space);
    if (!model) return std::unexpected(model_error_to_core(model.error()));
    return finish_import(*model);
}

// Lets one bench own the slot at a time: a new one takes it over and cancels the earlier one. The
// flag is checked again after each long step, so a cancelled run ends with Cancelled and stores no
// result.
Result<BenchResult> ModelsService::bench(std::string_view id) {
    if (engine::system_model::is_system_model_id(id)) return std::unexpected(built_in(id));
    const auto installed = engine_->installed_model(id);
    if (!installed) return std::unexpected(change_refused("that model is not installed"));
    if (!local_provider_)
        return std::unexpected(change_refused("the engine is not available, so the speed cannot be tested"));

    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> earlier;
    {
        std::lock_guard lock(bench_mutex_);
        // Swapping under the lock means that of two benches starting together, the second always
        // sees and cancels the first.
        earlier = std::exchange(bench_slot_, flag);
    }
    if (earlier) {
        // The flag must be set before the wake-up; a waiter woken earlier would find it still
        // false and could go back to waiting.
        earlier->store(true, std::memory_order_seq_cst);
        engine_->supervisor()->wake_waiters();
    }
    // Empties the slot on every way out, unless a newer bench took it.
    struct Guard {
        ModelsService& service;
        std::shared_ptr<std::atomic<bool>> flag;
        ~Guard() {
            std::lock_guard lock(service.bench_mutex_);
            if (service.bench_slot_ == flag) service.bench_slot_.reset();
        }
    } guard{*this, flag};
    auto cancelled = [&] { return flag->load(std::memory_order_seq_cst); };
    // The flag has been visible in the slot since the swap, so a newer bench or bench_cancel may
    // already have set it.
    if (cancelled()) return std::unexpected(CoreError(errors::Cancelled{}));

    // Declared after `guard`, so on every return the hold is released before the slot is emptied.
    auto hold = engine_->hold_engine();
    if (auto ready = engine_->ensure_ready(std::string(id), flag.get()); !ready) {
        const CoreError& error = ready.error();
        if (const auto* failure = error.as<errors::EngineFailure>()) {
            // These failures give the same message as a missing provider. The second is recognised
            // by the start of its text, so rewording that reason elsewhere would let the raw error
            // through. Other errors pass unchanged.
            if (engine::is_missing_engine_reason(failure->reason) ||
                failure->reason.starts_with("the engine did not start"))
                return std::unexpected(change_refused("the engine is not available, so the speed cannot be tested"));
        }
        return std::unexpected(error);
    }
    if (cancelled()) return std::unexpected(CoreError(errors::Cancelled{}));
    providers::CancelPair cancel{providers::CancelToken(flag), std::nullopt};
    auto result = TRY(models::bench::run_bench_with_cancel(*local_provider_, id, seconds_now(), 128, cancel));
    // A run can finish although it was cancelled near its end; its figures are then discarded
    // rather than stored.
    if (cancelled()) return std::unexpected(CoreError(errors::Cancelled{}));
    TRY(store_->with_conn(
        [&](db::Connection& conn) { return settings::SettingsStore(conn).set_bench_result(id, result); }));
    return result;
}

// True means that a cancel was requested, not that the bench has ended. The slot is left alone, as
// the bench's own guard empties it.
bool ModelsService::bench_cancel() {
    std::shared_ptr<std::atomic<bool>> flag;
    {
        std::lock_guard lock(bench_mutex_);
        // The copied pointer keeps the flag alive after the lock is released, even if the bench
        // finishes in between.
        flag = bench_slot_;
    }
    if (!flag) return false;
    flag->store(true, std::memory_order_seq_cst);
    engine_->supervisor()->wake_waiters();
    return true;
}

}  // namespace tolvar::models
