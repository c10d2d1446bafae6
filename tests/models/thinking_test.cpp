// Prompt styles, thinking controls and tool marks over the shipped rows.
#include <gtest/gtest.h>

#include "models/catalogue.h"
#include "models/prompt_style.h"
#include "models/thinking.h"
#include "models/tool_marks.h"

namespace tolvar::models {
namespace {

using providers::ChatMessage;
using providers::Role;
using settings::ReasoningEffort;
using namespace thinking;

// Builds a conversation from role and text pairs, in the order given, so each case below reads as
// a literal list of turns.
std::vector<ChatMessage> messages(std::initializer_list<std::pair<Role, const char*>> list) {
    std::vector<ChatMessage> out;
    for (auto [role, text] : list) out.push_back(ChatMessage::make(role, text));
    return out;
}

// Reduces messages to role and content so EXPECT_EQ can compare whole conversations; differences
// in other message fields go unnoticed.
std::vector<std::pair<Role, std::string>> shape(const std::vector<ChatMessage>& list) {
    std::vector<std::pair<Role, std::string>> out;
    for (const auto& m : list) out.emplace_back(m.role, m.content);
    return out;
}

using Shape = std::vector<std::pair<Role, std::string>>;

TEST(PromptStyle, NoSystemRowsFoldTheSystemText) {
    auto m = messages({{Role::system, "Be brief."}, {Role::user, "Hi"}});
    prompt_style::apply("deepseek-r1-distill-qwen-7b", m);
    // The system text goes ahead of the user text with a blank line between. The extra parentheses
    // keep the macro from splitting its arguments at the commas inside the braces.
    EXPECT_EQ(shape(m), (Shape{{Role::user, "Be brief.\n\nHi"}}));

    // System turns are gathered from both sides of the assistant turn and land in the user turn
    // that follows. The blank one adds nothing, not even a separator, so the result is A, B, Q and
    // the assistant turn moves to the front.
    m = messages({{Role::system, "A"}, {Role::system, "  "}, {Role::assistant, "Hello"}, {Role::system, "B"}, {Role::user, "Q"}});
    prompt_style::apply("deepseek-r1-distill-qwen-7b", m);
    EXPECT_EQ(shape(m), (Shape{{Role::assistant, "Hello"}, {Role::user, "A\n\nB\n\nQ"}}));

    // With no user turn to fold into, the system text becomes a user turn of its own.
    m = messages({{Role::system, "Rules"}});
    prompt_style::apply("deepseek-r1-distill-qwen-14b", m);
    EXPECT_EQ(shape(m), (Shape{{Role::user, "Rules"}}));

    // A model that takes system turns and an unknown id both keep their two messages.
    for (const char* id : {"qwen3-8b", "no-such-model"}) {
        m = messages({{Role::system, "S"}, {Role::user, "U"}});
        prompt_style::apply(id, m);
        EXPECT_EQ(m.size(), 2u) << id;
    }
}

TEST(Thinking, SwitchKindsAndMarks) {
    EXPECT_EQ(switch_for("qwen3.5-4b"), ThinkingSwitch::Template);
    EXPECT_EQ(switch_for("gemma-4-e4b-it"), ThinkingSwitch::Template);
    EXPECT_EQ(switch_for("smollm3-3b"), ThinkingSwitch::Template);
    EXPECT_EQ(switch_for("qwen3-8b"), ThinkingSwitch::Marks);
    // An empty result covers two different cases, a model that always thinks and one that never
    // does; template_mode tells them apart in the plans test.
    EXPECT_EQ(switch_for("deepseek-r1-distill-qwen-7b"), std::nullopt);
    EXPECT_EQ(switch_for("granite-4.1-3b"), std::nullopt);

    // The two trailing spaces in the input show whether apply touched the text at all.
    auto run = [](const char* id, ThinkingChoices choices, bool on_by_default) {
        auto m = messages({{Role::user, "Hello  "}});
        thinking::apply(id, choices, on_by_default, m);
        return m[0].content;
    };
    // An explicit choice outranks the default. Trailing whitespace is trimmed before the mark,
    // leaving exactly one space.
    EXPECT_EQ(run("qwen3-8b", {{"qwen3-8b", true}}, false), "Hello /think");
    EXPECT_EQ(run("qwen3-8b", {}, false), "Hello /no_think");
    // With thinking on by default and no choice made, no mark is written and the spaces survive.
    EXPECT_EQ(run("qwen3-8b", {}, true), "Hello  ");
    // A Template model gets no mark in its text, even with an explicit choice.
    EXPECT_EQ(run("qwen3.5-4b", {{"qwen3.5-4b", false}}, false), "Hello  ");
    // Only the last user turn is marked; the earlier one stays as it was.
    auto off = messages({{Role::user, "a"}, {Role::assistant, "b"}, {Role::user, "c\n"}});
    apply_off("qwen3-8b", off);
    EXPECT_EQ(off[2].content, "c /no_think");
    EXPECT_EQ(off[0].content, "a");
}

TEST(Thinking, Budgets) {
    // Comparing an optional with a plain number also demands that it holds a value, so 0 here is a
    // real budget of zero, unlike the nullopt at the end.
    EXPECT_EQ(budget_for("qwen3-8b", {}, {}, false), 0u);
    EXPECT_EQ(budget_for("qwen3-8b", {}, {{"qwen3-8b", true}}, false), 4096u);
    EXPECT_EQ(budget_for("qwen3-8b", {{"qwen3-8b", ReasoningEffort::high}}, {{"qwen3-8b", true}}, false), 8192u);
    // An effort of off beats a switch that is on.
    EXPECT_EQ(budget_for("qwen3-8b", {{"qwen3-8b", ReasoningEffort::off}}, {{"qwen3-8b", true}}, false), 0u);
    // This model has no switch, so only an effort entry raises its budget: low gives 1024, while a
    // switch choice alone leaves it at 0.
    EXPECT_EQ(budget_for("deepseek-r1-distill-qwen-7b", {}, {}, false), 0u);
    EXPECT_EQ(budget_for("deepseek-r1-distill-qwen-7b", {{"deepseek-r1-distill-qwen-7b", ReasoningEffort::low}}, {}, false), 1024u);
    EXPECT_EQ(budget_for("deepseek-r1-distill-qwen-7b", {}, {{"deepseek-r1-distill-qwen-7b", true}}, false), 0u);
    EXPECT_EQ(budget_for("granite-4.1-3b", {}, {}, true), std::nullopt);
}

TEST(Thinking, NamedLevelsAndPlans) {
    const std::vector<std::string> four = {"none", "low", "medium", "high"};
    EXPECT_EQ(map_named_effort(ReasoningEffort::off, four), "none");
    EXPECT_EQ(map_named_effort(ReasoningEffort::low, four), "low");
    EXPECT_EQ(map_named_effort(ReasoningEffort::medium, four), "medium");
    EXPECT_EQ(map_named_effort(ReasoningEffort::high, four), "high");
    // Neither name stands for off, so off maps to nothing rather than to the lowest level. Low
    // takes the first level, high the last, and medium the upper of the two.
    const std::vector<std::string> two = {"minimal", "max"};
    EXPECT_EQ(map_named_effort(ReasoningEffort::off, two), std::nullopt);
    EXPECT_EQ(map_named_effort(ReasoningEffort::low, two), "minimal");
    EXPECT_EQ(map_named_effort(ReasoningEffort::medium, two), "max");
    EXPECT_EQ(map_named_effort(ReasoningEffort::high, two), "max");
    // Also two levels, yet medium now takes the lower one, so the names count and not just the
    // positions. The level comes back in the spelling it was given.
    EXPECT_EQ(map_named_effort(ReasoningEffort::medium, {"LOW", "HIGH"}), "LOW");

    DetectedCapabilities caps;
    caps.reasoning = true;
    caps.reasoning_effort_levels = {"low", "medium", "high"};
    EXPECT_EQ(adapt_for_capabilities("local-abc", caps, {{"local-abc", ReasoningEffort::high}}, {}, false),
              (ThinkingPlan{"high", 8192}));
    // No effort and a default of off give a zero budget and no level name, as the detected list
    // has no entry for off.
    EXPECT_EQ(adapt_for_capabilities("local-abc", caps, {}, {}, false), (ThinkingPlan{std::nullopt, 0}));
    // Without detected reasoning the plan stays empty, even when thinking is on by default.
    EXPECT_EQ(adapt_for_capabilities("local-abc", DetectedCapabilities{}, {}, {}, true), ThinkingPlan{});
    EXPECT_EQ(template_mode("qwen3-8b", std::nullopt), ThinkingMode(Switch{ThinkingSwitch::Marks}));
    EXPECT_EQ(template_mode("deepseek-r1-distill-qwen-7b", std::nullopt), ThinkingMode(AlwaysThinks{}));
    EXPECT_EQ(template_mode("granite-4.1-3b", std::nullopt), ThinkingMode(NoThinking{}));
    EXPECT_EQ(template_mode("qwen3-8b", caps), ThinkingMode(NamedLevels{caps.reasoning_effort_levels})) << "detected levels win";
}

TEST(Thinking, CloudEffort) {
    EXPECT_TRUE(documents_effort_words("o3-mini"));
    EXPECT_TRUE(documents_effort_words("GPT-5-nano"));
    // The match is not a bare prefix test: GPT-5-nano passes above, but gpt-5.1 does not.
    for (const char* no : {"", "gpt-5.1", "gpt-4o", "o5"}) EXPECT_FALSE(documents_effort_words(no)) << no;
    // Switched on with no effort chosen, the model gets medium.
    EXPECT_EQ(cloud_effort_for("GPT-5-mini", {}, {{"GPT-5-mini", true}}), ReasoningEffort::medium);
    EXPECT_EQ(cloud_effort_for("gpt-4.1", {{"gpt-4.1", ReasoningEffort::high}}, {{"gpt-4.1", true}}), std::nullopt);
    // A chosen effort is not enough by itself; without the switch on, nothing is sent.
    EXPECT_EQ(cloud_effort_for("o3", {{"o3", ReasoningEffort::high}}, {}), std::nullopt);
}

// The entry text is spliced in as is, so several entries can be passed as one comma-separated
// string.
std::string marks_with(const std::string& entry) {
    return R"({"version":1,"cases_version":1,"results":[)" + entry + "]}";
}

TEST(ToolMarks, ShippedMarksPassNoModel) {
    const auto& marks = shipped_marks();
    ASSERT_EQ(marks.size(), 1u);
    MeasuredMarks measured(marks);
    EXPECT_FALSE(measured.passed("qwen2.5-0.5b-instruct"));
    for (const auto& row : catalogue::chat_rows()) EXPECT_FALSE(measured.passed(row.id)) << row.id;
}

TEST(ToolMarks, AnyBadEntryDiscardsTheFile) {
    // The failed argument carries its own leading comma, so an empty string leaves the key out
    // altogether.
    auto entry = [](const char* model, bool passed, double score, int ok, int total, const std::string& failed) {
        return std::string(R"({"model":")") + model + R"(","passed":)" + (passed ? "true" : "false") + R"(,"score":)" +
               std::to_string(score) + R"(,"cases_passed":)" + std::to_string(ok) + R"(,"cases_total":)" + std::to_string(total) +
               failed + R"(,"date":"2026-11-13","engine_build":"b"})";
    };
    // 7 of 8 is 0.875, matching the score, and one failed case is listed for the one missed. The
    // next entry differs only in its score, 0.88, and is refused.
    EXPECT_EQ(load_marks(marks_with(entry("qwen3-8b", false, 0.875, 7, 8, R"(,"failed_cases":["x"])"))).size(), 1u);
    EXPECT_TRUE(load_marks(marks_with(entry("qwen3-8b", false, 0.88, 7, 8, R"(,"failed_cases":["x"])"))).empty());
    // Six out of six is too few to count as a pass, while seven out of seven below is accepted.
    EXPECT_TRUE(load_marks(marks_with(entry("qwen3-8b", true, 1.0, 6, 6, ""))).empty());
    auto seven = load_marks(marks_with(entry("qwen3-8b", true, 1.0, 7, 7, "")));
    EXPECT_TRUE(MeasuredMarks(seven).passed("qwen3-8b"));
    EXPECT_FALSE(MeasuredMarks(seven).passed("qwen3-4b"));
    EXPECT_TRUE(load_marks(marks_with(entry("nomic-embed-text-v1.5", false, 1.0, 7, 7, ""))).empty());
    // A repeated model id yields no marks at all, rather than keeping one of the two.
    EXPECT_TRUE(load_marks(marks_with(entry("qwen3-8b", false, 1.0, 7, 7, "") + "," + entry("qwen3-8b", false, 1.0, 7, 7, ""))).empty());
    EXPECT_TRUE(load_marks(marks_with(entry("qwen3-8b", false, 0.875, 7, 8, ""))).empty()) << "failed cases must be listed";
    EXPECT_TRUE(load_marks(R"({"version":2,"cases_version":1,"results":[]})").empty());
    EXPECT_TRUE(load_marks(marks_with(R"({"model":"qwen3-8b","passed":false,"score":1,"cases_passed":1,"cases_total":1,"date":"d"})")).empty());
}

}  // namespace
}  // namespace tolvar::models
