// Launch flags: whole features switched on or off per platform by a small
// JSON registry compiled into the program. The registry is checked against
// fixed rules on first use; one broken rule refuses it whole and every flag
// reads as off.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvar::launch_flags {

enum class LaunchFeature {
    agents_code_tool,
    mcp_oauth,
    web_search,
    image_generation,
    schedules,
    usage_dashboard,
    camera_ocr,
    chat_from_messaging,
    hub_search,
    deep_research,
};
inline constexpr LaunchFeature all_features[] = {
    LaunchFeature::agents_code_tool, LaunchFeature::mcp_oauth,      LaunchFeature::web_search,
    LaunchFeature::image_generation, LaunchFeature::schedules,      LaunchFeature::usage_dashboard,
    LaunchFeature::camera_ocr,       LaunchFeature::chat_from_messaging, LaunchFeature::hub_search,
    LaunchFeature::deep_research,
};

std::string_view name(LaunchFeature feature);
std::optional<LaunchFeature> from_name(std::string_view name);

enum class Platform { mac, win, linux, ios, android };
std::string_view name(Platform platform);
// The platform this program resolves its registry for.
inline constexpr Platform this_platform = Platform::linux;

struct Entry {
    std::string name;
    std::string default_;
    std::vector<std::string> platforms;
    std::string item;
    std::optional<std::string> feature;
    std::string what;
};

struct ParseResult {
    std::vector<Entry> entries;
    std::vector<std::string> problems;  // empty when the registry passed
};

ParseResult parse(std::string_view registry_text);

class LaunchFlags {
public:
    static LaunchFlags resolve(std::string_view registry_text, Platform platform);
    bool is_on(std::string_view flag_name) const;
    const std::map<std::string, bool>& values() const { return values_; }

private:
    std::map<std::string, bool> values_;
};

// The compiled-in registry text.
std::string_view registry_text();

bool is_on(LaunchFeature feature);
// Every feature name with its state, in ascending order of name.
std::map<std::string, bool> snapshot();

}  // namespace tolvar::launch_flags
