// The hand_off tool's readers, assistant lookup and tool ceiling, and the
// agent plan reader: pure functions, checked by tables of cases.
#include <gtest/gtest.h>

#include "chat/agent.h"
#include "tools/hand_off.h"
#include "tools/marks.h"
#include "utf8.h"

namespace tolvar::testing {
namespace {

namespace handoff = tools::handoff;
using assistants::Assistant;
using Names = std::vector<std::string>;

Assistant named(std::string name, Names tools = {}, bool builtin = false) {
    Assistant a;
    a.id = name;
    a.name = std::move(name);
    a.tools_allowed = std::move(tools);
    a.builtin = builtin;
    return a;
}

TEST(HandOff, TheSpecIsAnAskedWriteToolInNameOrder) {
    const auto spec = handoff::spec();
    EXPECT_EQ(spec.name, "hand_off");
    EXPECT_EQ(spec.effect, tools::Effect::write);
    EXPECT_EQ(spec.platforms.size(), 5u);
    EXPECT_TRUE(tools::check(spec)) << tools::check(spec).error();
    EXPECT_EQ(json::dump(handoff::wire()),
              R"({"function":{"description":"Hand one step of this task to another of the person's assistants. Ask )"
              R"(first; the person sees a card naming the assistant. The step then runs with that assistant's )"
              R"(instructions and only the tools both assistants have on.","name":"hand_off","parameters":)"
              R"({"additionalProperties":false,"properties":{"assistant":{"description":"The name of the person's )"
              R"(assistant that should run this step.","maxLength":60,"type":"string"},"task":{"description":"The )"
              R"(step to hand over, in a few words.","maxLength":400,"type":"string"}},"required":["assistant",)"
              R"("task"],"type":"object"}},"type":"function"})");
}

TEST(HandOff, ArgumentReaders) {
    struct Case {
        json::Value arguments;
        std::optional<std::string> assistant;
    };
    const std::vector<Case> cases{
        {{{"assistant", "  Research coach\n"}}, "Research coach"},
        {{{"assistant", "Re\x01search\xc2\x85 coach"}}, "Research coach"},
        {{{"assistant", "   "}}, std::nullopt},
        {{{"assistant", 7}}, std::nullopt},
        {json::Value::object(), std::nullopt},
        {json::Value::array({"Research coach"}), std::nullopt},
        {{{"assistant", std::string(70, 'a')}}, std::string(60, 'a')},
        {{{"assistant", std::string(70, 'a') + "\xd8\xa8"}}, std::string(60, 'a')},
    };
    for (const auto& c : cases) EXPECT_EQ(handoff::assistant_of(c.arguments), c.assistant) << c.arguments;
    EXPECT_EQ(handoff::task_of(json::Value::object()), "");
    EXPECT_EQ(handoff::task_of({{"task", 3}}), "");
    EXPECT_EQ(handoff::task_of({{"task", " Sum up\tthe notes "}}), "Sum upthe notes");
    EXPECT_EQ(utf8::char_count(handoff::task_of({{"task", std::string(450, 'x')}})), 400u);
}

TEST(HandOff, FindIgnoresCaseAndSpaceAndTakesTheFirst) {
    const std::vector<Assistant> list{named("Tolvar", {}, true), named("Writing coach"), named("Ärzte"),
                                      named("writing coach")};
    EXPECT_EQ(handoff::find(list, "writing COACH")->id, "Writing coach");
    EXPECT_EQ(handoff::find(list, "  ärzte ")->id, "Ärzte");
    EXPECT_FALSE(handoff::find(list, "Writing"));
    EXPECT_FALSE(handoff::find({}, "Tolvar"));
}

TEST(HandOff, CeilingKeepsTheTargetsToolsTheRunMayUse) {
    const auto target = named("Target", {"fetch_page", "folder_read", "fetch_page"});
    struct Case {
        std::optional<Assistant> current;
        Assistant target;
        Names expected;
    };
    const std::vector<Case> cases{
        {named("Now", {"web_search", "fetch_page"}), target, {"fetch_page"}},
        {named("Tolvar", {}, true), target, {"fetch_page", "folder_read"}},
        {std::nullopt, target, {"fetch_page", "folder_read"}},
        {named("Now", {}), target, {}},
        {named("Now", {"fetch_page"}), named("Empty"), {}},
        {std::nullopt, named("Empty"), {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(handoff::ceiling(c.current, c.target), c.expected) << (c.current ? c.current->name : "none");
}

TEST(AgentPlan, StepsAfterTheHeaderUntilTheFirstOtherLine) {
    using chat::agent::parse_plan;
    struct Case {
        std::string answer;
        Names steps;
    };
    std::string ten = "Plan:\n";
    for (int i = 1; i <= 10; ++i) ten += std::to_string(i) + ". Step " + std::to_string(i) + "\n";
    const std::vector<Case> cases{
        {"Sure.\nPlan:\n1. Read the file\n\n2) Write the summary\nThen I will start.\n3. Never",
         {"Read the file", "Write the summary"}},
        {"Plan:\r\n1. One\r\n100. Too many digits\r\n2. Two", {"One"}},
        {"Plan:\n1. One\n- check mail\n2. Two", {"One"}},
        {"Plan:\n1.\n2. Two", {}},
        {"## Plan:\n 1. A", {"A"}},
        {"**Plan:**\n1. A", {"A"}},
        {"*Plan for today:*\n1. A", {"A"}},
        {"Planning:\n1. A", {"A"}},
        {"PLAN :\n1. A", {"A"}},
        {"1. No header\n2. Here", {}},
        {"Plans\n1. A", {}},
        {"Plan:\n1. A\nPlan:\n1. B", {"A"}},
        {"Plan:\n1. Tab\there\x7f", {"Tabhere"}},
        {ten, {"Step 1", "Step 2", "Step 3", "Step 4", "Step 5", "Step 6", "Step 7", "Step 8"}},
        {"Plan:\n1. " + std::string(200, 's'), {std::string(159, 's') + "…"}},
        {"Plan:\n1. " + std::string(160, 's'), {std::string(160, 's')}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_plan(c.answer), c.steps) << c.answer;
}

struct Passed : tools::ToolMarks {
    bool passed(std::string_view model) const override { return model == "tiny"; }
};

TEST(AgentPlan, OnlyALocalModelThatPassedTheToolTestRunsAgentMode) {
    using chat::agent::model_refusal;
    const Passed marks;
    EXPECT_EQ(model_refusal("cloud:abc", "tiny", &marks), ToolRefusalCode::not_local_model);
    EXPECT_EQ(model_refusal("link:pc", "tiny", &marks), ToolRefusalCode::not_local_model);
    EXPECT_EQ(model_refusal("local", "other", &marks), ToolRefusalCode::model_not_tested);
    EXPECT_EQ(model_refusal("local", "tiny", nullptr), ToolRefusalCode::model_not_tested);
    EXPECT_EQ(model_refusal("local", "tiny", &marks), std::nullopt);
}

}  // namespace
}  // namespace tolvar::testing
