// The assistant commands in the running app: the built-in row, saves that
// create and change, the sampling-value refusals, deletes and the rows they
// leave in the store; the skill commands on one of those assistants; the
// editor's preview against the prompt a turn assembles.
#include "chat/prompt.h"
#include "fixture.h"
#include "support/tool_run.h"

namespace tolvar::testing {
namespace {

using AssistantCommands = RunningApp;

// Builds a draft without an id, so saving it creates a new assistant. Tests overwrite or erase
// single fields to reach the other cases.
json::Value view(std::string name, json::Value params = json::Value::object()) {
    return {{"name", std::move(name)}, {"emoji", "✨"}, {"systemPrompt", "Be brief."}, {"memory", true},
            {"params", std::move(params)}};
}

// One long sequence in which later checks depend on earlier saves: the sorted list, Ada's chat and
// skills, and the final row counts all follow from what was created or deleted before them.
TEST_F(AssistantCommands, ListSaveAndDeleteOverTheSocket) {
    start();
    auto fresh = ok("assistants_list");
    ASSERT_EQ(fresh.size(), 1U) << fresh;
    EXPECT_EQ(fresh[0]["id"], "tolvar");
    EXPECT_EQ(fresh[0]["builtIn"], true);
    EXPECT_EQ(fresh[0]["emoji"], "🌿");
    EXPECT_EQ(fresh[0]["modelRef"], nullptr);
    // Comparing the dumped text also pins the key order, and that unset values are sent as null
    // rather than left out.
    EXPECT_EQ(json::dump(fresh[0]["params"]),
              R"({"temperature":null,"topP":null,"topK":null,"minP":null,"repeatPenalty":null,"maxTokens":null,"seed":null})");

    // The name comes back trimmed and the seed comes back null, although 7 was sent. The model's
    // label is dropped in the same way, leaving provider and model.
    auto first = view("  Ada  ", {{"temperature", 0.7}, {"topK", 40}, {"seed", 7}});
    first["modelRef"] = {{"provider", "local"}, {"model", "qwen-0.5b"}, {"label", "Qwen"}};
    first["toolsAllowed"] = {"current_time"};
    auto ada = ok("assistants_save", {{"assistant", first}});
    const std::string ada_id = ada.value("id", "");
    EXPECT_EQ(ada_id.size(), 36U) << ada;
    EXPECT_EQ(ada["name"], "Ada");
    EXPECT_EQ(ada["builtIn"], false);
    EXPECT_EQ(ada["modelRef"], (json::Value{{"provider", "local"}, {"model", "qwen-0.5b"}}));
    EXPECT_EQ(ada["params"]["temperature"], 0.7);
    EXPECT_EQ(ada["params"]["topK"], 40);
    EXPECT_EQ(ada["params"]["seed"], nullptr);
    EXPECT_EQ(ada["toolsAllowed"], json::Value({"current_time"}));

    // Sending the listed row back with its id edits it in place. The false builtIn flag is
    // ignored, so a client cannot strip the mark that protects the row from deletion.
    auto builtin = fresh[0];
    builtin["name"] = "Helper";
    builtin["systemPrompt"] = "Answer in French.";
    builtin["builtIn"] = false;
    auto edited = ok("assistants_save", {{"assistant", builtin}});
    EXPECT_EQ(edited["name"], "Helper");
    EXPECT_EQ(edited["builtIn"], true);

    // The params use the client's spelling, such as repeatPenalty, while the refusal's key uses
    // the stored one, repeat_penalty.
    struct Refusal {
        json::Value params;
        std::string key, reason;
    };
    // 5.01 is just past the limit of 5 that Warm is saved with below. The last row breaks two
    // rules and expects only the temperature refusal, so one fault is reported per save and
    // temperature comes before maxTokens.
    for (const auto& r : {Refusal{{{"temperature", 5.01}}, "assistant.temperature", "must be between 0 and 5"},
                          Refusal{{{"repeatPenalty", 0}}, "assistant.repeat_penalty", "must be above 0"},
                          Refusal{{{"maxTokens", 0}}, "assistant.max_tokens", "must be at least 1"},
                          Refusal{{{"temperature", 9}, {"maxTokens", 0}}, "assistant.temperature", "must be between 0 and 5"}})
        EXPECT_EQ(refused("assistants_save", {{"assistant", view("Hot", r.params)}}), invalid_setting(r.key, r.reason));
    // The name is trimmed before it is checked, so spaces alone count as no name.
    EXPECT_EQ(refused("assistants_save", {{"assistant", view("   ")}}),
              invalid_setting("assistant.name", "an assistant needs a name"));
    EXPECT_TRUE(ok("assistants_save", {{"assistant", view("Warm", {{"temperature", 5}, {"topK", 0}})}}).is_object());
    // An id that matches no row is refused; it does not create an assistant under that id.
    auto missing = view("Ghost");
    missing["id"] = "nope";
    EXPECT_EQ(refused("assistants_save", {{"assistant", missing}}),
              (json::Value{{"assistant_id", "nope"}, {"kind", "unknown_assistant"}}));
    // An absent name fails while the argument is read, so the error names the argument and the
    // command. The blank name above gets as far as the setting check instead.
    auto nameless = view("x");
    nameless.erase("name");
    EXPECT_EQ(refused("assistants_save", {{"assistant", nameless}}),
              invalid("assistant", "assistants_save", "missing field `name`"));

    // Holds the same temperature and topK as Ada, whose own row is deleted before the store is
    // read at the end.
    ok("assistants_save", {{"assistant", view("Cool", {{"temperature", 0.7}, {"topK", 40}})}});
    for (auto name : {"gamma", "alpha", "Beta"}) ok("assistants_save", {{"assistant", view(name)}});
    std::vector<std::string> names;
    for (const auto& a : ok("assistants_list")) names.push_back(a["name"]);
    // The built-in row comes first whatever its name; the rest sort without regard to case. Plain
    // byte order would put Beta, Cool and Warm before alpha.
    EXPECT_EQ(names, (std::vector<std::string>{"Helper", "Ada", "alpha", "Beta", "Cool", "gamma", "Warm"}));

    // This chat belongs to Ada and must outlive her; its row is looked up in the store after she
    // is deleted.
    const std::string chat = ok("chat_thread_create", {{"assistantId", ada_id}})["id"];

    // Ada's skills, which go when she does.
    EXPECT_EQ(ok("skills_list"), (json::Value{{"skills", json::Value::array()}, {"limit", 40},
                                              {"maxInstructionsChars", 8000}, {"maxNameChars", 60}}));
    auto skill = [&](std::string name) {
        return json::Value{{"assistantId", ada_id}, {"name", std::move(name)}, {"instructions", "Start with the wins."}};
    };
    auto weekly = skill(" Weekly report ");
    weekly["tools"] = {"current_time"};
    auto saved = ok("skills_save", {{"draft", weekly}});
    const std::string weekly_id = saved.value("id", "");
    EXPECT_EQ(weekly_id.size(), 36U) << saved;
    EXPECT_EQ(saved["name"], "Weekly report");
    EXPECT_EQ(saved["assistantId"], ada_id);
    EXPECT_EQ(saved["tools"], json::Value({"current_time"}));
    // An empty id creates a skill just as an absent one does, and a draft without tools is saved
    // with an empty list.
    EXPECT_EQ(ok("skills_save", {{"id", ""}, {"draft", skill("Notes")}})["tools"], json::Value::array());
    const auto no_skill = invalid_setting("skill.id", "there is no skill with that id");
    EXPECT_EQ(refused("skills_save", {{"id", "nope"}, {"draft", skill("Ghost")}}), no_skill);
    // A known id changes that skill instead of adding one, which the list of two below confirms.
    EXPECT_EQ(ok("skills_save", {{"id", weekly_id}, {"draft", skill("Weekly summary")}})["name"], "Weekly summary");
    auto nobody = skill("X");
    nobody["assistantId"] = "nobody";
    EXPECT_EQ(refused("skills_save", {{"draft", nobody}}),
              invalid_setting("skill.assistant", "there is no assistant with that id"));
    // One character over the maxNameChars of 60 that skills_list reports.
    auto long_name = skill(std::string(61, 'n'));
    EXPECT_EQ(refused("skills_save", {{"draft", long_name}}),
              invalid_setting("skill.name", "a skill needs a name of 1 to 60 characters"));
    auto bare = skill("Bare");
    bare.erase("instructions");
    EXPECT_EQ(refused("skills_save", {{"draft", bare}}), invalid("draft", "skills_save", "missing field `instructions`"));
    auto listed_skills = ok("skills_list")["skills"];
    // Only Notes and the renamed skill remain, so none of the refused saves left a row behind.
    ASSERT_EQ(listed_skills.size(), 2U) << listed_skills;
    EXPECT_EQ(listed_skills[0]["name"], "Notes");
    EXPECT_EQ(listed_skills[1]["name"], "Weekly summary");
    EXPECT_TRUE(ok("skills_delete", {{"id", weekly_id}}).is_null());
    EXPECT_EQ(refused("skills_delete", {{"id", weekly_id}}), no_skill);
    EXPECT_EQ(refused("assistants_delete", {{"id", "tolvar"}}), (json::Value{{"kind", "builtin_assistant_protected"}}));
    EXPECT_EQ(refused("assistants_delete", {{"id", "nope"}}),
              (json::Value{{"assistant_id", "nope"}, {"kind", "unknown_assistant"}}));
    EXPECT_TRUE(ok("assistants_delete", {{"id", ada_id}}).is_null());
    EXPECT_EQ(refused("assistants_delete", {{"id", ada_id}})["kind"], "unknown_assistant");
    // Notes was never deleted by hand, so the empty list shows it went with Ada.
    EXPECT_TRUE(ok("skills_list")["skills"].empty());

    // The app is stopped first, and the store is then read directly to see what was written.
    stop();
    auto conn = open_store();
    ASSERT_TRUE(conn);
    // Unset values are left out of the stored text, unlike in the list. A topK of 0 is kept as a
    // real value, and the whole number 5 is written as 5.0 because temperature is a decimal.
    EXPECT_EQ(conn->query_value<std::string>("SELECT params_json FROM assistant WHERE name = 'Warm'").value(),
              std::optional<std::string>(R"({"temperature":5.0,"top_k":0})"));
    EXPECT_EQ(conn->query_value<std::string>("SELECT params_json FROM assistant WHERE name = 'Cool'").value(),
              std::optional<std::string>(R"({"temperature":0.7,"top_k":40})"));
    // A count of 1 means the chat is still there with its assistant cleared; a chat deleted with
    // Ada, or still pointing at her, would give 0.
    EXPECT_EQ(conn->query_value<std::int64_t>("SELECT count(*) FROM thread WHERE id = ?1 AND assistant_id IS NULL", chat)
                  .value(),
              std::optional<std::int64_t>(1));
    // Six rows: the built-in one, Warm, Cool, gamma, alpha and Beta. Ada is gone and the refused
    // saves added nothing.
    EXPECT_EQ(conn->query_value<std::int64_t>("SELECT count(*) FROM assistant").value(), std::optional<std::int64_t>(6));
}

// The preview is the whole system prompt a turn sends: the assistant's own
// words and the built-in texts, as the context assembly gives them for a
// chat with that assistant.
TEST_F(AssistantCommands, ThePreviewIsTheSystemPromptATurnSends) {
    namespace prompt = chat::prompt;
    start();
    const std::string builtin_prompt(prompt::BUILTIN_ASSISTANT_PROMPT);
    auto ada = view("Ada");
    ada["systemPrompt"] = "  Answer in French.  ";
    const std::string ada_id = ok("assistants_save", {{"assistant", ada}})["id"];
    const std::string thread = ok("chat_thread_create", {{"assistantId", ada_id}})["id"];
    auto preview = [&](std::string text, bool memory, bool builtin) {
        return ok("assistants_preview", {{"systemPrompt", std::move(text)}, {"memory", memory}, {"builtIn", builtin}});
    };
    // Taken under the default settings and compared at the very end with a real turn. The settings
    // changed in between must therefore be put back, or the two texts would differ.
    const auto ada_preview = preview(ada["systemPrompt"], true, false);

    // Puts a blank line between parts and none before the first: "A" and "B" give "A\n\nB".
    auto joined = [](std::initializer_list<std::string_view> parts) {
        std::string out;
        for (auto p : parts) out += (out.empty() ? "" : "\n\n") + std::string(p);
        return out;
    };
    // The expected value is JSON because a preview can be null as well as text.
    struct Case {
        std::string text;
        bool memory, builtin;
        json::Value want;
    };
    // The first case keeps the built-in prompt unchanged and gets every rule. Text of only white
    // space adds no part of its own, yet the rules still follow while memory is on. With no text
    // and memory off the preview is null, not the support rule alone.
    const Case cases[] = {
        {builtin_prompt, true, true,
         joined({builtin_prompt, prompt::MEMORY_CONDUCT_RULES, prompt::SUPPORT_RULE, prompt::SMALL_TALK_RULE})},
        // A changed built-in prompt loses the small-talk rule; memory off its rules.
        {"Be terse.", false, true, joined({"Be terse.", prompt::SUPPORT_RULE})},
        {" \n ", true, false, joined({prompt::MEMORY_CONDUCT_RULES, prompt::SUPPORT_RULE})},
        {"", false, false, nullptr},
    };
    for (const auto& c : cases) EXPECT_EQ(preview(c.text, c.memory, c.builtin), c.want) << c.text;
    // Turning follow-ups off adds the no-offer rule at the end. The setting applies to the whole
    // app, so it is restored before the next previews.
    ok("settings_set", {{"patch", {{"chatFollowUps", false}}}});
    EXPECT_EQ(preview("Be terse.", false, false), joined({"Be terse.", prompt::SUPPORT_RULE, prompt::NO_OFFER_RULE}));
    ok("settings_set", {{"patch", {{"chatFollowUps", true}}}});
    // builtIn is required: the call fails without it, whereas modelRef may be left out, as the
    // calls above do.
    EXPECT_FALSE(call("assistants_preview", {{"systemPrompt", "x"}, {"memory", true}}).ok);

    // The draft's own model sets the style, as a chat with it runs: a small
    // model reads the compact prompt, a chat server the full one whatever its
    // name says. Memory kept out of chats keeps its rules out too.
    auto preview_on = [&](json::Value model) {
        return ok("assistants_preview",
                  {{"systemPrompt", "Be terse."}, {"memory", true}, {"builtIn", false}, {"modelRef", std::move(model)}});
    };
    const auto full = joined({"Be terse.", prompt::MEMORY_CONDUCT_RULES, prompt::SUPPORT_RULE});
    // No model gives the full prompt. For the small local model the compact form here is the
    // assistant's own words with no rules added.
    const std::pair<json::Value, json::Value> models[] = {
        {nullptr, full},
        {{{"provider", "local"}, {"model", "qwen-0.5b"}}, "Be terse."},
        {{{"provider", "local"}, {"model", "qwen-14b"}}, full},
        {{{"provider", "cloud:work"}, {"model", "mini-1b"}}, full},
    };
    for (const auto& [model, want] : models) EXPECT_EQ(preview_on(model), want) << model;
    // The request still asks for memory, but the app-wide setting wins and the memory rules go.
    ok("settings_set", {{"patch", {{"memoryInChats", false}}}});
    EXPECT_EQ(preview_on(nullptr), joined({"Be terse.", prompt::SUPPORT_RULE}));
    ok("settings_set", {{"patch", {{"memoryInChats", true}}}});
    stop();

    // The same assistant's chat, assembled as a turn assembles it.
    const std::string d = shell_quote(data().string());
    // The chat needs a user message before its context is assembled. Both tools work on the app's
    // data folder, after the app has stopped.
    ASSERT_EQ(run_tool("chat append " + d + " " + thread + " user " + shell_quote("Hello there")).status, 0);
    const auto turn = run_tool("context " + d + " " + thread);
    ASSERT_EQ(turn.status, 0) << turn.text;
    // The system prompt must be the first message and match the preview exactly.
    EXPECT_EQ(turn.json["messages"][0], (json::Value{{"role", "system"}, {"content", ada_preview}})) << turn.text;
    // Also checks the text itself: the spaces around the saved prompt are trimmed and a blank line
    // parts it from the rules.
    EXPECT_TRUE(ada_preview.get<std::string>().starts_with("Answer in French.\n\n")) << ada_preview;
}

}  // namespace
}  // namespace tolvar::testing
