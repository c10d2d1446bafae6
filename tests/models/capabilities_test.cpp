// Abilities read from chat templates and GGUF keys.
#include <gtest/gtest.h>

#include "models/capabilities.h"
#include "support/gguf_writer.h"
#include "support/temp_dir.h"

namespace tolvar::models {
namespace {

TEST(TemplateCapabilities, Cases) {
    struct Case { const char* name; std::string text; bool reasoning, thinking_switch, tools; std::vector<std::string> levels; };
    const std::string padding(600, ' ');
    const std::vector<Case> cases = {
        {"think mark only", "<think>{{ m }}</think>", true, false, false, {}},
        {"switch", "{% if enable_thinking %}x{% endif %}", true, true, false, {}},
        {"switch any case", "Enable_Thinking", true, true, false, {}},
        {"upper-case TOOLS block", "{% if TOOLS %}x{% endif %}", false, false, false, {}},
        {"if tools", "{% if tools %}x{% endif %}", false, false, true, {}},
        {"for tool in tools", "{%- for tool in tools -%}{{ tool }}{%- endfor %}", false, false, true, {}},
        {"tools filter", "{{ tools | tojson }}", false, false, true, {}},
        {"tools_json", "{{ tools_json }}", false, false, false, {}},
        {"has_tools", "{% if has_tools %}x{% endif %}", false, false, false, {}},
        {"plain-text tools", "You may use tools.", false, false, false, {}},
        {"tool_call", "<tool_call>", false, false, true, {}},
        {"levels in order", "reasoning_effort in ['high', 'medium', 'low']", true, true, false, {"low", "medium", "high"}},
        {"level too far", "reasoning_effort" + padding + "'high'", true, true, false, {}},
        {"xhigh only", "reasoning_effort = \"xhigh\"", true, true, false, {"xhigh"}},
        {"only white space", " \n\t \n", false, false, false, {}},
        {"unclosed block", "{% if tools", false, false, false, {}},
    };
    for (const auto& c : cases) {
        const auto caps = detect_template_capabilities(c.text);
        EXPECT_EQ(caps.reasoning, c.reasoning) << c.name;
        EXPECT_EQ(caps.thinking_switch, c.thinking_switch) << c.name;
        EXPECT_EQ(caps.tools, c.tools) << c.name;
        EXPECT_EQ(caps.reasoning_effort_levels, c.levels) << c.name;
        EXPECT_FALSE(caps.vision) << c.name;
    }
    EXPECT_TRUE(has_template_vision_markers("{% if c['type'] == 'image' %}<start_of_image>{% endif %}"));
    EXPECT_TRUE(has_template_vision_markers("<|IMAGE_PAD|>"));
    EXPECT_FALSE(has_template_vision_markers("{{ messages }}"));
}

TEST(GgufCapabilities, VisionFromKeysOrProjector) {
    testing::TempDir dir;
    auto detect = [&](const testing::GgufWriter& w, bool projector) {
        w.write(dir / "m.gguf");
        return read_gguf_capabilities(dir / "m.gguf", projector).value();
    };
    auto plain = testing::model_gguf();
    EXPECT_EQ(detect(plain, false), DetectedCapabilities{});
    EXPECT_TRUE(detect(plain, true).vision);
    EXPECT_TRUE(detect(testing::model_gguf().u32("CLIP.VISION.IMAGE_SIZE", 336), false).vision);
    EXPECT_FALSE(detect(testing::model_gguf().boolean("clip.has_vision_encoder", false), false).vision);
    EXPECT_TRUE(detect(testing::model_gguf().boolean("clip.has_vision_encoder", true), false).vision);
    EXPECT_TRUE(detect(testing::model_gguf().text("clip.projector_type", "mlp"), false).vision);
    const auto templated = detect(testing::model_gguf("qwen3", "Q", "{% if tools %}{% endif %}{{ enable_thinking }}"), false);
    EXPECT_TRUE(templated.tools && templated.reasoning && templated.thinking_switch);

    testing::GgufWriter numeric_arch;
    numeric_arch.u32("general.architecture", 5);
    numeric_arch.write(dir / "p.gguf");
    EXPECT_EQ(check_projector_gguf(dir / "p.gguf").error().text, "general.architecture is missing");
    testing::GgufWriter().text("general.architecture", "clip").write(dir / "p.gguf");
    EXPECT_TRUE(check_projector_gguf(dir / "p.gguf"));
}

TEST(GgufCapabilities, JsonFormLeavesOutEmptyLevels) {
    DetectedCapabilities caps{true, true, false, true, {}};
    EXPECT_EQ(json::dump(to_json(caps)), R"({"vision":true,"reasoning":true,"thinkingSwitch":false,"tools":true})");
    caps.reasoning_effort_levels = {"low"};
    EXPECT_EQ(read_capabilities(to_json(caps)).value(), caps);
    EXPECT_EQ(read_capabilities(json::Value::object()).value(), DetectedCapabilities{});
}

}  // namespace
}  // namespace tolvar::models
