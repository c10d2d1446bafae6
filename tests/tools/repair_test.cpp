// Keeping a model's tool calls valid: the tool is found only among the
// names offered in the turn, valid arguments ask the model nothing, and a
// rewrite is used only when it passes the tool's own check.
#include <gtest/gtest.h>

#include "chat/tool_turn/repair.h"
#include "tools/builtin.h"

namespace tolvar::chat::tool_turn {
namespace {

namespace pv = providers;

// Answers every request with one text (or fails), keeping the requests.
class RepairModel final : public pv::ChatProvider {
public:
    // With no answer every request fails as unavailable, which stands for a provider that is down.
    explicit RepairModel(std::optional<std::string> answer) : answer_(std::move(answer)) {}
    const pv::ProviderId& provider_id() const override { return id_; }
    pv::ProviderResult<std::vector<pv::OfferedModel>> models() override { return std::vector<pv::OfferedModel>{}; }
    pv::ProviderResult<pv::StreamOutcome> stream(pv::ChatRequest request, pv::StreamSink& sink,
                                                 const pv::CancelPair&) override {
        // The request is stored before the failure branch, so a failed call still counts as the
        // model having been asked.
        requests.push_back(std::move(request));
        if (!answer_) return std::unexpected(pv::ProviderError(pv::ProviderError::Unavailable{"down"}));
        // The text goes out both as a stream event and in the outcome, so the result is the same
        // whichever one the caller reads.
        sink.event({pv::StreamEvent::Text{*answer_}});
        pv::StreamOutcome out;
        out.text = *answer_;
        return out;
    }
    // Ignores the extras and forwards to `stream`, so a request is recorded once whichever entry
    // point is used.
    pv::ProviderResult<pv::StreamOutcome> stream_turn(pv::ChatRequest request, pv::TurnExtras, pv::StreamSink& sink,
                                                      const pv::CancelPair& cancel) override {
        return stream(std::move(request), sink, cancel);
    }
    std::vector<pv::ChatRequest> requests;

private:
    std::optional<std::string> answer_;
    pv::ProviderId id_{"local"};
};

// Only the schema varies between cases. The name note and the title Note matter too, as the
// request test finds both in the prompt.
tools::ToolSpec repair_spec(json::Value parameters) {
    return {.source = tools::ToolSource::built_in(), .name = "note", .title = "Note", .description = "Notes.",
            .platforms = {tools::Platform::linux_}, .parameters = std::move(parameters), .effect = tools::Effect::write};
}

// The limit of 5 separates a usable rewrite from an unusable one: "hi" has 2 characters and
// passes, "far too long" has 12 and fails. Arguments without text fail as well, so `{}` and a
// misspelt key both lead to a repair.
const json::Value text_schema = json::Value::parse(
    R"({"type": "object", "properties": {"text": {"type": "string", "maxLength": 5}}, "required": ["text"]})");

TEST(RepairArguments, AsksOnlyForInvalidArgumentsAndKeepsOnlyValidRewrites) {
    struct Case {
        const char* what;
        json::Value parameters;
        std::string written;
        std::optional<std::string> answer;  // none: the provider fails
        // Needed beside `repaired`, because an empty result means either that nothing had to be
        // repaired or that the repair failed. The number of requests tells the two apart.
        bool asks;
        std::optional<std::string> repaired;
    };
    // Nothing is required here, so blank arguments count as a valid empty object and the model is
    // not asked.
    const json::Value no_required = json::Value::parse(R"({"type": "object", "properties": {}})");
    // A code fence around the answer is removed, with or without the word json, and so is the
    // space around it. Prose is not searched for JSON: "Here: {...}" is dropped although the
    // object in it is valid. A schema that lacks type object ends the repair before any request,
    // even for arguments such as [1].
    const std::vector<Case> cases = {
        {"valid arguments", text_schema, R"({"text": "hi"})", R"({"text": "no"})", false, std::nullopt},
        {"empty arguments, nothing required", no_required, "  ", "{}", false, std::nullopt},
        {"a plain rewrite", text_schema, R"({"txt": "hi"})", R"({"text":"hi"})", true, R"({"text":"hi"})"},
        {"fenced with json", text_schema, "{text: hi}", "```json\n{\"text\": \"hi\"}\n```", true, R"({"text":"hi"})"},
        {"fenced without a word", text_schema, "", " ```\n{\"text\": \"ok\"} ``` ", true, R"({"text":"ok"})"},
        {"prose around the JSON", text_schema, "{}", "Here: {\"text\": \"hi\"}", true, std::nullopt},
        {"a rewrite that is still invalid", text_schema, "{}", R"({"text": "far too long"})", true, std::nullopt},
        {"an empty answer", text_schema, "{}", "  \n", true, std::nullopt},
        {"the provider fails", text_schema, "{}", std::nullopt, true, std::nullopt},
        {"a schema without type object", json::Value::parse(R"({"required": ["text"]})"), "[1]", R"({"text":"a"})",
         false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RepairModel provider(c.answer);
        const auto spec = repair_spec(c.parameters);
        // The arguments under test travel in the call itself. The model name and the person's text
        // are the same in each case, since neither affects the outcome here.
        auto repaired = repair_arguments(provider, spec, {"c1", "note", c.written}, "tiny.gguf", "  write hi  ", {});
        EXPECT_EQ(repaired, c.repaired);
        ASSERT_EQ(provider.requests.size(), c.asks ? 1U : 0U);
    }
}

TEST(RepairArguments, TheRequestNamesTheToolAndFollowsItsSchema) {
    RepairModel provider(R"({"text": "hi"})");
    auto spec = repair_spec(text_schema);
    // The key txt leaves the required text missing, which makes the arguments invalid and brings
    // about the one request examined below. The spaces around the arguments and the person's words
    // are there to show that both are trimmed.
    ASSERT_TRUE(repair_arguments(provider, spec, {"c1", "note", " {\"txt\": 1} "}, "tiny.gguf", " write hi\n", {}));
    ASSERT_EQ(provider.requests.size(), 1U);
    const auto& r = provider.requests[0];
    EXPECT_EQ(r.model, "tiny.gguf");
    ASSERT_EQ(r.messages.size(), 2U);
    EXPECT_EQ(r.messages[0].role, pv::Role::system);
    EXPECT_EQ(r.messages[0].content,
              "You fix one tool call. Answer with only the arguments object for the tool `note` (Note), as JSON that "
              "matches its schema. Write nothing else.");
    EXPECT_EQ(r.messages[1].role, pv::Role::user);
    // The model sees the original arguments as written, wrong key included, so it has the value it
    // needs to move into the right one.
    EXPECT_EQ(r.messages[1].content, "The person asked:\nwrite hi\n\nThe tool call's arguments were not valid:\n{\"txt\": 1}");
    // No tools are offered in the repair request; the tool's schema is passed as `response_schema`
    // instead, so the answer is asked for as plain JSON.
    EXPECT_TRUE(r.tools.empty());
    EXPECT_EQ(r.temperature, 0.0F);
    EXPECT_EQ(r.max_tokens, 512U);
    EXPECT_EQ(r.response_schema, text_schema);
    // Apart from temperature and the token limit, the sampling settings stay unset; a single one
    // that is set fails this check.
    EXPECT_FALSE(r.top_p || r.top_k || r.min_p || r.repeat_penalty || r.seed || r.reasoning_budget);

    // A message of only blanks trims to nothing, and the prompt then carries a fixed placeholder
    // in place of an empty paragraph.
    RepairModel blank(R"({"text": "hi"})");
    ASSERT_TRUE(repair_arguments(blank, spec, {"c1", "note", "{}"}, "m", " \t", {}));
    EXPECT_EQ(blank.requests.at(0).messages.at(1).content,
              "The person asked:\n(no earlier message)\n\nThe tool call's arguments were not valid:\n{}");
}

// Passes every model, so the marks cannot be the reason a tool is absent from the turn.
struct RepairMarks : tools::ToolMarks {
    bool passed(std::string_view) const override { return true; }
};

TEST(FindTool, OnlyANameOfferedInTheTurnHasASpec) {
    auto turn = tools_for_turn(
        tools::ToolRegistry::with_builtins(),
        {.thread_id = "t", .provider_id = "local", .model_id = "m", .marks = std::make_shared<RepairMarks>()}, false, 0);
    ASSERT_TRUE(turn);
    // Confirms that the turn's own registry holds the tool before `find_tool` is tried, so the
    // lookups below do not fail for lack of a registered tool.
    ASSERT_NE(turn->registry.find("current_time"), nullptr);
    EXPECT_EQ(find_tool(*turn, "current_time").value().name, "current_time");
    // Registered, but an ordinary turn does not offer it.
    EXPECT_NE(tools::ToolRegistry::with_builtins().find("task_note_add"), nullptr);
    EXPECT_FALSE(find_tool(*turn, "task_note_add"));
    // Names are matched exactly: a capital letter is a different name, and no near match is
    // attempted.
    EXPECT_FALSE(find_tool(*turn, "Current_time"));
    EXPECT_FALSE(find_tool(*turn, "nothing"));
}

}  // namespace
}  // namespace tolvar::chat::tool_turn
