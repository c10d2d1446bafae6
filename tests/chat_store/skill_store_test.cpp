// Skills: the store's checks and limits on a real store file, the choice of
// the skill a message needs, and the tool from a shell.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "assistants/store.h"
#include "chat_store/fixture.h"
#include "skills/store.h"
#include "skills/turn.h"
#include "support/tool_run.h"

namespace tolvar::testing {
namespace {

using skills::Skill;
using skills::SkillDraft;
using skills::SkillStore;

std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

struct Skills : ::testing::Test {
    ChatStore s;
    template <class F>
    auto store(F&& f) {
        return s.db->with_conn_mut([&](db::Connection& c) { return f(SkillStore(c)); });
    }
    std::string assistant(const std::string& name) {
        assistants::AssistantDraft d;
        d.name = name;
        auto made = s.db->with_conn_mut([&](db::Connection& c) { return assistants::AssistantStore(c).create(d); });
        EXPECT_TRUE(made) << made.error().message();
        return made ? made->id : std::string();
    }
    static SkillDraft draft(std::string assistant_id, std::string name, std::vector<std::string> tools = {}) {
        return SkillDraft{std::move(assistant_id), std::move(name), "Use headings.", std::move(tools)};
    }
    std::string count() { return s.sql_text("SELECT count(*) FROM skill"); }
};

CoreError refusal(std::string key, std::string reason) {
    return CoreError(errors::InvalidSetting{std::move(key), std::move(reason)});
}

TEST_F(Skills, DraftsAreCheckedInOrderAndARefusedOneWritesNothing) {
    const auto ada = assistant("Ada");
    struct Case {
        SkillDraft draft;
        std::string key;  // empty: accepted
        std::string reason;
    };
    auto with = [&](auto change) {
        auto d = draft(ada, "Weekly report");
        change(d);
        return d;
    };
    const std::string name_reason = "a skill needs a name of 1 to 60 characters";
    const std::string long_reason = "the instructions must be at most 8000 characters";
    const std::string unshown_reason = "a skill's name cannot hold a control, direction or zero-width character";
    const std::vector<Case> cases = {
        {with([](SkillDraft& d) { d.name = "  " + repeat("é", 60) + "  "; }), "", ""},
        {with([](SkillDraft& d) { d.name = repeat("é", 61); }), "skill.name", name_reason},
        {with([](SkillDraft& d) { d.name = " \t "; }), "skill.name", name_reason},
        {with([](SkillDraft& d) { d.name = "Evil\u202eName"; }), "skill.name", unshown_reason},
        {with([](SkillDraft& d) { d.name = "Ann\u200dMarie"; }), "skill.name", unshown_reason},
        {with([](SkillDraft& d) { d.name = "Bell\a"; }), "skill.name", unshown_reason},
        {with([](SkillDraft& d) { d.name = "In\u200bvisible"; }), "skill.name", unshown_reason},
        // A family emoji's joiners make one picture, not hidden text.
        {with([](SkillDraft& d) { d.name = "Home \U0001F468\u200d\U0001F469"; }), "", ""},
        {with([](SkillDraft& d) { d.assistant_id = " \u00a0"; }), "skill.assistant", "a skill is given to an assistant"},
        {with([](SkillDraft& d) { d.assistant_id = "nobody"; }), "skill.assistant", "there is no assistant with that id"},
        {with([](SkillDraft& d) { d.instructions = "\n "; }), "skill.instructions", "a skill needs instructions"},
        {with([](SkillDraft& d) { d.instructions = repeat("x", 8000); }), "", ""},
        // Counted as typed: the spaces push it over although the stored text would fit.
        {with([](SkillDraft& d) { d.instructions = repeat("x", 7995) + repeat(" ", 10); }), "skill.instructions",
         long_reason},
        {with([](SkillDraft& d) { d.instructions = repeat("x", 8001); }), "skill.instructions", long_reason},
        {with([](SkillDraft& d) { d.tools.assign(16, "current_time"); }), "", ""},
        {with([](SkillDraft& d) { d.tools.assign(17, "t"); }), "skill.tools", "a skill may name at most 16 tools"},
        // The first failure ends the check.
        {with([](SkillDraft& d) { d.name = ""; d.tools.assign(17, "t"); }), "skill.name", name_reason},
    };
    int accepted = 0;
    for (const auto& c : cases) {
        auto made = store([&](SkillStore st) { return st.create(c.draft); });
        if (c.key.empty()) {
            EXPECT_TRUE(made) << c.draft.name << ": " << made.error().message();
            accepted += made ? 1 : 0;
            continue;
        }
        ASSERT_FALSE(made) << c.key;
        EXPECT_EQ(made.error(), refusal(c.key, c.reason));
    }
    EXPECT_EQ(count(), std::to_string(accepted));
    EXPECT_EQ(s.sql_text("SELECT count(*) FROM skill WHERE name = '" + repeat("é", 60) + "'"), "1")
        << "the name is stored trimmed";
    // Updates run the same check.
    auto first = store([](SkillStore st) { return st.list(); });
    ASSERT_TRUE(first && !first->empty());
    EXPECT_EQ(store([&](SkillStore st) { return st.update(first->front().id, with([](SkillDraft& d) { d.tools.assign(17, "t"); })); })
                  .error(),
              refusal("skill.tools", "a skill may name at most 16 tools"));
}

TEST_F(Skills, TheFortyFirstIsRefusedAndUpdatesAndDeletesNameTheirSkill) {
    const auto ada = assistant("Ada");
    const auto bob = assistant("Bob");
    s.run([&](db::Connection& c) -> Result<> {
        for (int i = 0; i < 39; ++i)
            TRY(c.execute("INSERT INTO skill (id, assistant_id, name, instructions, created_at, updated_at) "
                          "VALUES (?1, ?2, ?3, 'x', 'x', 'x')",
                          "s" + std::to_string(i), ada, "Skill " + std::to_string(i)));
        return {};
    });
    auto fortieth = store([&](SkillStore st) { return st.create(draft(bob, "  Weekly report ", {"current_time", "c", "a"})); });
    ASSERT_TRUE(fortieth) << fortieth.error().message();
    EXPECT_EQ(fortieth->name, "Weekly report");
    EXPECT_EQ(fortieth->assistant_id, bob);
    EXPECT_EQ(fortieth->id.size(), 36u);
    EXPECT_EQ(fortieth->id[14], '4');
    EXPECT_EQ(fortieth->tools, (std::vector<std::string>{"current_time", "c", "a"}));
    EXPECT_EQ(fortieth->created_at, fortieth->updated_at);
    EXPECT_EQ(fortieth->created_at.size(), 24u) << fortieth->created_at;
    EXPECT_EQ(s.sql_text("SELECT tools_json FROM skill WHERE id = '" + fortieth->id + "'"), R"(["current_time","c","a"])");

    // Counted over every assistant, even one with no skills yet.
    const auto cleo = assistant("Cleo");
    EXPECT_EQ(store([&](SkillStore st) { return st.create(draft(cleo, "One more")); }).error(),
              refusal("skill", "the list holds at most 40 skills"));
    EXPECT_EQ(count(), "40");

    // An update is no new skill, and may move it to another assistant.
    auto moved = store([&](SkillStore st) { return st.update(fortieth->id, draft(cleo, "Weekly summary")); });
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_EQ(moved->assistant_id, cleo);
    EXPECT_EQ(moved->created_at, fortieth->created_at);
    EXPECT_GE(moved->updated_at, fortieth->updated_at);
    EXPECT_TRUE(moved->tools.empty());

    const auto unknown = refusal("skill.id", "there is no skill with that id");
    EXPECT_EQ(store([&](SkillStore st) { return st.update("nope", draft(ada, "X")); }).error(), unknown);
    EXPECT_EQ(store([](SkillStore st) { return st.get("nope"); }).error(), unknown);
    ASSERT_TRUE(store([&](SkillStore st) { return st.remove(fortieth->id); }));
    EXPECT_EQ(store([&](SkillStore st) { return st.remove(fortieth->id); }).error(), unknown);
    EXPECT_EQ(count(), "39");
}

TEST_F(Skills, ListsAreByCaseFreeNameAndUnreadableToolsAreNone) {
    const auto ada = assistant("Ada");
    const auto bob = assistant("Bob");
    s.run([&](db::Connection& c) -> Result<> {
        for (auto [id, who, name, tools] : {std::tuple{"3", ada, "beta", "[\"a\"]"}, std::tuple{"2", bob, "Alpha", "[]"},
                                            std::tuple{"1", ada, "alpha", "not json"}, std::tuple{"4", ada, "Gamma", "[1]"}})
            TRY(c.execute("INSERT INTO skill (id, assistant_id, name, instructions, tools_json, created_at, updated_at) "
                          "VALUES (?1, ?2, ?3, 'x', ?4, 'x', 'x')",
                          id, who, name, tools));
        return {};
    });
    auto ids = [](const std::vector<Skill>& list) {
        std::string out;
        for (const auto& skill : list) out += skill.id;
        return out;
    };
    auto all = store([](SkillStore st) { return st.list(); });
    ASSERT_TRUE(all);
    EXPECT_EQ(ids(*all), "1234");
    auto adas = store([&](SkillStore st) { return st.list_for_assistant(ada); });
    ASSERT_TRUE(adas);
    EXPECT_EQ(ids(*adas), "134");
    EXPECT_TRUE((*adas)[0].tools.empty());
    EXPECT_EQ((*adas)[1].tools, std::vector<std::string>{"a"});
    EXPECT_TRUE((*adas)[2].tools.empty());
    auto json = skills::list_json(*adas);
    EXPECT_EQ(json["limit"], 40);
    EXPECT_EQ(json["maxInstructionsChars"], 8000);
    EXPECT_EQ(json["maxNameChars"], 60);
    std::vector<std::string> keys;
    for (auto it = json["skills"][1].begin(); it != json["skills"][1].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "assistantId", "name", "instructions", "tools", "createdAt", "updatedAt"}));
}

Skill skill_named(std::string name, std::vector<std::string> tools = {}) {
    Skill skill;
    skill.id = name;
    skill.name = std::move(name);
    skill.instructions = "Do it well.";
    skill.tools = std::move(tools);
    return skill;
}

TEST(SkillChoice, WordsAreLongLetterAndNumberRunsLowerCased) {
    EXPECT_EQ(skills::words("Please, write the WEEKLY-report 2026 now!"),
              (std::vector<std::string>{"please", "write", "weekly", "report", "2026"}));
    EXPECT_EQ(skills::words("RÉSUMÉ für Straße, ünë"), (std::vector<std::string>{"résumé", "straße"}));
    EXPECT_EQ(skills::words("Ⅻ٣٤٥٦ report report"), (std::vector<std::string>{"ⅻ٣٤٥٦", "report", "report"}));
    EXPECT_TRUE(skills::words("a bc def").empty());
}

TEST(SkillChoice, TheNameSharingMostWordsWinsAndTheFirstWinsATie) {
    struct Case {
        std::vector<std::string> names;  // in the store's order
        std::string message;
        std::optional<std::string> chosen;
    };
    const std::vector<Case> cases = {
        {{"Report writing", "Weekly report"}, "please write the weekly report", "Weekly report"},
        {{"Weekly report", "Report writing"}, "please write the weekly report", "Weekly report"},
        {{"Alpha notes", "Beta notes"}, "my notes please", "Alpha notes"},
        {{"Report", "Report report"}, "the report", "Report report"},
        {{"Tax", "Weekly report"}, "tax tax tax", std::nullopt},
        {{"weekly report"}, "PLEASE WRITE THE WEEKLY REPORT", "weekly report"},
        {{"Weekly report"}, "write something", std::nullopt},
        {{}, "please write the weekly report", std::nullopt},
    };
    for (const auto& c : cases) {
        std::vector<Skill> list;
        for (const auto& n : c.names) list.push_back(skill_named(n));
        auto got = skills::needed(list, c.message);
        EXPECT_EQ(got ? std::optional<std::string>(got->name) : std::nullopt, c.chosen) << c.message;
    }
}

TEST(SkillChoice, TheTurnKeepsTheSkillsToolsTheAssistantAllowsInTheSkillsOrder) {
    const std::vector<Skill> list = {skill_named("Weekly report", {"a", "b", "c"})};
    using Names = std::vector<std::string>;
    struct Case {
        std::optional<Names> allowed;
        Names tools;
    };
    for (const auto& c : {Case{Names{"c", "a"}, {"a", "c"}}, Case{std::nullopt, {"a", "b", "c"}}, Case{Names{}, {}}}) {
        auto turn = skills::load_for_turn(list, "the weekly report", c.allowed);
        ASSERT_TRUE(turn);
        EXPECT_EQ(turn->tools, c.tools);
        EXPECT_EQ(turn->instructions, "Do it well.");
    }
    EXPECT_FALSE(skills::load_for_turn(list, "hello there", std::nullopt));
    auto turn = skills::load_for_turn(list, "weekly", std::nullopt);
    ASSERT_TRUE(turn);
    EXPECT_EQ(skills::system_passage(*turn),
              "The person saved a skill named \"Weekly report\" and it applies to this message. Follow its "
              "instructions for this turn only:\n\nDo it well.");
}

TEST(SkillTool, SavesListsAndDeletesFromAShell) {
    TempDir dir;
    const std::string d = shell_quote(dir.path().string());
    auto status = [](const ToolRun& r) { return WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1; };
    auto saved = run_tool("skills save " + d + " " +
                          shell_quote(R"({"assistantId":"tolvar","name":" Weekly report ","instructions":"Use headings."})"));
    ASSERT_EQ(status(saved), 0) << saved.text;
    EXPECT_EQ(saved.json["name"], "Weekly report");
    EXPECT_EQ(saved.json["tools"], json::Value::array());
    const std::string id = saved.json.value("id", "");
    auto changed = run_tool("skills save " + d + " " +
                            shell_quote(R"({"assistantId":"tolvar","name":"Weekly","instructions":"Short.","tools":["current_time"]})") +
                            " " + id);
    ASSERT_EQ(status(changed), 0) << changed.text;
    EXPECT_EQ(changed.json["id"], id);
    EXPECT_EQ(changed.json["tools"], json::Value({"current_time"}));
    ASSERT_EQ(status(run_tool("skills delete " + d + " " + id)), 0);
    auto listed = run_tool("skills list " + d);
    ASSERT_EQ(status(listed), 0) << listed.text;
    EXPECT_EQ(listed.json, (json::Value{{"skills", json::Value::array()}, {"limit", 40}, {"maxInstructionsChars", 8000},
                                        {"maxNameChars", 60}}));
}

}  // namespace
}  // namespace tolvar::testing
