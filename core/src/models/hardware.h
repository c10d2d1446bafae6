// The machine's description for model fitting.
//
// Least form: total and free memory from /proc/meminfo; no graphics chip,
// no per-app memory limit. The full probe replaces this.
#pragma once

#include <cstdint>
#include <optional>

namespace tolvar::models::hardware {

struct HardwareInfo {
    std::uint64_t total_memory = 0;
    std::uint64_t free_memory = 0;
    std::optional<std::uint64_t> app_memory_limit;
};

// The real machine; none when /proc/meminfo cannot be read.
std::optional<HardwareInfo> probe_with();

}  // namespace tolvar::models::hardware
