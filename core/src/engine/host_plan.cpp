// Per-model settings, the launch plan, the memory estimate, the hardware
// cache and the memory preflight of the engine host. Nothing here touches
// the disk but to read.
#include <algorithm>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "engine/host.h"
#include "models/projector_verdict.h"
#include "ascii.h"
#include "regular_file.h"
#include "settings/store.h"

namespace tolvar::engine {

namespace fs = std::filesystem;
using system_model::is_system_model_id;

namespace {

constexpr double gib = 1024.0 * 1024.0 * 1024.0;

CacheKind engine_kind(settings::CacheKind kind) {
    switch (kind) {
        case settings::CacheKind::q8_0: return CacheKind::q8_0;
        case settings::CacheKind::q4_0: return CacheKind::q4_0;
        default: return CacheKind::f16;
    }
}

models::fit::CacheKind fit_kind(settings::CacheKind kind) {
    switch (kind) {
        case settings::CacheKind::q8_0: return models::fit::CacheKind::q8_0;
        case settings::CacheKind::q4_0: return models::fit::CacheKind::q4_0;
        default: return models::fit::CacheKind::f16;
    }
}

bool compact_lengths(const InstalledModel& model) {
    if (ascii::lower(model.gguf.architecture) == "grok") return false;
    const auto k = model.gguf.key_length;
    const auto v = model.gguf.value_length;
    return k != 0 && v != 0 && k % 32 == 0 && v % 32 == 0;
}

std::optional<std::string> read_line(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    return line;
}

// "0-3,8,10-11" → {0, 1, 2, 3, 8, 10, 11}.
std::set<unsigned> parse_cpu_list(std::string_view text) {
    std::set<unsigned> out;
    std::size_t i = 0;
    auto number = [&]() -> std::optional<unsigned> {
        unsigned value = 0;
        bool any = false;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
            any = true;
            ++i;
        }
        return any ? std::optional(value) : std::nullopt;
    };
    while (i < text.size()) {
        auto first = number();
        if (!first) break;
        unsigned last = *first;
        if (i < text.size() && text[i] == '-') {
            ++i;
            auto end = number();
            if (!end) break;
            last = *end;
        }
        for (unsigned cpu = *first; cpu <= last && cpu - *first < 4096; ++cpu) out.insert(cpu);
        if (i < text.size() && text[i] == ',') ++i;
        else break;
    }
    return out;
}

}  // namespace

CpuCounts CpuCounts::read(const fs::path& sys_root) {
    const auto cpu_root = sys_root / "devices" / "system" / "cpu";
    std::map<unsigned, std::pair<std::string, std::string>> cores;
    std::error_code ec;
    for (fs::directory_iterator it(cpu_root, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (name.size() < 4 || !name.starts_with("cpu") ||
            !std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        auto package = read_line(it->path() / "topology" / "physical_package_id");
        auto core = read_line(it->path() / "topology" / "core_id");
        if (package && core) cores[static_cast<unsigned>(std::stoul(name.substr(3)))] = {*package, *core};
    }
    CpuCounts counts;
    std::set<std::pair<std::string, std::string>> distinct;
    for (const auto& [cpu, pair] : cores) distinct.insert(pair);
    if (!distinct.empty()) counts.physical = static_cast<std::uint32_t>(distinct.size());
    if (auto list = read_line(sys_root / "devices" / "cpu_core" / "cpus")) {
        std::set<std::pair<std::string, std::string>> performance;
        for (unsigned cpu : parse_cpu_list(*list))
            if (auto found = cores.find(cpu); found != cores.end()) performance.insert(found->second);
        if (!performance.empty()) counts.performance = static_cast<std::uint32_t>(performance.size());
    }
    return counts;
}

EngineConfig engine_config(const fs::path& model, const settings::ModelSettings& s,
                           const std::optional<fs::path>& mmproj, const CpuCounts& cpus) {
    EngineConfig c;
    c.model = model;
    c.mmproj = mmproj;
    switch (s.spec_mode.kind) {
        case settings::SpecMode::Kind::off: c.spec_mode = SpecOff{}; break;
        case settings::SpecMode::Kind::n_gram: c.spec_mode = SpecNgram{}; break;
        case settings::SpecMode::Kind::draft_model: c.spec_mode = SpecDraftModel{s.spec_mode.path}; break;
    }
    if (s.n_gpu_layers >= 0) c.n_gpu_layers = static_cast<std::uint32_t>(s.n_gpu_layers);
    c.ctx_size = s.ctx_size;
    c.parallel = 1;
    c.flash_attn = s.flash_attn;
    c.storage_streaming = s.storage_streaming;
    c.cache_type_k = engine_kind(s.cache_type_k);
    c.cache_type_v = engine_kind(s.cache_type_v);
    c.jinja = true;
    c.reasoning_deepseek = true;
    if (s.threads) {
        c.threads = *s.threads;
        return c;
    }
    if (!cpus.physical && !cpus.performance) return c;
    const std::uint32_t total = cpus.physical && cpus.performance ? std::max(*cpus.physical, *cpus.performance)
                                                                   : cpus.physical.value_or(cpus.performance.value_or(0));
    const std::uint32_t performance = cpus.performance.value_or(total);
    if (performance < total) {
        c.threads = performance;
        c.threads_batch = performance;
    } else if (total == 2 || total == 3) {
        c.threads = 2;
    } else if (total == 4) {
        c.threads = 3;
    }
    return c;
}

EngineConfig engine_config(const fs::path& model, const settings::ModelSettings& settings,
                           const std::optional<fs::path>& mmproj) {
    return engine_config(model, settings, mmproj, CpuCounts::read());
}

json::Value Preflight::to_json() const {
    json::Value out = json::Value::object();
    out["modelId"] = model_id;
    out["name"] = name;
    out["needed"] = needed;
    out["available"] = available;
    out["needsConfirmation"] = needs_confirmation;
    out["blocked"] = blocked;
    out["message"] = message ? json::Value(*message) : json::Value(nullptr);
    if (suggestion) {
        json::Value s = json::Value::object();
        s["modelId"] = suggestion->model_id;
        s["name"] = suggestion->name;
        out["suggestion"] = s;
    } else {
        out["suggestion"] = nullptr;
    }
    return out;
}

// --- Settings ----------------------------------------------------------------------

std::pair<bool, bool> EngineHost::engine_switches() {
    auto read = db_->with_conn([](db::Connection& conn) -> Result<std::pair<bool, bool>> {
        settings::SettingsStore store(conn);
        auto keep = store.engine_keep_chats_ready();
        auto reuse = store.engine_reuse_earlier_text();
        if (!keep || !reuse) return std::unexpected(CoreError::storage("unreadable"));
        return std::pair{*keep, *reuse};
    });
    return read ? *read : std::pair{true, true};
}

Result<settings::ModelSettings> EngineHost::settings_for(std::string_view model) {
    auto stored = TRY(db_->with_conn(
        [&](db::Connection& conn) { return settings::SettingsStore(conn).model_settings(model); }));
    auto installed = installed_model(model);
    if (stored) {
        // Past its trained window a model only degrades, and the engine would
        // still allocate (and the counter show) the whole stored window.
        auto s = *stored;
        if (installed) s.ctx_size = within_trained(*installed, s.ctx_size);
        return s;
    }
    if (!installed) return std::unexpected(unlisted_model(model));
    return recommended_settings(*installed);
}

std::uint32_t EngineHost::within_trained(const InstalledModel& model, std::uint32_t ctx) {
    if (model.gguf.context_length == 0) return ctx;
    // 256 is the smallest window the settings store takes.
    const std::uint64_t top = std::max<std::uint64_t>(model.gguf.context_length, 256);
    return ctx > top ? static_cast<std::uint32_t>(top) : ctx;
}

std::optional<models::fit::FitModel> EngineHost::shape_of(const InstalledModel& model) const {
    // Without a vocabulary size the header is too thin to size the caches from.
    if (!model.gguf.vocab_size) return std::nullopt;
    return models::fit::FitModel::from_gguf(model.gguf, model.size_bytes);
}

settings::ModelSettings EngineHost::recommended_settings(const InstalledModel& model) {
    settings::ModelSettings s;
    const auto spec = quick_wins::shipped_default_spec_mode();
    s.spec_mode.kind =
        std::holds_alternative<SpecNgram>(spec) ? settings::SpecMode::Kind::n_gram : settings::SpecMode::Kind::off;
    const std::uint64_t training = model.gguf.context_length;
    std::uint64_t ctx = std::min<std::uint64_t>(training, std::numeric_limits<std::uint32_t>::max());
    ctx = std::clamp<std::uint64_t>(ctx, 256, 4096);
    s.n_gpu_layers = -1;
    const auto hardware = hardware_now();
    const auto shape = shape_of(model);
    if (hardware && shape) {
        if (const auto recommended = models::fit::FitEstimator(*hardware).recommend(*shape)) {
            if (recommended->ctx <= std::numeric_limits<std::uint32_t>::max()) ctx = recommended->ctx;
            s.n_gpu_layers = static_cast<std::int32_t>(
                std::min<std::uint32_t>(recommended->gpu_layers, std::numeric_limits<std::int32_t>::max()));
        }
    }
    s.ctx_size = static_cast<std::uint32_t>(ctx);
    const bool grok = ascii::lower(model.gguf.architecture) == "grok";
    s.flash_attn = !grok;
    const auto kind = compact_lengths(model) ? settings::CacheKind::q8_0 : settings::CacheKind::f16;
    s.cache_type_k = kind;
    s.cache_type_v = kind;
    s.storage_streaming = false;
    return s;
}

// --- Estimates and the plan ------------------------------------------------------------

std::uint64_t EngineHost::estimate_bytes(std::string_view model, const EngineConfig& config,
                                         const settings::ModelSettings& s) {
    const auto installed = installed_model(model);
    const auto hardware = hardware_now();
    const bool streaming = s.storage_streaming && !memory_probe_->is_app_budget() &&
                           !(hardware && hardware->memory_budget);
    models::fit::FitRequest request = models::fit::FitRequest::at(s.ctx_size);
    auto shape = installed ? shape_of(*installed) : std::nullopt;
    if (shape && hardware) {
        // The host's own estimate counts the projector it loads and the caches the person chose.
        // Sized by what an open that follows no link finds, as the engine reads it.
        if (config.mmproj) {
            auto projector = open_regular_file(*config.mmproj, std::nullopt, LastLink::refuse);
            shape->projector_bytes = projector ? projector->size() : 0;
        }
        request.cache_type_k = fit_kind(s.cache_type_k);
        request.cache_type_v = fit_kind(s.cache_type_v);
        if (streaming) return models::fit::streaming_working_set_bytes(*shape, request);
        return models::fit::FitEstimator(*hardware).assess(*shape, request).needed_bytes;
    }
    if (!streaming) return config.file_bytes();
    return models::fit::streaming_working_set_bytes(models::fit::FitModel::from_sizes(config.file_bytes(), 0), request);
}

Result<LaunchPlan> EngineHost::plan_start(std::string_view model) {
    const auto path = model_path(model);
    if (!path) return std::unexpected(unlisted_model(model));
    // The engine opens the file by its name: whatever sits there now is
    // checked before it is handed over (the engine checks again itself).
    // Never through a link: the registry keeps the file a link led to, so one
    // at the name now is no model; a split model's every part alike.
    auto parts = registry_.further_parts(model);
    std::vector<fs::path> files{*path};
    files.insert(files.end(), parts.begin(), parts.end());
    for (const auto& each : files) {
        if (auto file = open_regular_file(each, std::nullopt, LastLink::refuse); !file) {
            return std::unexpected(CoreError(errors::EngineFailure{
                fmt::format("the model file {} is {}", each.filename().string(), describe(file.error()))}));
        }
    }
    const auto s = TRY(settings_for(model));
    // Settings the person or an earlier load stored skip the memory guard; an
    // unreadable record is not one of them, since its defaults were never checked.
    const bool stored = db_->with_conn([&](db::Connection& conn) -> Result<bool> {
                               auto readable = TRY(settings::SettingsStore(conn).model_settings(model));
                               return readable.has_value();
                           }).value_or(false);
    LaunchPlan plan;
    plan.config = engine_config(*path, s, mmproj_path(model), cpu_counts_ ? *cpu_counts_ : CpuCounts::read());
    plan.config.model_parts = std::move(parts);
    // Never through a link: one put at the projector's name since the registry's look is no projector.
    if (plan.config.mmproj && !open_regular_file(*plan.config.mmproj, std::nullopt, LastLink::refuse))
        plan.config.mmproj.reset();
    if (plan.config.mmproj) {
        const auto verdict = models::projector_verdict::read(data_dir_, *plan.config.mmproj);
        plan.config.mmproj_tried = verdict && verdict->sees;
    }
    const auto [keep, reuse] = engine_switches();
    if (!reuse) plan.config.spec_mode = SpecOff{};
    plan.keep_chats_ready = keep;
    plan.needed_bytes = estimate_bytes(model, plan.config, s);
    if (stored) return plan;
    if (guard::check(*memory_probe_, plan.needed_bytes, guard::GuardLog::never).allowed()) return plan;

    const auto installed = installed_model(model);
    const bool allows_compact = installed && compact_lengths(*installed);
    const bool both_q8 = s.cache_type_k == settings::CacheKind::q8_0 && s.cache_type_v == settings::CacheKind::q8_0;
    std::vector<std::pair<std::uint32_t, bool>> candidates;
    if (!both_q8 && allows_compact) candidates.emplace_back(s.ctx_size, true);
    const bool flag = both_q8 || allows_compact;
    if (s.ctx_size > 4096) candidates.emplace_back(4096, flag);
    if (s.ctx_size > 2048) candidates.emplace_back(2048, flag);
    for (const auto& [ctx, compact] : candidates) {
        EngineConfig config = plan.config;
        settings::ModelSettings copy = s;
        config.ctx_size = ctx;
        copy.ctx_size = ctx;
        if (compact) {
            config.flash_attn = true;
            config.cache_type_k = config.cache_type_v = CacheKind::q8_0;
            copy.flash_attn = true;
            copy.cache_type_k = copy.cache_type_v = settings::CacheKind::q8_0;
        }
        const auto needed = estimate_bytes(model, config, copy);
        if (!guard::check(*memory_probe_, needed, guard::GuardLog::never).allowed()) continue;
        plan.config = std::move(config);
        plan.needed_bytes = needed;
        plan.notice = ctx < s.ctx_size
                          ? fmt::format("Using a {}-token context window so the model fits available memory.", ctx)
                          : std::string("Using compact memory cache so the model fits available memory.");
        return plan;
    }
    return plan;
}

// --- Hardware --------------------------------------------------------------------------

std::optional<models::hardware::HardwareInfo> EngineHost::hardware() {
    auto cell = hardware_cell_;
    {
        std::lock_guard lock(cell->value_mutex);
        if (cell->value) return cell->value;
    }
    std::unique_lock probe_lock(cell->probe_mutex);
    while (true) {
        {
            std::lock_guard lock(cell->value_mutex);
            if (cell->value) return cell->value;
        }
        const auto now = std::chrono::steady_clock::now();
        if (cell->probing) {
            const auto deadline = cell->probe_start + probe_wait_limit_;
            if (now >= deadline) return std::nullopt;
            cell->probe_done.wait_until(probe_lock, deadline);
            continue;
        }
        if (cell->retry_after && now < *cell->retry_after) return std::nullopt;
        cell->probing = true;
        cell->probe_start = now;
        try {
            std::thread([cell, probe = hardware_probe_, retry = probe_retry_interval_] {
                auto result = probe ? probe() : std::nullopt;
                if (result) {
                    std::lock_guard lock(cell->value_mutex);
                    if (!cell->value) cell->value = result;
                }
                std::lock_guard lock(cell->probe_mutex);
                cell->probing = false;
                if (!result) cell->retry_after = std::chrono::steady_clock::now() + retry;
                cell->probe_done.notify_all();
            }).detach();
        } catch (const std::system_error&) {
            cell->probing = false;
            cell->retry_after = now + probe_retry_interval_;
            return std::nullopt;
        }
    }
}

std::optional<models::hardware::HardwareInfo> EngineHost::hardware_now() {
    auto hardware = this->hardware();
    if (!hardware) return std::nullopt;
    auto available = memory_probe_->available_bytes();
    std::uint64_t free = 0;
    if (available) {
        free = *available;
        if (auto total = memory_probe_->total_bytes()) free = std::min(free, *total);
        free = std::min(free, hardware->total_memory);
    }
    hardware->available_memory = free;
    return hardware;
}

void EngineHost::prewarm_hardware(const std::shared_ptr<EngineHost>& host) {
    try {
        std::thread([host] { (void)host->hardware(); }).detach();
    } catch (const std::system_error&) {
    }
}

// --- Preflight -------------------------------------------------------------------------

Result<Preflight> EngineHost::preflight(std::string_view model) {
    std::lock_guard lock(start_lock_);
    return preflight_locked(model);
}

Result<Preflight> EngineHost::preflight_locked(std::string_view model) {
    if (is_system_model_id(model)) return std::unexpected(CoreError(errors::EngineFailure{std::string(built_in_text)}));
    const auto installed = installed_model(model);
    if (!installed) return std::unexpected(unlisted_model(model));
    const auto plan = TRY(plan_start(model));
    Preflight answer;
    answer.model_id = std::string(model);
    answer.name = installed->name;
    answer.needed = plan.needed_bytes;
    if (auto available = memory_probe_->available_bytes()) {
        answer.available = *available;
        if (auto total = memory_probe_->total_bytes()) answer.available = std::min(answer.available, *total);
    }
    const auto verdict = guard::check(*memory_probe_, answer.needed, guard::GuardLog::on_change);
    const bool tight = verdict.allowed() && std::get<guard::MemoryFit>(verdict.value) == guard::MemoryFit::Tight;
    if (verdict.allowed() && !tight) return answer;

    const bool has_projector = mmproj_path(model).has_value();
    std::vector<std::pair<InstalledModel, LaunchPlan>> candidates;
    for (auto& other : this->installed()) {
        if (other.id == model || mmproj_path(other.id).has_value() != has_projector) continue;
        auto other_plan = plan_start(other.id);
        if (other_plan && other_plan->needed_bytes < answer.needed) candidates.emplace_back(other, std::move(*other_plan));
    }
    for (const auto& [other, other_plan] : candidates) {
        auto quiet = guard::check(*memory_probe_, other_plan.needed_bytes, guard::GuardLog::never);
        if (quiet.allowed() && std::get<guard::MemoryFit>(quiet.value) == guard::MemoryFit::Comfortable) {
            answer.suggestion = Preflight::Suggestion{other.id, other.name};
            break;
        }
    }
    const std::uint64_t band = guard::band_for(*memory_probe_, answer.needed);
    std::string message;
    if (tight) {
        message = fmt::format(
            "Memory is tight for {}: it needs about {:.1f} GB and {:.1f} GB is free right now, which leaves less than "
            "{:.1f} GB for your other apps.",
            answer.name, answer.needed / gib, answer.available / gib, band / gib);
    } else {
        const auto& refusal = std::get<guard::MemoryRefusal>(verdict.value);
        message = fmt::format("{}: {}.", answer.name, candidates.empty() ? refusal.plain() : refusal.display());
    }
    if (answer.suggestion) {
        message += fmt::format(" Switch to {}, or close other apps first.", answer.suggestion->name);
    } else if (tight) {
        message += candidates.empty() ? " Close other apps first." : " Close other apps or choose a smaller model.";
    } else if (candidates.empty()) {
        message += " Close other apps first.";
    }
    const bool app_budget = memory_probe_->is_app_budget();
    const auto total = memory_probe_->total_bytes();
    const bool small_device = !app_budget && total && *total >= 1 && *total <= 8ULL * 1024 * 1024 * 1024;
    guard::log_tight_memory(answer.name, answer.needed, answer.available, band, small_device, app_budget);
    answer.message = std::move(message);
    answer.needs_confirmation = true;
    answer.blocked = !verdict.allowed();
    return answer;
}

}  // namespace tolvar::engine
