// What a model can do, read from its GGUF metadata and its chat template:
// pictures, tool calls, a reasoning section, a thinking switch and named
// effort levels. Also the check that a downloaded projector is usable.
//
// Rule: detection never fails; a missing or non-text template gives the
// empty record. Searches are ASCII case-blind except the tools block scan,
// which reads the template as written.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"
#include "models/gguf.h"

namespace tolvar::models {

struct DetectedCapabilities {
    bool vision = false;
    bool reasoning = false;
    bool thinking_switch = false;
    bool tools = false;
    std::vector<std::string> reasoning_effort_levels;  // in the order of effort_level_names
    friend bool operator==(const DetectedCapabilities&, const DetectedCapabilities&) = default;
};

inline constexpr std::string_view effort_level_names[] = {"none", "off", "minimal", "low", "medium", "high", "max", "xhigh"};

// Compact JSON: "vision", "reasoning", "thinkingSwitch", "tools", then
// "reasoningEffortLevels" only when not empty.
json::Value to_json(const DetectedCapabilities& caps);
// Every member optional; unknown members ignored.
json::Parsed<DetectedCapabilities> read_capabilities(const json::Value& value);

IoResult<DetectedCapabilities> read_gguf_capabilities(const std::filesystem::path& path, bool has_projector);
DetectedCapabilities detect_gguf_capabilities(const GgufMetadata& metadata, bool has_projector);
bool has_gguf_vision_keys(const GgufMetadata& metadata);
DetectedCapabilities detect_template_capabilities(std::string_view chat_template);
bool has_template_vision_markers(std::string_view chat_template);
IoResult<void> check_projector_gguf(const std::filesystem::path& path);

}  // namespace tolvar::models
