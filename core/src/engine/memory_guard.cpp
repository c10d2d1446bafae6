#include "engine/memory_guard.h"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "app_log.h"

namespace tolvar::engine::guard {

namespace {

constexpr std::uint64_t gib = 1ULL << 30;

double in_gb(std::uint64_t bytes) { return static_cast<double>(bytes) / static_cast<double>(gib); }

std::optional<std::string> read_meminfo() {
    std::ifstream in("/proc/meminfo");
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct LogMemory {
    std::mutex mutex;
    std::vector<GuardVerdictKey> entries;  // newest first, one per needed size
};

LogMemory& log_memory() {
    static LogMemory m;
    return m;
}

}  // namespace

std::optional<std::uint64_t> SystemMemoryProbe::field(const std::string& meminfo, std::string_view name) {
    std::istringstream lines(meminfo);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ':') continue;
        std::istringstream rest(line.substr(name.size() + 1));
        std::string number, unit;
        rest >> number >> unit;
        if (number.empty() || !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        std::uint64_t value = std::stoull(number);
        if (unit == "kB") {
            if (value > UINT64_MAX / 1024) return std::nullopt;
            value *= 1024;
        }
        return value;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> SystemMemoryProbe::available_bytes() {
    auto text = read_meminfo();
    if (!text) return std::nullopt;
    return field(*text, "MemAvailable");
}

std::optional<std::uint64_t> SystemMemoryProbe::total_bytes() {
    auto text = read_meminfo();
    if (!text) return std::nullopt;
    return field(*text, "MemTotal");
}

std::string MemoryRefusal::plain() const {
    if (auto* n = std::get_if<NotEnough>(&value))
        return fmt::format("not enough free memory to load this model: it needs about {:.1f} GB and {:.1f} GB is available",
                           in_gb(n->needed), in_gb(n->available));
    return "could not read how much memory is free, so the model was not loaded. Close other apps to free up memory and "
           "try again";
}

std::string MemoryRefusal::display() const {
    if (std::holds_alternative<NotEnough>(value)) return plain() + ". Close other apps or choose a smaller model";
    return plain();
}

std::uint64_t band_for(MemoryProbe& probe, std::uint64_t needed) {
    if (probe.is_app_budget()) return 0;
    auto total = probe.total_bytes();
    if (!total) return std::min(needed / 2, gib);
    if (*total != 0 && *total <= 8 * gib) return std::min(needed / 2, 2 * gib);
    return std::min({*total / 8, needed / 2, gib});
}

std::string budget_text(MemoryProbe& probe) {
    auto total = probe.total_bytes();
    bool budget = probe.is_app_budget();
    if (!total) return budget ? "app budget, installed RAM unknown" : "installed RAM unknown";
    return budget ? fmt::format("app budget out of {} bytes installed", *total) : fmt::format("{} bytes installed", *total);
}

bool record_guard_log(const GuardVerdictKey& key, GuardLog mode) {
    if (mode == GuardLog::never) return false;
    auto& memory = log_memory();
    std::lock_guard lock(memory.mutex);
    auto it = std::find_if(memory.entries.begin(), memory.entries.end(),
                           [&](const GuardVerdictKey& e) { return e.needed == key.needed; });
    if (mode == GuardLog::on_change && key.kind != 1 && it != memory.entries.end() && it->kind == key.kind &&
        (key.kind == 2 || it->band == key.band))
        return false;
    if (it != memory.entries.end()) memory.entries.erase(it);
    memory.entries.insert(memory.entries.begin(), key);
    return true;
}

GuardVerdict check(MemoryProbe& probe, std::uint64_t needed, GuardLog mode) {
    auto available = probe.available_bytes();
    if (!available) return {MemoryRefusal{MemoryRefusal::Unknown{}}};
    std::uint64_t a = *available;
    if (auto total = probe.total_bytes()) a = std::min(a, *total);
    if (a < needed) {
        if (mode != GuardLog::never) {
            (void)record_guard_log({2, needed, 0}, mode);
            app_log::write(app_log::Category::Engine,
                           fmt::format("memory-guard: refuses a load needing {} bytes, {} available ({})", needed, a,
                                       budget_text(probe)));
        }
        return {MemoryRefusal{MemoryRefusal::NotEnough{a, needed}}};
    }
    std::uint64_t band = band_for(probe, needed);
    bool tight = a - needed < band;
    if (record_guard_log({static_cast<std::uint8_t>(tight ? 1 : 0), needed, band}, mode))
        app_log::write(app_log::Category::Engine,
                       fmt::format("memory-guard: {} for a load needing {} bytes, {} available, band {} bytes ({})",
                                   tight ? "Tight" : "Comfortable", needed, a, band, budget_text(probe)));
    return {tight ? MemoryFit::Tight : MemoryFit::Comfortable};
}

GuardVerdict check_system(std::uint64_t needed, GuardLog mode) {
    SystemMemoryProbe probe;
    return check(probe, needed, mode);
}

void log_tight_memory(const std::string& model, std::uint64_t needed, std::uint64_t free, std::uint64_t band,
                      bool small_device, bool app_budget) {
    app_log::write(app_log::Category::Engine,
                   fmt::format("Memory is tight for {}: it needs about {:.1f} GB and {:.1f} GB is free right now, which "
                               "leaves less than {:.1f} GB for your other apps.",
                               model, in_gb(needed), in_gb(free), in_gb(band)));
    const char* why = app_budget     ? "This device limits each app's memory, so only the model's own room was asked for."
                      : small_device ? "The device has 8 GB or less, so room for its other apps was asked for too."
                                     : "The device is above 8 GB, so only the model's own room was asked for.";
    app_log::write(app_log::Category::Engine, why);
}

}  // namespace tolvar::engine::guard
