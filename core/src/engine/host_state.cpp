// Holds, unloading, explicit loads, the read-only questions, the state view
// and the gate's prompt-cache slots.
#include <thread>

#include <fmt/format.h>

#include "app_log.h"
#include "engine/host.h"
#include "engine/slots.h"
#include "models/projector_verdict.h"
#include "providers/local.h"
#include "settings/store.h"

namespace tolvar::engine {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using system_model::is_system_model_id;

// The client is built from a copy of the endpoint before the original is moved into the result.
// Swapping these two steps would hand the client a moved-from endpoint.
ReadyEngine ReadyEngine::over_http(std::string model, std::uint32_t ctx, bool vision, EngineEndpoint endpoint) {
    auto client = std::make_shared<LlamaClient>(endpoint);
    return ReadyEngine{std::move(model), std::move(endpoint), std::move(client), ctx, vision};
}

// Passes on the same hold counter, activity mutex and activity time that the idle check reads, so
// a hold and the idle unload work from shared state.
std::unique_ptr<EngineHold> EngineHost::hold_engine() {
    return std::make_unique<EngineHold>(holds_, activity_mutex_, last_activity_, clock_);
}

// Expects the caller to own start_lock_, as every caller here does, so no other start or unload
// under that lock interleaves with the reset. The engine is stopped before the records about it
// are cleared. Each mutex is taken alone and released before the next, so this cannot deadlock
// with the views that hold several at once.
void EngineHost::unload_inner(bool keep_acknowledged) {
    (void)supervisor_->stop();
    {
        std::lock_guard guard(loaded_mutex_);
        loaded_.reset();
    }
    // An idle unload passes true, so the acknowledged model outlives it; an explicit unload
    // forgets it.
    if (!keep_acknowledged) {
        std::lock_guard guard(acknowledged_mutex_);
        acknowledged_.reset();
    }
    {
        std::lock_guard guard(switch_error_mutex_);
        last_switch_error_.reset();
    }
    {
        std::lock_guard guard(notice_mutex_);
        notice_.reset();
    }
    std::lock_guard guard(ladder_mutex_);
    ladder_ = Ladder{};
}

void EngineHost::unload() {
    std::lock_guard lock(start_lock_);
    unload_inner(false);
}

// Spends up to the limit polling for start_lock_, then stops the engine whether or not it got the
// lock, so a long start cannot keep the engine running. Without the lock it returns false and
// leaves the loaded, acknowledged, error, notice and ladder records untouched, because whoever
// holds the lock may still be using them.
bool EngineHost::unload_within(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(start_lock_, std::defer_lock);
    while (!lock.try_lock()) {
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(10ms);
    }
    (void)supervisor_->stop(limit);
    if (!lock.owns_lock()) {
        app_log::write(app_log::Category::Engine, held_engine_log_line);
        return false;
    }
    unload_inner(false);
    return true;
}

// True only when nothing is busy or held, a model is ready and the idle time has reached the
// limit. Zero minutes turns idle unloading off.
bool EngineHost::idle_long_enough(std::uint32_t minutes, const std::function<bool()>& busy) {
    if ((busy && busy()) || holds_->load() > 0 || minutes == 0 || !loaded_id()) return false;
    std::chrono::steady_clock::time_point last;
    {
        std::lock_guard guard(*activity_mutex_);
        last = *last_activity_;
    }
    const auto current = now();
    // A last activity at or after the current reading counts as zero idle time rather than a
    // negative number, which the unsigned cast below would turn into a huge one.
    const auto idle = current > last ? std::chrono::duration_cast<std::chrono::seconds>(current - last).count() : 0;
    // Whole seconds are compared, so with 5 minutes the limit is 300 and 299.9 seconds, truncated
    // to 299, is not enough. Widening before the multiplication keeps large minute values from
    // wrapping at 32 bits.
    return static_cast<std::uint64_t>(idle) >= static_cast<std::uint64_t>(minutes) * 60;
}

// Work in progress counts as activity: when busy or held, the idle clock is restarted instead, so
// the full idle time runs again once the work ends.
bool EngineHost::unload_if_idle(std::uint32_t idle_minutes, const std::function<bool()>& busy) {
    if (!(busy && busy()) && holds_->load() == 0) {
        if (!idle_long_enough(idle_minutes, busy)) return false;
        std::lock_guard lock(start_lock_);
        // Asked again under the lock, since a load or new activity may have come in while this
        // call waited for it.
        if (!idle_long_enough(idle_minutes, busy)) return false;
        unload_inner(true);
        return true;
    }
    touch();
    return false;
}

Result<> EngineHost::load(std::string_view model) {
    if (erasing()) return std::unexpected(CoreError(errors::EngineFailure{std::string(erasing_text)}));
    touch();
    std::lock_guard lock(start_lock_);
    // Waiting for start_lock_ can take long, so activity is marked again to keep the wait from
    // counting as idle time.
    touch();
    if (is_system_model_id(model)) return std::unexpected(CoreError(errors::EngineFailure{std::string(built_in_text)}));
    if (!installed_model(model))
        return std::unexpected(unlisted_model(model));
    {
        std::lock_guard guard(acknowledged_mutex_);
        acknowledged_ = std::string(model);
    }
    return start(std::string(model), nullptr);
}

// Saves whether the loaded model's projector gave it vision, and raises a notice on refusal. peek
// calls this each time it finds a loaded model, so kept_sees serves as the memory that stops the
// same verdict from being written and announced repeatedly.
void EngineHost::keep_projector_verdict(const EngineState::Ready& ready) {
    std::optional<std::string> refused_model;
    {
        std::lock_guard guard(loaded_mutex_);
        if (!loaded_ || !loaded_->projector || loaded_->kept_sees == ready.vision) return;
        // A refusal is the engine's word; that it sees only once it loaded it.
        if (!ready.vision && !ready.projector_refused) return;
        models::projector_verdict::write(data_dir_, *loaded_->projector,
                                         {ready.vision, ready.projector_refused.value_or(std::string())});
        loaded_->kept_sees = ready.vision;
        // Only the name is carried out of the locked block; the label, log line and notice are
        // made after loaded_mutex_ is released.
        if (!ready.vision) refused_model = loaded_->model;
    }
    if (!refused_model) return;
    const auto text = fmt::format("{} answers text only: its picture part did not load, so it reads no pictures ({}).",
                                  label_of(*refused_model), *ready.projector_refused);
    app_log::write(app_log::Category::Engine, text);
    std::lock_guard guard(notice_mutex_);
    notice_ = text;
}

// Engine state, loaded record and endpoint are read at separate moments, so an unload can fall
// between them. Each is checked by itself, and a missing one gives no engine rather than a
// half-filled answer.
std::optional<ReadyEngine> EngineHost::peek() {
    const auto state = supervisor_->state();
    if (!state.is<EngineState::Ready>()) return std::nullopt;
    const auto& ready = state.as<EngineState::Ready>();
    std::optional<std::string> loaded;
    {
        std::lock_guard guard(loaded_mutex_);
        if (loaded_) loaded = loaded_->model;
    }
    if (!loaded) return std::nullopt;
    keep_projector_verdict(ready);
    auto endpoint = supervisor_->endpoint();
    if (!endpoint) return std::nullopt;
    auto out = ReadyEngine::over_http(*loaded, ready.ctx, ready.vision, std::move(*endpoint));
    out.picture_tokens = ready.picture_tokens;
    out.pictures_in_memory = ready.pictures_in_memory;
    return out;
}

std::optional<std::string> EngineHost::loaded_id() {
    if (!supervisor_->state().is<EngineState::Ready>()) return std::nullopt;
    std::lock_guard guard(loaded_mutex_);
    if (!loaded_) return std::nullopt;
    return loaded_->model;
}

// A running engine's actual context wins; otherwise the answer comes from the model that would be
// chosen, without starting it.
std::optional<std::uint32_t> EngineHost::planned_ctx() {
    if (auto ready = peek()) return ready->ctx;
    auto chosen = choose_model(std::nullopt);
    if (!chosen) return std::nullopt;
    if (is_system_model_id(*chosen)) {
        if (system_model_ && system_model_->find(*chosen)) return 4096;
        return std::nullopt;
    }
    auto s = settings_for(*chosen);
    if (!s) return std::nullopt;
    return s->ctx_size;
}

// Reading empties the value, so each load time is handed out once and a second call gets nothing.
std::optional<std::uint64_t> EngineHost::take_last_load_ms() {
    std::lock_guard guard(load_ms_mutex_);
    return std::exchange(last_load_ms_, std::nullopt);
}

std::shared_ptr<providers::ChatProvider> EngineHost::provider() {
    return std::make_shared<providers::LocalProvider>(supervisor_, system_model_);
}

// Locks are taken in the order loaded, switch error, notice, ladder, the same as in view_reported.
// Keep that order in both, or two threads could each wait for the other. Holding the first three
// while building the view keeps its model, error and notice from the same moment.
EngineStateView EngineHost::state_view() {
    std::lock_guard loaded_lock(loaded_mutex_);
    std::lock_guard switch_lock(switch_error_mutex_);
    std::lock_guard notice_lock(notice_mutex_);
    const auto state = supervisor_->state();
    std::optional<std::string> model;
    if (loaded_) model = loaded_->model;
    auto view = view_of(state, model, last_switch_error_, notice_);
    std::lock_guard ladder_lock(ladder_mutex_);
    return settle(std::move(view), ladder_, model.value_or(""), false);
}

std::optional<std::string> EngineHost::log_fallback() {
    std::lock_guard lock(log_fallback_mutex_);
    return log_fallback_;
}

void EngineHost::set_log_fallback(std::optional<std::string> text) {
    std::lock_guard lock(log_fallback_mutex_);
    log_fallback_ = std::move(text);
}

// Builds the view from the state passed in rather than asking the supervisor, and passes true to
// settle where state_view passes false.
EngineStateView EngineHost::view_reported(const EngineState& state) {
    std::lock_guard loaded_lock(loaded_mutex_);
    std::lock_guard switch_lock(switch_error_mutex_);
    std::lock_guard notice_lock(notice_mutex_);
    std::optional<std::string> model;
    if (loaded_) model = loaded_->model;
    auto view = view_of(state, model, last_switch_error_, notice_);
    std::lock_guard ladder_lock(ladder_mutex_);
    return settle(std::move(view), ladder_, model.value_or(""), true);
}

// --- Slots ---------------------------------------------------------------------------

bool EngineHost::slot_prologue(std::string_view model, std::string_view thread, EngineEndpoint& endpoint,
                               fs::path& full_path) {
    // The two output parameters are written only after every check has passed, so on false the
    // caller must not use them.
    auto current = supervisor_->endpoint();
    auto path = model_path(model);
    if (!current || !path) return false;
    if (!engine_switches().first) return false;
    endpoint = std::move(*current);
    full_path = SlotStore::under(data_dir_).path_for(model, *path, thread);
    return true;
}

void EngineHost::restore_slot(std::string_view model, std::string_view thread) {
    EngineEndpoint endpoint;
    fs::path full;
    if (!slot_prologue(model, thread, endpoint, full)) return;
    std::error_code ec;
    if (!fs::is_regular_file(full, ec)) return;
    // The client is given just the file name, while the full path serves the local existence check
    // and removal.
    auto restored = LlamaClient::for_slots(std::move(endpoint)).restore_slot(SlotStore::file_name(thread));
    if (restored) return;
    const auto& error = restored.error();
    if (error.is<providers::ProviderError::Http>()) {
        const auto status = error.as<providers::ProviderError::Http>().status;
        // A 4xx answer means the engine rejected this request, so the file is deleted and not
        // tried again: 400 removes it, 503 or a lost connection keeps it for a later attempt.
        if (status >= 400 && status <= 499) fs::remove(full, ec);
    }
    fmt::print(stderr, "engine: slot for {} not restored: {}\n", thread, error.message());
}

void EngineHost::save_slot(std::string_view model, std::string_view thread) {
    EngineEndpoint endpoint;
    fs::path full;
    if (!slot_prologue(model, thread, endpoint, full)) return;
    auto saved = LlamaClient::for_slots(std::move(endpoint)).save_slot(SlotStore::file_name(thread));
    if (!saved) {
        fmt::print(stderr, "engine: slot for {} not saved: {}\n", thread, saved.error().message());
        return;
    }
    (void)SlotStore::under(data_dir_).evict_to(slot_budget_bytes, full);
}

void EngineHost::clear_slot_for_thread(std::string_view thread) {
    (void)SlotStore::under(data_dir_).clear_thread(thread);
}

}  // namespace tolvar::engine
