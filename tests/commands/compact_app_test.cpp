// Compact and continue and the research plan through the real app: the
// engine program answers from a written script, a long chat is seeded by the
// developer tool, and what the engine was asked is read from its kept bodies.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "fixture.h"
#include "inference/verification.h"
#include "support/tiny_model.h"
#include "support/tool_run.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;

class CompactApp : public RunningApp {
protected:
    json::Value refused(std::string_view command, const json::Value& args) {
        auto reply = call(command, args);
        EXPECT_FALSE(reply.ok) << command << " " << args;
        return reply.value;
    }
};

TEST_F(CompactApp, ALongChatContinuesFromItsSummaryAndAPlanHasItsSteps) {
    const std::string summarised = R"({"summary": "They counted questions and answers up to one hundred."})";
    std::ofstream(script()).flush();
    // As many as the summary's parts could ask for; the plan's reply follows
    // once their number is known.
    then_replies(std::vector<std::string>(8, summarised));
    start({{"TOLVAR_LLAMA_SERVER", (fs::path(TOLVAR_SOURCE_DIR) / "engine" / "tolvar-engine").string()},
           {"TOLVAR_ENGINE_SCRIPT", script().string()},
           {"TOLVAR_TEST_FLAGS", "deep_research"}});
    const std::string model = use_tiny_model();
    ASSERT_FALSE(model.empty());

    // The app's own start-up writes may hold the store for a moment.
    const auto seed = fmt::format("chat seed {} 200 'Long chat' --model local/{}", shell_quote(data().string()), model);
    auto seeded = run_tool_past_lock(seed);
    ASSERT_EQ(seeded.status, 0) << seeded.text;
    const std::string old = seeded.json["id"];
    const auto before = ok("chat_messages", {{"threadId", old}});
    ASSERT_EQ(before.size(), 200u);
    // Seeded answers are finished ones, not replies cut off.
    EXPECT_EQ(before[1]["role"], "assistant");
    EXPECT_EQ(before[1]["finish"], "stop") << before[1];

    // Nothing is loaded for a summary.
    auto cold = refused("chat_compact_continue", {{"threadId", old}, {"openingNote", "x"}});
    EXPECT_EQ(cold["kind"], "summary_failed") << cold;
    EXPECT_EQ(cold["reason"], "no local model is ready") << cold;
    EXPECT_EQ(cold["cause"], "no_model") << "the word the page says it by" << cold;
    ASSERT_TRUE(ok("engine_load", {{"modelId", model}}).is_null());

    const std::string note = "This is a shortened copy. The earlier chat is still in Conversations.";
    auto made = ok("chat_compact_continue", {{"threadId", old}, {"openingNote", note}});
    ASSERT_TRUE(made.is_object()) << made;
    const std::string fresh = made["id"];
    EXPECT_NE(fresh, old);
    EXPECT_EQ(made["modelRef"]["model"], model) << made;
    auto first = ok("chat_messages", {{"threadId", fresh}});
    ASSERT_EQ(first.size(), 1u) << first;
    EXPECT_EQ(first[0]["role"], "assistant");
    EXPECT_EQ(first[0]["content"], note + "\n\nThey counted questions and answers up to one hundred.");
    EXPECT_EQ(first[0]["finish"], "stop");
    EXPECT_EQ(ok("chat_messages", {{"threadId", old}}).dump(), before.dump()) << "the old chat is untouched";

    // The engine read the whole chat, in order, in parts that each fit its
    // window, the newest turns last.
    const int parts = kept_requests();
    ASSERT_GE(parts, 1);
    ASSERT_LE(parts, 8);
    const auto asked = engine_request(parts);
    EXPECT_EQ(asked["max_tokens"], 400) << asked;
    const std::string transcript = asked["messages"].back()["content"];
    EXPECT_TRUE(transcript.ends_with("Person: Question 100\nAssistant: Answer 100")) << transcript.substr(0, 200);
    const std::string opening = engine_request(1)["messages"].back()["content"];
    EXPECT_TRUE(opening.starts_with("Person: Question 1\nAssistant: Answer 1\n")) << opening.substr(0, 200);
    if (parts > 1) {
        EXPECT_TRUE(transcript.starts_with("Summary so far:\nThey counted")) << transcript.substr(0, 200);
    }
    std::ofstream(script()).flush();
    then_replies(std::vector<std::string>(static_cast<std::size_t>(parts), summarised));
    then_replies({R"({"plan": "Plan:\n1. Read tide tables\n2. Compare moon phases\n3. Ask a harbour office"})"});

    // The research plan: a blank topic first, then the steps.
    auto blank = refused("chat_deep_research_plan", {{"topic", "   "}});
    EXPECT_EQ(blank["reason"], "type a topic first") << blank;
    auto plan = ok("chat_deep_research_plan", {{"topic", "  tides in Bergen  "}});
    EXPECT_EQ(plan.dump(),
              R"({"steps":["Read tide tables","Compare moon phases","Ask a harbour office"],"searchReady":false})");
    EXPECT_EQ(engine_request(parts + 1)["messages"].back()["content"], "tides in Bergen");

    stop();
    auto conn = open_store();
    ASSERT_TRUE(conn);
    const std::string count = "SELECT count(*) FROM message WHERE thread_id = ?1";
    EXPECT_EQ(conn->query_value<std::int64_t>(count, old).value(), std::optional<std::int64_t>(200));
    EXPECT_EQ(conn->query_value<std::int64_t>(count, fresh).value(), std::optional<std::int64_t>(1));
}

}  // namespace
}  // namespace tolvar::testing

namespace tolvar::testing {
namespace {

TEST_F(CompactApp, WithoutTheLaunchFlagThePlanIsNotInThisBuildEvenForABlankTopic) {
    start();
    auto refused = call("chat_deep_research_plan", {{"topic", "   "}});
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.value["kind"], "not_in_this_build") << refused.value;
    EXPECT_EQ(refused.value["feature"], "deep_research") << refused.value;
}

}  // namespace
}  // namespace tolvar::testing
