// Assistants: the stored form of sampling values, the store's operations on
// a real store file, and the export record.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <limits>

#include "assistants/export_record.h"
#include "assistants/store.h"
#include "chat/prompt_texts.h"
#include "chat_store/fixture.h"
#include "support/tool_run.h"

namespace tolvar::testing {
namespace {

using assistants::AssistantDraft;
using assistants::AssistantStore;
using assistants::GenerationParams;

TEST(StoredParams, FloatsAreWrittenInTheirShortestFormAndReadBackTheSame) {
    struct Case {
        float value;
        std::string_view text;
    };
    for (auto [value, text] : {Case{0.7F, R"({"temperature":0.7})"}, Case{0.1F, R"({"temperature":0.1})"},
                               Case{1e-7F, R"({"temperature":1e-07})"}, Case{3.4e38F, R"({"temperature":3.4e+38})"},
                               Case{5.0F, R"({"temperature":5.0})"}}) {
        GenerationParams p;
        p.temperature = value;
        EXPECT_EQ(assistants::stored_params(p), text);
        auto back = assistants::read_stored_params(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(back->temperature, value) << text;
    }
    GenerationParams all{0.7F, 0.9F, 40, 0.05F, 1.1F, 512};
    EXPECT_EQ(assistants::stored_params(all),
              R"({"temperature":0.7,"top_p":0.9,"top_k":40,"min_p":0.05,"repeat_penalty":1.1,"max_tokens":512})");
    EXPECT_EQ(assistants::read_stored_params(assistants::stored_params(all)), all);
    EXPECT_EQ(assistants::stored_params(GenerationParams{}), "{}");
}

TEST(StoredParams, ReadingTakesWidenedFloatsNullsAndUnknownKeysAndRefusesBadIntegers) {
    auto widened = assistants::read_stored_params(R"({"temperature":0.699999988079071,"top_k":40})");
    ASSERT_TRUE(widened);
    EXPECT_EQ(widened->temperature, 0.7F);
    auto loose = assistants::read_stored_params(R"({"top_p":null,"seed":9,"max_tokens":4294967295,"top_k":0})");
    ASSERT_TRUE(loose);
    EXPECT_EQ(*loose, (GenerationParams{std::nullopt, std::nullopt, 0, std::nullopt, std::nullopt, 4294967295U}));

    for (std::string_view bad : {R"({"top_k":4294967296})", R"({"top_k":-1})", R"({"max_tokens":40.0})",
                                 R"({"max_tokens":4e1})", R"({"top_k":"40"})", R"({"temperature":"hot"})",
                                 R"({"temperature":0.5,"temperature":0.6})", R"([0.5])", "not json"})
        EXPECT_FALSE(assistants::read_stored_params(bad)) << bad;
    auto twice = assistants::read_stored_params(R"({"top_k":1,"top_k":1})");
    ASSERT_FALSE(twice);
    EXPECT_NE(twice.error().what.find("duplicate"), std::string::npos) << twice.error().text();
}

TEST(StoredParams, CheckReportsTheFirstFailingKeyOnly) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        GenerationParams params;
        std::string_view key;  // empty: accepted
        std::string_view reason;
    };
    const std::vector<Case> cases = {
        {{5.0F, 1.0F, 0, 0.0F, 5.0F, 1}, "", ""},
        {{5.01F}, "assistant.temperature", "must be between 0 and 5"},
        {{nan}, "assistant.temperature", "must be between 0 and 5"},
        {{std::nullopt, -0.1F}, "assistant.top_p", "must be between 0 and 1"},
        {{std::nullopt, std::nullopt, std::nullopt, 1.5F}, "assistant.min_p", "must be between 0 and 1"},
        {{std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0.0F}, "assistant.repeat_penalty", "must be above 0"},
        {{std::nullopt, std::nullopt, std::nullopt, std::nullopt, -1.0F}, "assistant.repeat_penalty",
         "must be between 0 and 5"},
        {{std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0}, "assistant.max_tokens",
         "must be at least 1"},
        {{9.0F, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0}, "assistant.temperature",
         "must be between 0 and 5"},
    };
    for (const auto& c : cases) {
        auto checked = c.params.check("assistant");
        if (c.key.empty()) {
            EXPECT_TRUE(checked) << checked.error().message();
            continue;
        }
        ASSERT_FALSE(checked) << c.key;
        const auto* refusal = checked.error().as<errors::InvalidSetting>();
        ASSERT_TRUE(refusal) << checked.error().message();
        EXPECT_EQ(refusal->key, c.key);
        EXPECT_EQ(refusal->reason, c.reason);
    }
}

struct Assistants : ::testing::Test {
    ChatStore s;
    template <class F>
    auto store(F&& f) {
        return s.db->with_conn_mut([&](db::Connection& c) { return f(AssistantStore(c)); });
    }
    static AssistantDraft draft(std::string name) {
        AssistantDraft d;
        d.name = std::move(name);
        return d;
    }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        if (auto list = store([](AssistantStore a) { return a.list(); }))
            for (const auto& a : *list) out.push_back(a.name);
        return out;
    }
    std::string count() { return s.sql_text("SELECT count(*) FROM assistant"); }
};

TEST_F(Assistants, AFreshStoreListsTheBuiltInWithTheRewrittenPrompt) {
    auto list = store([](AssistantStore a) { return a.list(); });
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1U);
    const auto& t = list->front();
    EXPECT_EQ(t.id, "tolvar");
    EXPECT_EQ(t.name, "Tolvar");
    EXPECT_EQ(t.avatar, "🌿");
    EXPECT_EQ(t.system_prompt, chat::prompt::BUILTIN_ASSISTANT_PROMPT);
    EXPECT_FALSE(t.default_model_ref);
    EXPECT_EQ(t.params, GenerationParams{});
    EXPECT_TRUE(t.tools_allowed.empty());
    EXPECT_TRUE(t.memory_enabled);
    EXPECT_TRUE(t.builtin);
    EXPECT_EQ(s.sql_text("SELECT params_json || tools_json FROM assistant"), "{}[]");
}

TEST_F(Assistants, CreateTrimsTheNameStoresTheShortestParamsAndListsByName) {
    AssistantDraft d = draft("\u00a0 Ada \t");
    d.avatar = "✨";
    d.system_prompt = "  Be brief.  ";
    d.default_model_ref = "local/qwen";
    d.params.temperature = 0.7F;
    d.params.top_k = 40;
    d.tools_allowed = {"folder_read", "current_time", "folder_read"};
    d.memory_enabled = false;
    auto made = store([&](AssistantStore a) { return a.create(d); });
    ASSERT_TRUE(made);
    EXPECT_EQ(made->id.size(), 36U);
    EXPECT_EQ(made->id[14], '4');
    EXPECT_EQ(made->name, "Ada");
    EXPECT_EQ(made->system_prompt, "  Be brief.  ");
    EXPECT_EQ(made->params, d.params);
    EXPECT_EQ(made->tools_allowed, d.tools_allowed);
    EXPECT_FALSE(made->memory_enabled);
    EXPECT_FALSE(made->builtin);
    EXPECT_EQ(made->created_at, made->updated_at);
    EXPECT_EQ(s.sql_text("SELECT params_json FROM assistant WHERE id = '" + made->id + "'"),
              R"({"temperature":0.7,"top_k":40})");
    EXPECT_EQ(s.sql_text("SELECT tools_json FROM assistant WHERE id = '" + made->id + "'"),
              R"(["folder_read","current_time","folder_read"])");

    for (auto name : {"beta", "Alpha", "alpha"}) ASSERT_TRUE(store([&](AssistantStore a) { return a.create(draft(name)); }));
    auto listed = names();
    ASSERT_EQ(listed.size(), 5U);
    EXPECT_EQ(listed[0], "Tolvar");
    EXPECT_EQ(listed[1], "Ada");
    EXPECT_TRUE((listed[2] == "Alpha" && listed[3] == "alpha") || (listed[2] == "alpha" && listed[3] == "Alpha"));
    EXPECT_EQ(listed[4], "beta");
}

TEST_F(Assistants, RefusedDraftsWriteNothing) {
    for (auto name : {"", "   ", "\u00a0\t"}) {
        auto refused = store([&](AssistantStore a) { return a.create(draft(name)); });
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), CoreError(errors::InvalidSetting{"assistant.name", "an assistant needs a name"}));
    }
    AssistantDraft hot = draft("Hot");
    hot.params.temperature = 9.0F;
    hot.params.max_tokens = 0;
    auto refused = store([&](AssistantStore a) { return a.create(hot); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), CoreError(errors::InvalidSetting{"assistant.temperature", "must be between 0 and 5"}));
    EXPECT_EQ(count(), "1");
    // An invalid draft for a missing id is refused for the draft first.
    EXPECT_EQ(store([&](AssistantStore a) { return a.update("nope", hot); }).error(),
              CoreError(errors::InvalidSetting{"assistant.temperature", "must be between 0 and 5"}));
    EXPECT_EQ(store([&](AssistantStore a) { return a.update("nope", draft("Fine")); }).error(),
              CoreError(errors::UnknownAssistant{"nope"}));
}

TEST_F(Assistants, TheBuiltInCanBeEditedButNotDeleted) {
    AssistantDraft d = draft("Helper");
    d.system_prompt = "Answer in French.";
    auto changed = store([&](AssistantStore a) { return a.update("tolvar", d); });
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->name, "Helper");
    EXPECT_EQ(changed->system_prompt, "Answer in French.");
    EXPECT_TRUE(changed->builtin);
    EXPECT_EQ(store([](AssistantStore a) { return a.remove("tolvar"); }).error(),
              CoreError(errors::BuiltinAssistantProtected{}));
    EXPECT_EQ(count(), "1");
}

TEST_F(Assistants, DeleteClearsItsChatsAndSkillsAndThenKnowsItNoMore) {
    auto made = store([&](AssistantStore a) { return a.create(draft("Ada")); });
    ASSERT_TRUE(made);
    auto chat = s.thread("With Ada");
    s.run([&](db::Connection& c) -> Result<> {
        TRY(c.execute("UPDATE thread SET assistant_id = ?2 WHERE id = ?1", chat, made->id));
        TRY(c.execute("INSERT INTO skill (id, assistant_id, name, instructions, created_at, updated_at) "
                      "VALUES ('s1', ?1, 'Report', 'Write it', 'x', 'x')",
                      made->id));
        return {};
    });
    ASSERT_TRUE(store([&](AssistantStore a) { return a.remove(made->id); }));
    EXPECT_EQ(s.sql_text("SELECT assistant_id FROM thread WHERE id = '" + chat + "'"), "NULL");
    EXPECT_EQ(s.sql_text("SELECT count(*) FROM skill"), "0");
    EXPECT_EQ(store([&](AssistantStore a) { return a.remove(made->id); }).error(),
              CoreError(errors::UnknownAssistant{made->id}));
    EXPECT_EQ(store([&](AssistantStore a) { return a.get(made->id); }).error(),
              CoreError(errors::UnknownAssistant{made->id}));
}

TEST_F(Assistants, StoredColumnsReadWithoutTheCheckButDamagedOnesFailTheRead) {
    auto made = store([&](AssistantStore a) { return a.create(draft("Ada")); });
    ASSERT_TRUE(made);
    auto set = [&](std::string_view column, std::string_view text) {
        s.run([&](db::Connection& c) -> Result<> {
            TRY(c.execute(fmt::format("UPDATE assistant SET {} = ?2 WHERE id = ?1", column), made->id, text));
            return {};
        });
    };
    set("params_json", R"({"temperature":9,"repeat_penalty":0.699999988079071})");
    auto read = store([&](AssistantStore a) { return a.get(made->id); });
    ASSERT_TRUE(read);
    EXPECT_EQ(read->params.temperature, 9.0F);
    EXPECT_EQ(read->params.repeat_penalty, 0.7F);
    for (auto [column, text] : {std::pair{"params_json", R"({"top_k":1,"top_k":2})"},
                                std::pair{"params_json", R"({"max_tokens":-1})"}, std::pair{"tools_json", R"(["a",1])"},
                                std::pair{"tools_json", "{}"}}) {
        set("params_json", "{}");
        set("tools_json", "[]");
        set(column, text);
        auto one = store([&](AssistantStore a) { return a.get(made->id); });
        ASSERT_FALSE(one) << text;
        EXPECT_TRUE(one.error().is<errors::StorageFailure>()) << one.error().message();
        EXPECT_FALSE(store([](AssistantStore a) { return a.list(); })) << text;
    }
}

TEST_F(Assistants, TheExportRecordReadsBackEqual) {
    AssistantDraft d = draft("Ada");
    d.avatar = "✎";
    d.default_model_ref = "cloud:abc/gpt";
    d.params = {0.1F, std::nullopt, 40, std::nullopt, 1.1F, 256};
    d.tools_allowed = {"current_time"};
    auto made = store([&](AssistantStore a) { return a.create(d); });
    ASSERT_TRUE(made);
    auto builtin = store([](AssistantStore a) { return a.get("tolvar"); });
    ASSERT_TRUE(builtin);
    for (const auto& a : {*made, *builtin}) {
        auto record = assistants::to_export_json(a);
        auto text = json::dump(record);
        auto back = assistants::read_export_record(*json::parse(text));
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(*back, a) << text;
    }
    auto record = assistants::to_export_json(*made);
    std::vector<std::string> keys;
    for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"avatar", "builtin", "created_at", "default_model_ref", "id",
                                              "memory_enabled", "name", "params", "system_prompt", "tools_allowed",
                                              "updated_at"}));
    EXPECT_EQ(json::dump(record["params"]), R"({"max_tokens":256,"repeat_penalty":1.1,"temperature":0.1,"top_k":40})");

    auto no_model = record;
    no_model.erase("default_model_ref");
    no_model["extra"] = 1;
    auto read = assistants::read_export_record(no_model);
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->default_model_ref);
    auto no_params = record;
    no_params.erase("params");
    auto refused = assistants::read_export_record(no_params);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().what, "missing field `params`");
    std::string twice = json::dump(record);
    twice.insert(1, R"("name":"Other",)");
    EXPECT_FALSE(json::parse(twice));
}

TEST(AssistantTool, SavesListsDeletesAndExportsFromAShell) {
    TempDir dir;
    const std::string d = shell_quote(dir.path().string());
    auto status = [](const ToolRun& r) { return WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1; };
    auto saved = run_tool("assistants save " + d + " " +
                          shell_quote(R"({"name":" Cool ","emoji":"✨","systemPrompt":"","memory":true,"params":{"temperature":0.7,"topK":40,"seed":3}})"));
    ASSERT_EQ(status(saved), 0) << saved.text;
    EXPECT_EQ(saved.json["name"], "Cool");
    EXPECT_EQ(saved.json["params"]["seed"], nullptr);
    auto stored = run_tool("sql " + d + " " + shell_quote("SELECT params_json FROM assistant WHERE name = 'Cool'"));
    EXPECT_EQ(stored.json, json::Value::parse(R"([["{\"temperature\":0.7,\"top_k\":40}"]])")) << stored.text;

    auto hot = run_tool("assistants save " + d + " " +
                        shell_quote(R"({"name":"Hot","emoji":"","systemPrompt":"","memory":true,"params":{"repeatPenalty":0}})"));
    EXPECT_EQ(status(hot), 1);
    EXPECT_EQ(hot.json, (json::Value{{"kind", "invalid_setting"}, {"key", "assistant.repeat_penalty"}, {"reason", "must be above 0"}}));
    auto builtin = run_tool("assistants delete " + d + " tolvar");
    EXPECT_EQ(status(builtin), 1);
    EXPECT_EQ(builtin.json, (json::Value{{"kind", "builtin_assistant_protected"}}));

    auto exported = run_tool("assistants export " + d);
    ASSERT_EQ(status(exported), 0) << exported.text;
    ASSERT_EQ(exported.json.size(), 2U) << exported.text;
    for (const auto& record : exported.json) EXPECT_TRUE(assistants::read_export_record(record)) << record;
    EXPECT_EQ(json::dump(exported.json[1]["params"]), R"({"temperature":0.7,"top_k":40})");
    ASSERT_EQ(status(run_tool("assistants delete " + d + " " + saved.json.value("id", ""))), 0);
    auto listed = run_tool("assistants list " + d);
    ASSERT_EQ(listed.json.size(), 1U) << listed.text;
    EXPECT_EQ(listed.json[0]["id"], "tolvar");
}

}  // namespace
}  // namespace tolvar::testing
