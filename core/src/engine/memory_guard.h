// The memory guard: before a model is loaded, check that enough memory is
// free for it now, and whether memory will be tight afterwards. On Linux the
// figures come from /proc/meminfo (MemAvailable, MemTotal).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace tolvar::engine::guard {

class MemoryProbe {
public:
    virtual ~MemoryProbe() = default;
    virtual std::optional<std::uint64_t> available_bytes() = 0;
    virtual std::optional<std::uint64_t> total_bytes() = 0;
    // The device limits each app's memory: keep no room for other apps.
    virtual bool is_app_budget() { return false; }
};

class SystemMemoryProbe : public MemoryProbe {
public:
    std::optional<std::uint64_t> available_bytes() override;
    std::optional<std::uint64_t> total_bytes() override;
    // "MemAvailable:  123 kB" style fields of a meminfo text, in bytes.
    static std::optional<std::uint64_t> field(const std::string& meminfo, std::string_view name);
};

struct MemoryRefusal {
    struct NotEnough {
        std::uint64_t available = 0;
        std::uint64_t needed = 0;
    };
    struct Unknown {};
    std::variant<NotEnough, Unknown> value;

    std::string plain() const;
    std::string display() const;  // with advice
};

enum class MemoryFit { Comfortable, Tight };

struct GuardVerdict {
    std::variant<MemoryRefusal, MemoryFit> value;
    bool allowed() const { return std::holds_alternative<MemoryFit>(value); }
};

enum class GuardLog : std::uint8_t { always = 0, on_change = 1, never = 2 };

struct GuardVerdictKey {
    std::uint8_t kind = 0;  // 0 comfortable, 1 tight, 2 refused
    std::uint64_t needed = 0;
    std::uint64_t band = 0;
};

GuardVerdict check(MemoryProbe& probe, std::uint64_t needed, GuardLog mode);
GuardVerdict check_system(std::uint64_t needed, GuardLog mode);
std::uint64_t band_for(MemoryProbe& probe, std::uint64_t needed);
bool record_guard_log(const GuardVerdictKey& key, GuardLog mode);
std::string budget_text(MemoryProbe& probe);
void log_tight_memory(const std::string& model, std::uint64_t needed, std::uint64_t free, std::uint64_t band,
                      bool small_device, bool app_budget);

}  // namespace tolvar::engine::guard
