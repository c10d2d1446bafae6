// The engine host: the one owner of the chat engine. It chooses the model a
// reply needs, plans its launch (settings, threads, slot folder, memory
// estimate), checks memory, starts the engine through its supervisor and
// steps the context size and the graphics-chip offload down until it fits,
// brings the previous model back after a failed switch, holds the engine
// while work uses it and unloads it on request, at exit and when idle.
//
// One rule: the start lock guards only the right to choose, plan, start and
// stop; every piece of state has its own mutex, taken briefly and one at a
// time (only the state view takes several, always loaded, last switch error,
// notice, ladder), so readers never wait for a start. Planning touches no
// file: the slot folder is made (or the slots cleared) by `start`, just
// before its ladder.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_error.h"
#include "db/chat_db.h"
#include "engine/config.h"
#include "engine/gate.h"
#include "engine/slots.h"
#include "engine/memory_guard.h"
#include "engine/state_view.h"
#include "engine/supervisor.h"
#include "engine/system_model.h"
#include "json.h"
#include "models/fit.h"
#include "models/hardware.h"
#include "models/registry.h"
#include "providers/types.h"
#include "settings/records.h"

namespace tolvar::engine {

using MonoClock = std::function<std::chrono::steady_clock::time_point()>;

inline constexpr std::string_view erasing_text =
    "Tolvar is erasing everything on this device. The engine starts again afterwards";
inline constexpr std::string_view built_in_text = "Built-in models need no loading. Send a message to use one.";
inline constexpr std::string_view none_installed_text =
    "no model is installed yet. Choose one in Models to start chatting.";
inline constexpr std::string_view stopped_at_once_text = "the engine stopped right after it started";
inline constexpr std::string_view held_engine_log_line = "A model start held the engine and was ended.";
inline constexpr std::string_view granite_id = "granite-4.1-3b";

using models::InstalledModel;

struct LaunchPlan {
    EngineConfig config;
    std::optional<std::string> notice;
    std::uint64_t needed_bytes = 0;
    // Whether the start should make the slot folder (keep-ready on) or
    // clear every saved slot (off); the disk step itself is start's.
    bool keep_chats_ready = true;
};

struct Preflight {
    struct Suggestion {
        std::string model_id;
        std::string name;
    };
    std::string model_id;
    std::string name;
    std::optional<std::string> message;
    std::optional<Suggestion> suggestion;
    std::uint64_t needed = 0;
    std::uint64_t available = 0;
    bool needs_confirmation = false;
    bool blocked = false;

    // "modelId", "name", "needed", "available", "needsConfirmation", "blocked", "message", "suggestion".
    json::Value to_json() const;
};

// Core counts from /sys: physical cores are the distinct (package, core)
// pairs of cpu*/topology; performance cores those of devices/cpu_core/cpus
// on hybrid processors, else unknown.
struct CpuCounts {
    std::optional<std::uint32_t> physical;
    std::optional<std::uint32_t> performance;
    static CpuCounts read(const std::filesystem::path& sys_root = "/sys");
};

EngineConfig engine_config(const std::filesystem::path& model, const settings::ModelSettings& settings,
                           const std::optional<std::filesystem::path>& mmproj, const CpuCounts& cpus);
EngineConfig engine_config(const std::filesystem::path& model, const settings::ModelSettings& settings,
                           const std::optional<std::filesystem::path>& mmproj);

// 8192 → "8,192".
std::string group_digits(std::uint64_t value);

// The hardware description, probed once on a thread of its own.
struct HardwareCell {
    std::mutex value_mutex;
    std::optional<models::hardware::HardwareInfo> value;
    std::mutex probe_mutex;
    std::condition_variable probe_done;
    bool probing = false;
    std::chrono::steady_clock::time_point probe_start{};
    std::optional<std::chrono::steady_clock::time_point> retry_after;
};

// A counted hold: while one lives, idle unloading leaves the engine alone.
class EngineHold final : public GateHold {
public:
    EngineHold(std::shared_ptr<std::atomic<std::uint64_t>> holds,
               std::shared_ptr<std::mutex> activity_mutex,
               std::shared_ptr<std::chrono::steady_clock::time_point> activity, std::shared_ptr<MonoClock> clock);
    ~EngineHold() override;
    EngineHold(const EngineHold&) = delete;
    EngineHold& operator=(const EngineHold&) = delete;

private:
    std::shared_ptr<std::atomic<std::uint64_t>> holds_;
    std::shared_ptr<std::mutex> activity_mutex_;
    std::shared_ptr<std::chrono::steady_clock::time_point> activity_;
    std::shared_ptr<MonoClock> clock_;
};

class EngineHost final : public EngineGate, public std::enable_shared_from_this<EngineHost> {
public:
    static std::shared_ptr<EngineHost> create(std::shared_ptr<EngineSupervisor> supervisor,
                                              std::filesystem::path data_dir, db::SharedChatDb db,
                                              std::optional<std::string> engine_unavailable);
    ~EngineHost() override = default;

    // Set before the host is shared with other threads.
    void set_system_model(std::shared_ptr<SystemModel> model) { system_model_ = std::move(model); }
    void set_memory_probe(std::shared_ptr<guard::MemoryProbe> probe) { memory_probe_ = std::move(probe); }
    void set_hardware_probe(std::function<std::optional<models::hardware::HardwareInfo>()> probe) {
        hardware_probe_ = std::move(probe);
    }
    void set_clock(MonoClock clock);
    void set_cpu_counts(CpuCounts counts) { cpu_counts_ = counts; }
    void set_erasing(bool on) { erasing_.store(on, std::memory_order_seq_cst); }
    bool erasing() const { return erasing_.load(std::memory_order_seq_cst); }

    const std::shared_ptr<EngineSupervisor>& supervisor() const { return supervisor_; }
    const std::shared_ptr<SystemModel>& system_model() const { return system_model_; }
    // The registry alone, without the pinned "model.gguf".
    const models::ModelRegistry& installed_models() const { return registry_; }
    const std::filesystem::path& data_dir() const { return data_dir_; }

    // --- Installed models, the pinned "model.gguf" among them.
    std::vector<InstalledModel> installed() const;
    std::optional<InstalledModel> installed_model(std::string_view id) const;
    bool has_installed(std::string_view id) const;
    std::optional<std::filesystem::path> model_path(std::string_view id) const;
    std::optional<std::filesystem::path> mmproj_path(std::string_view id) const;
    // Why the engine left the model's projector out, in its own words; nothing when it did not.
    // A restart that left it out is kept first, so the model's row says so
    // before the next question reaches the engine.
    std::optional<std::string> projector_refusal(std::string_view id);
    std::optional<InstalledModel> pinned_local_model() const;
    std::optional<std::string> pinned_local_id() const;

    // --- Choice, readiness, plans.
    Result<std::string> choose_model(const std::optional<std::string>& requested);
    // A model the registry does not list: not installed (then `remedy`), or
    // on the disk but unusable, said with why, since its remedy differs.
    CoreError unlisted_model(std::string_view model, std::string_view remedy = {}) const;
    Result<ReadyEngine> ensure_ready(const std::optional<std::string>& model,
                                     const std::atomic<bool>* stop_flag);
    Result<Preflight> preflight(std::string_view model);
    // A stored context past the one the model was trained for reads as the
    // trained one: the load, the settings page and the context counter agree.
    Result<settings::ModelSettings> settings_for(std::string_view model);
    settings::ModelSettings recommended_settings(const InstalledModel& model);
    // `ctx` lowered to the model's trained context (at least 256) when the header gives one.
    static std::uint32_t within_trained(const InstalledModel& model, std::uint32_t ctx);
    Result<LaunchPlan> plan_start(std::string_view model);
    std::uint64_t estimate_bytes(std::string_view model, const EngineConfig& config,
                                 const settings::ModelSettings& settings);
    std::optional<models::hardware::HardwareInfo> hardware();
    std::optional<models::hardware::HardwareInfo> hardware_now();
    static void prewarm_hardware(const std::shared_ptr<EngineHost>& host);

    // --- Holds, unloading, state.
    std::unique_ptr<EngineHold> hold_engine();
    void unload();
    bool unload_within(std::chrono::milliseconds limit);
    bool unload_if_idle(std::uint32_t idle_minutes, const std::function<bool()>& busy);
    Result<> load(std::string_view model);
    std::optional<std::string> loaded_id();
    std::shared_ptr<providers::ChatProvider> provider();
    EngineStateView state_view();
    // What the log tail shows when the engine log cannot be read (the
    // locator's diagnostics when the engine program is missing).
    std::optional<std::string> log_fallback();
    void set_log_fallback(std::optional<std::string> text);
    // A state the supervisor reported, as the front end's engine events show
    // it: intermediate context failures of a fit ladder are consumed.
    EngineStateView view_reported(const EngineState& state);

    // --- The gate.
    Result<ReadyEngine> ensure_ready(const std::optional<std::string>& model) override {
        return ensure_ready(model, nullptr);
    }
    std::optional<ReadyEngine> peek() override;
    std::optional<std::uint32_t> planned_ctx() override;
    std::optional<std::uint64_t> take_last_load_ms() override;
    void restore_slot(std::string_view model, std::string_view thread) override;
    void save_slot(std::string_view model, std::string_view thread) override;
    void clear_slot_for_thread(std::string_view thread) override;
    std::unique_ptr<GateHold> hold() override { return hold_engine(); }

private:
    struct Loaded {
        std::string model;
        std::optional<std::filesystem::path> projector;
        // The engine's word on the projector as last kept beside it.
        std::optional<bool> kept_sees;
    };

    EngineHost(std::shared_ptr<EngineSupervisor> supervisor, std::filesystem::path data_dir, db::SharedChatDb db,
               std::optional<std::string> engine_unavailable);

    std::chrono::steady_clock::time_point now() const { return (*clock_)(); }
    void touch();
    bool is_stopped(const std::atomic<bool>* stop_flag) const;
    std::string label_of(std::string_view model) const;
    std::optional<models::fit::FitModel> shape_of(const InstalledModel& model) const;
    bool small_machine();
    // The keep-ready and reuse switches; both true when unreadable.
    std::pair<bool, bool> engine_switches();

    Result<Preflight> preflight_locked(std::string_view model);
    Result<> start(const std::string& model, const std::atomic<bool>* stop_flag);
    void prepare_slots(const std::string& model, LaunchPlan& plan);
    std::expected<std::uint32_t, EngineError> fit_ladder(const std::string& model, LaunchPlan plan,
                                                         bool guard_first, const std::atomic<bool>* stop_flag);
    std::expected<void, EngineError> attempt_start(const LaunchPlan& plan, const EngineConfig& config,
                                                   bool first, bool guard_first, const std::atomic<bool>* stop_flag);
    void store_fitted(const std::string& model, const EngineConfig& started);
    // Keeps what the engine made of the loaded model's projector beside it,
    // once for each change, and says so when it refused it.
    void keep_projector_verdict(const EngineState::Ready& ready);
    void unload_inner(bool keep_acknowledged);
    bool idle_long_enough(std::uint32_t minutes, const std::function<bool()>& busy);
    bool slot_prologue(std::string_view model, std::string_view thread, EngineEndpoint& endpoint,
                       std::filesystem::path& full_path);

    std::filesystem::path data_dir_;
    std::filesystem::path pinned_model_path_;
    std::filesystem::path pinned_projector_path_;
    std::optional<std::string> engine_unavailable_;
    std::chrono::seconds probe_retry_interval_{60};
    std::chrono::seconds probe_wait_limit_{5};
    std::shared_ptr<EngineSupervisor> supervisor_;
    db::SharedChatDb db_;
    std::shared_ptr<HardwareCell> hardware_cell_ = std::make_shared<HardwareCell>();
    std::function<std::optional<models::hardware::HardwareInfo>()> hardware_probe_ =
        models::hardware::probe_this_machine;
    models::ModelRegistry registry_;
    std::optional<CpuCounts> cpu_counts_;

    std::mutex loaded_mutex_;
    std::optional<Loaded> loaded_;
    std::mutex switch_error_mutex_;
    std::optional<std::string> last_switch_error_;
    std::mutex notice_mutex_;
    std::optional<std::string> notice_;
    std::mutex ladder_mutex_;
    Ladder ladder_;
    std::mutex log_fallback_mutex_;
    std::optional<std::string> log_fallback_;
    std::shared_ptr<guard::MemoryProbe> memory_probe_ = std::make_shared<guard::SystemMemoryProbe>();
    std::mutex load_ms_mutex_;
    std::optional<std::uint64_t> last_load_ms_;
    std::shared_ptr<std::mutex> activity_mutex_ = std::make_shared<std::mutex>();
    std::shared_ptr<std::chrono::steady_clock::time_point> last_activity_;
    std::shared_ptr<MonoClock> clock_;
    std::shared_ptr<std::atomic<std::uint64_t>> holds_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::mutex start_lock_;
    std::mutex acknowledged_mutex_;
    std::optional<std::string> acknowledged_;
    std::shared_ptr<SystemModel> system_model_;
    std::atomic<bool> erasing_{false};
};

}  // namespace tolvar::engine
