#include "engine/system_model.h"

#include <array>

#include <fmt/format.h>

namespace tolvar::engine {

std::string_view text(SystemStatus status) {
    switch (status) {
        case SystemStatus::ready: return "ready";
        case SystemStatus::turnOn: return "turnOn";
        case SystemStatus::unsupported: return "unsupported";
        case SystemStatus::downloading: return "downloading";
        case SystemStatus::needsDownload: return "needsDownload";
    }
    return "unsupported";
}

const SystemModel* SystemModel::find(std::string_view model_id) const {
    if (id == model_id) return this;
    for (const auto& alias : aliases)
        if (alias && alias->id == model_id) return alias.get();
    return nullptr;
}

namespace system_model {

bool is_system_model_id(std::string_view id) {
    static constexpr std::array<std::string_view, 4> ids{"system-apple-intelligence", "system-gemini-nano",
                                                         "system-gemini-nano-fast", "system-phi-silica"};
    for (auto known : ids)
        if (known == id) return true;
    return false;
}

std::string refusal_code(std::string_view code, std::string_view model_id) {
    return fmt::format("system:{}:{}", code, model_id);
}

std::string_view refusal_word(SystemStatus status) {
    switch (status) {
        case SystemStatus::turnOn: return "off";
        case SystemStatus::downloading:
        case SystemStatus::needsDownload: return "preparing";
        default: return "unsupported";
    }
}

}  // namespace system_model

providers::ProviderResult<std::vector<std::uint32_t>> EstimateTokens::tokenize(std::string_view text) const {
    std::size_t chars = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++chars;
    std::vector<std::uint32_t> ids((chars + 3) / 4);
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::uint32_t>(i);
    return ids;
}

}  // namespace tolvar::engine
