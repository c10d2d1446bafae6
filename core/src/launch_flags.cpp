#include "launch_flags.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "json.h"
#include "utf8.h"

namespace tolvar::launch_flags {

namespace {

constexpr std::string_view feature_names[] = {
    "agents_code_tool", "mcp_oauth",  "web_search",          "image_generation", "schedules",
    "usage_dashboard",  "camera_ocr", "chat_from_messaging", "hub_search",       "deep_research",
};

constexpr std::string_view always_on[] = {"chat",   "today",    "memory",     "people",       "models",
                                          "promises", "fit_advice", "device_link", "update_check", "privacy_receipt"};

constexpr std::string_view registry = R"json({
  "flags": [
    {"name": "agents_code_tool", "default": "off", "platforms": ["mac", "win", "linux"], "item": "FLAG-01",
     "feature": "tool-code", "what": "The Agents code tool and sub-agents."},
    {"name": "mcp_oauth", "default": "off", "platforms": ["mac", "win", "linux"], "item": "FLAG-02",
     "feature": "tool-mcp", "what": "Tool servers: add a tool server by address. https anywhere, plain http only on your own network, never a known AI service."},
    {"name": "web_search", "default": "on", "platforms": ["mac", "win", "linux", "android", "ios", "ipad"], "item": "FLAG-03",
     "feature": "net-web-search", "what": "Web search and page fetch for an Agent. A search address you set follows the same rule: https anywhere, plain http only on your own network, never a known AI service."},
    {"name": "image_generation", "default": "on", "platforms": ["mac", "win", "linux"], "item": "FLAG-04",
     "feature": null, "what": "Generate and edit images on this computer."},
    {"name": "schedules", "default": "on", "platforms": ["mac", "win", "linux", "android", "ios", "ipad"], "item": "FLAG-05",
     "feature": "set-schedules", "what": "Schedules: tasks that run at a set time."},
    {"name": "usage_dashboard", "default": "off", "platforms": ["mac", "win", "linux", "android", "ios", "ipad"], "item": "FLAG-06",
     "feature": null, "what": "The usage dashboard."},
    {"name": "camera_ocr", "default": "on", "platforms": ["android", "ios", "ipad"], "item": "FLAG-07",
     "feature": null, "what": "Camera and OCR: scan a page into chat."},
    {"name": "chat_from_messaging", "default": "off", "platforms": ["mac", "win", "linux", "android", "ios", "ipad"], "item": "FLAG-08",
     "feature": null, "what": "Chat from messaging apps."},
    {"name": "hub_search", "default": "on", "platforms": ["mac", "win", "linux", "android", "ios", "ipad"], "item": "FLAG-09",
     "feature": "mod-hub", "what": "Search Hugging Face from Models and first run."},
    {"name": "deep_research", "default": "off", "platforms": ["mac", "win", "linux", "android", "ios", "ipad"], "item": "FLAG-10",
     "feature": null, "what": "Deep research: a plan and a look-up for a topic, from the composer."}
  ]
})json";

bool is_blank(std::string_view text) { return utf8::trim(text).empty(); }

json::Parsed<Entry> read_entry(const json::Value& v) {
    Entry e;
    if (!v.is_object()) return std::unexpected(json::invalid_type(v, "struct Entry"));
    auto name = json::required_string(v, "name");
    if (!name) return std::unexpected(name.error());
    e.name = *name;
    auto def = json::required_string(v, "default");
    if (!def) return std::unexpected(def.error());
    e.default_ = *def;
    auto platforms = json::required_member(v, "platforms");
    if (!platforms) return std::unexpected(platforms.error());
    if (!(*platforms)->is_array()) return std::unexpected(json::invalid_type(**platforms, "a sequence"));
    for (const auto& p : **platforms) {
        if (!p.is_string()) return std::unexpected(json::invalid_type(p, "a string"));
        e.platforms.push_back(p.get<std::string>());
    }
    auto item = json::required_string(v, "item");
    if (!item) return std::unexpected(item.error());
    e.item = *item;
    auto feature = json::optional_string(v, "feature");
    if (!feature) return std::unexpected(feature.error());
    e.feature = *feature;
    auto what = json::required_string(v, "what");
    if (!what) return std::unexpected(what.error());
    e.what = *what;
    return e;
}

}  // namespace

std::string_view name(LaunchFeature feature) { return feature_names[static_cast<int>(feature)]; }

std::optional<LaunchFeature> from_name(std::string_view text) {
    for (auto f : all_features)
        if (name(f) == text) return f;
    return std::nullopt;
}

std::string_view name(Platform platform) {
    switch (platform) {
        case Platform::mac: return "mac";
        case Platform::win: return "win";
        case Platform::linux: return "linux";
        case Platform::ios: return "ios";
        case Platform::android: return "android";
    }
    return "mac";
}

ParseResult parse(std::string_view text) {
    ParseResult result;
    auto doc = json::parse(text);
    if (!doc) {
        result.problems.push_back("registry: " + doc.error().text());
        return result;
    }
    if (!doc->is_object()) {
        result.problems.push_back("registry: " + json::invalid_type(*doc, "struct File").text());
        return result;
    }
    auto flags = json::required_member(*doc, "flags");
    if (!flags || !(*flags)->is_array()) {
        result.problems.push_back("registry: " + (flags ? json::invalid_type(**flags, "a sequence") : flags.error()).text());
        return result;
    }
    for (const auto& element : **flags) {
        std::string label = "(an entry with no name)";
        if (element.is_object() && element.contains("name") && element["name"].is_string())
            label = element["name"].get<std::string>();
        auto entry = read_entry(element);
        if (!entry) {
            result.problems.push_back(label + ": " + entry.error().text());
            continue;
        }
        result.entries.push_back(std::move(*entry));
    }
    static constexpr std::string_view six[] = {"mac", "win", "linux", "android", "ios", "ipad"};
    std::set<std::string> seen;
    for (const auto& e : result.entries) {
        const std::string& n = e.name;
        if (!seen.insert(n).second) result.problems.push_back(n + ": name repeats");
        if (e.default_ != "on" && e.default_ != "off") result.problems.push_back(n + ": default must be \"off\" or \"on\"");
        if (e.platforms.empty()) {
            result.problems.push_back(n + ": platforms is empty");
        } else {
            for (const auto& p : e.platforms)
                if (std::find(std::begin(six), std::end(six), p) == std::end(six))
                    result.problems.push_back(n + ": platform " + json::dump(json::Value(p)) + " is not one of the six");
            bool ios = std::find(e.platforms.begin(), e.platforms.end(), "ios") != e.platforms.end();
            bool ipad = std::find(e.platforms.begin(), e.platforms.end(), "ipad") != e.platforms.end();
            if (ios && !ipad) result.problems.push_back(n + ": lists ios without ipad");
        }
        if (std::find(std::begin(always_on), std::end(always_on), n) != std::end(always_on))
            result.problems.push_back(n + ": an always-on feature cannot be flagged");
        if (!from_name(n)) result.problems.push_back(n + ": no LaunchFeature variant");
        if (is_blank(e.item) || is_blank(e.what)) result.problems.push_back(n + ": item and what are required");
    }
    for (auto f : all_features) {
        bool named = std::any_of(result.entries.begin(), result.entries.end(), [&](const Entry& e) { return e.name == name(f); });
        if (!named) result.problems.push_back(std::string(name(f)) + ": LaunchFeature variant has no registry entry");
    }
    if (!result.problems.empty()) result.entries.clear();
    return result;
}

LaunchFlags LaunchFlags::resolve(std::string_view text, Platform platform) {
    LaunchFlags flags;
    auto parsed = parse(text);
    if (!parsed.problems.empty()) return flags;
    for (const auto& e : parsed.entries) {
        bool listed = std::find(e.platforms.begin(), e.platforms.end(), name(platform)) != e.platforms.end();
        flags.values_[e.name] = e.default_ == "on" && listed;
    }
    return flags;
}

bool LaunchFlags::is_on(std::string_view flag_name) const {
    auto it = values_.find(std::string(flag_name));
    return it != values_.end() && it->second;
}

std::string_view registry_text() { return registry; }

namespace {
const LaunchFlags& resolved() {
    static const LaunchFlags flags = LaunchFlags::resolve(registry, this_platform);
    return flags;
}

#if TOLVAR_TEST_HOOKS
// Test builds only: TOLVAR_TEST_FLAGS_OFF names flags (comma-separated) that
// read as off, so a test can see a feature as a build without it;
// TOLVAR_TEST_FLAGS names flags that read as on, for a feature this
// platform's registry has off.
bool named_by_test(const char* variable, std::string_view flag) {
    const char* off = std::getenv(variable);
    if (!off) return false;
    std::string_view list(off);
    while (!list.empty()) {
        auto comma = list.find(',');
        if (list.substr(0, comma) == flag) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}
#endif
}  // namespace

bool is_on(LaunchFeature feature) {
#if TOLVAR_TEST_HOOKS
    if (named_by_test("TOLVAR_TEST_FLAGS_OFF", name(feature))) return false;
    if (named_by_test("TOLVAR_TEST_FLAGS", name(feature))) return true;
#endif
    return resolved().is_on(name(feature));
}

std::map<std::string, bool> snapshot() {
    std::map<std::string, bool> out;
    for (auto f : all_features) out[std::string(name(f))] = is_on(f);
    return out;
}

}  // namespace tolvar::launch_flags
