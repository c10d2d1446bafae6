/*
 * Checks the launch flag registry compiled into the program, then the rules it must obey. The
 * broken registries are mostly made by swapping one fragment of the compiled text, so each differs
 * from a valid one in a single place, and the problems reported are compared as a complete list.
 * The fragments must match the registry's wording and spacing exactly, so editing the registry can
 * mean editing these tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "launch_flags.h"

namespace tolvar::launch_flags {
namespace {

std::string registry_with(std::string_view from, std::string_view to) {
    std::string text(registry_text());
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    // Changes the first occurrence and no other; for the shared platforms list that is the
    // camera_ocr entry. If the fragment is absent, the expectation above names it and replace
    // throws std::out_of_range.
    text.replace(at, from.size(), to);
    return text;
}

TEST(LaunchFlags, CompiledRegistryPassesAndResolves) {
    auto parsed = parse(registry_text());
    // front() is evaluated only when the expectation fails, that is, when the list has an element
    // to show.
    EXPECT_TRUE(parsed.problems.empty()) << parsed.problems.front();
    EXPECT_EQ(parsed.entries.size(), 10u);
    auto snap = snapshot();
    // Stops the test on a wrong size, because the next lines read the first and last entries.
    ASSERT_EQ(snap.size(), 10u);
    EXPECT_EQ(snap.begin()->first, "agents_code_tool");
    EXPECT_EQ(snap.rbegin()->first, "web_search");
    std::vector<std::string> on;
    for (auto& [name, value] : snap)
        if (value) on.push_back(name);
    // The names come out in the snapshot's own order, so this checks sorting as well as the
    // defaults.
    EXPECT_EQ(on, (std::vector<std::string>{"hub_search", "image_generation", "schedules", "web_search"}));
    EXPECT_TRUE(is_on(LaunchFeature::web_search));
    EXPECT_FALSE(is_on(LaunchFeature::camera_ocr));
    EXPECT_FALSE(from_name("Web_Search"));
    EXPECT_EQ(from_name("hub_search"), LaunchFeature::hub_search);
}

TEST(LaunchFlags, BrokenRulesAreReported) {
    struct Case {
        std::string text;
        std::vector<std::string> problems;
    };
    // One change can raise several problems: renaming deep_research to chat breaks two rules for
    // chat and leaves deep_research without an entry, which is listed last. An entry that cannot
    // be read, such as 7 or one lacking what, also leaves its feature without an entry; one that
    // merely breaks a rule, such as an empty platforms list, does not.
    const Case cases[] = {
        {registry_with(R"("name": "web_search", "default": "on")", R"("name": "web_search", "default": "On")"),
         {"web_search: default must be \"off\" or \"on\""}},
        {registry_with(R"("platforms": ["android", "ios", "ipad"])", R"("platforms": ["ios"])"),
         {"camera_ocr: lists ios without ipad"}},
        {registry_with(R"("platforms": ["android", "ios", "ipad"])", R"("platforms": ["macos"])"),
         {"camera_ocr: platform \"macos\" is not one of the six"}},
        {registry_with(R"("platforms": ["android", "ios", "ipad"])", R"("platforms": [])"),
         {"camera_ocr: platforms is empty"}},
        {registry_with(R"("name": "deep_research")", R"("name": "chat")"),
         {"chat: an always-on feature cannot be flagged", "chat: no LaunchFeature variant",
          "deep_research: LaunchFeature variant has no registry entry"}},
        {registry_with(R"("item": "FLAG-06")", R"("item": " ")"), {"usage_dashboard: item and what are required"}},
        {registry_with(R"("name": "mcp_oauth")", R"("name": "agents_code_tool")"),
         {"agents_code_tool: name repeats", "mcp_oauth: LaunchFeature variant has no registry entry"}},
        {registry_with(R"({"name": "usage_dashboard", "default": "off", "platforms": ["mac", "win", "linux", "android", "ios", "ipad"], "item": "FLAG-06",
     "feature": null, "what": "The usage dashboard."})", "7"),
         {"(an entry with no name): invalid type: integer `7`, expected struct Entry",
          "usage_dashboard: LaunchFeature variant has no registry entry"}},
        {registry_with(R"(, "what": "The usage dashboard.")", ""),
         {"usage_dashboard: missing field `what`", "usage_dashboard: LaunchFeature variant has no registry entry"}},
        {"[]", {"registry: invalid type: sequence, expected struct File"}},
    };
    for (const auto& c : cases) {
        auto parsed = parse(c.text);
        EXPECT_EQ(parsed.problems, c.problems);
        // Any problem refuses the registry whole.
        EXPECT_FALSE(LaunchFlags::resolve(c.text, Platform::linux).is_on("hub_search"));
    }
    // A missing "feature" reads as null and is no problem.
    auto no_feature = registry_with(R"("feature": "tool-code", )", "");
    EXPECT_TRUE(parse(no_feature).problems.empty());
}

}  // namespace
}  // namespace tolvar::launch_flags
