#include "models/hardware.h"

#include <fstream>
#include <sstream>

#include "engine/memory_guard.h"

namespace tolvar::models::hardware {

std::optional<HardwareInfo> probe_with() {
    std::ifstream in("/proc/meminfo");
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    using engine::guard::SystemMemoryProbe;
    auto total = SystemMemoryProbe::field(text.str(), "MemTotal");
    auto free = SystemMemoryProbe::field(text.str(), "MemAvailable");
    if (!total || !free) return std::nullopt;
    return HardwareInfo{*total, *free, std::nullopt};
}

}  // namespace tolvar::models::hardware
