// The developer tool's models command and its help, run as its own process.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "json.h"
#include "support/gguf_writer.h"
#include "support/hub_fixtures.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"

namespace tolvar::testing {
namespace {

ToolRun tool(const std::string& args, const std::string& env = "") { return run_tool("models " + args, {.env = env}); }

TEST(ModelsTool, FindsTheProjectorRow) {
    auto run = tool("find qwen3.5-2b.mmproj");
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.json["name"], "Qwen3.5 2B picture part");
    EXPECT_EQ(run.json["filename"], "mmproj-F16.gguf");
    EXPECT_EQ(run.json["capabilities"], (json::Value{{"vision", false}, {"tools", false}, {"reasoning", false}, {"thinking_switch", false}}));
    EXPECT_NE(tool("find QWEN3.5-2B").status, 0);
}

TEST(ModelsTool, ImportsListsLabelsAndRemoves) {
    TempDir data, picks;
    model_gguf("llama", "Tool Model").write(picks / "tool.gguf");
    const std::string dir = data.path().string();
    auto imported = tool("import " + dir + " " + (picks / "tool.gguf").string());
    ASSERT_EQ(imported.status, 0);
    const std::string id = imported.json["id"];
    EXPECT_TRUE(id.starts_with("local-"));
    EXPECT_EQ(tool("label " + dir + " " + id + " 'My model'").json["name"], "My model");
    EXPECT_EQ(tool("list " + dir).json.size(), 1u);
    EXPECT_EQ(tool("gguf " + (picks / "tool.gguf").string()).json["gguf"]["architecture"], "llama");
    EXPECT_EQ(tool("remove " + dir + " " + id).status, 0);
    EXPECT_EQ(tool("list " + dir).json.size(), 0u);
    EXPECT_EQ(tool("hub-repo " + hub_fixture_path("repo-gated.json")).json["error"], "needs an account");
}

// The tool's list leaves out what the registry cannot use; `unusable` names
// each with its reason, and `remove` takes it away.
TEST(ModelsTool, NamesTheModelsItCannotUseAndRemovesThem) {
    TempDir data, picks;
    model_gguf("llama", "Tool Model").write(picks / "tool.gguf");
    const std::string dir = data.path().string();
    const std::string id = tool("import " + dir + " " + (picks / "tool.gguf").string()).json["id"];
    const auto active = data / "models" / "active";
    EXPECT_EQ(tool("unusable " + dir).json, json::Value::array());
    write_file(active / (id + ".json"), R"({"id":")" + id + R"(",)");
    EXPECT_EQ(tool("list " + dir).json.size(), 0u);
    auto unusable = tool("unusable " + dir);
    ASSERT_EQ(unusable.status, 0);
    ASSERT_EQ(unusable.json.size(), 1u) << unusable.json.dump();
    EXPECT_EQ(unusable.json[0]["id"], id);
    EXPECT_EQ(unusable.json[0]["reason"], "damaged_record");
    EXPECT_EQ(unusable.json[0]["detail"], "its record is damaged");
    EXPECT_EQ(tool("remove " + dir + " " + id).status, 0);
    EXPECT_EQ(tool("unusable " + dir).json, json::Value::array());
    EXPECT_FALSE(std::filesystem::exists(active / (id + ".gguf")));
}

TEST(ModelsTool, ATestCatalogueIsCheckedLikeTheShippedOne) {
    TempDir dir;
    write_file(dir / "bad.json", R"({"schema":2,"models":[]})");
    auto bad = tool("catalogue", "TOLVAR_TEST_CATALOGUE=" + (dir / "bad.json").string());
    EXPECT_EQ(bad.status, 0);
    EXPECT_EQ(bad.json, json::Value::array()) << "a failing test catalogue gives no rows";
    write_file(dir / "one.json", R"({"schema":1,"models":[{"id":"only","name":"Only","family":"F","quant":"Q4_K_M","repo":"o/r",
        "filename":"a.gguf","size_bytes":10,"provider":"M","licence":"MIT","licence_url":"https://x.example","ctx_train":1,
        "capabilities":{"vision":false,"tools":false,"reasoning":false},
        "shape":{"layers":1,"embd":1,"heads":1,"kv_heads":1,"key_dim":1,"value_dim":1,"vocab":1},"note":"n"}]})");
    auto one = tool("catalogue", "TOLVAR_TEST_CATALOGUE=" + (dir / "one.json").string());
    ASSERT_EQ(one.json.size(), 1u);
    EXPECT_EQ(one.json[0]["id"], "only");
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(ToolHelp, ListsEveryVerbWithItsArguments) {
    auto help = run_tool("--help");
    ASSERT_TRUE(WIFEXITED(help.status) && WEXITSTATUS(help.status) == 0) << help.status;
    // One verb of each command the tool has, as the help writes it.
    for (const char* line : {"  app-lock enable DIR PASSWORD", "  chat path DIR THREAD", "  context DIR THREAD [--leaf ID]",
                             "  crash-summary DIR START", "  downloads list DIR", "  engine load DIR MODEL [--say TEXT]",
                             "  fit (--gguf FILE | --row JSON) [--ctx N]", "  flags", "  hardware [--fixture DIR",
                             "  help [VERB]", "  hub search DIR WORDS…", "  inference verify PATH SHA256",
                             "  ipc-call FOLDER COMMAND [ARGS_JSON]", "  log DIR [TEXT]", "  memory remember DIR TEXT",
                             "  models import DIR FILE…", "  network summary DIR", "  privacy mask [NAME…]",
                             "  recommend fast|balanced|best", "  settings view DIR", "  sql DIR STATEMENT",
                             "  startup DIR [ENGINE]", "  store open DIR"}) {
        auto lines = lines_of(help.text);
        EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& l) { return l.starts_with(line); }))
            << line << " is missing from:\n" << help.text;
    }
    auto models = run_tool("help models");
    ASSERT_TRUE(WIFEXITED(models.status) && WEXITSTATUS(models.status) == 0);
    EXPECT_EQ(lines_of(models.text),
              (std::vector<std::string>{"tolvar-core models catalogue", "tolvar-core models find ID",
                                        "tolvar-core models gguf FILE", "tolvar-core models hub-repo ANSWER.json",
                                        "tolvar-core models list DIR", "tolvar-core models unusable DIR", "tolvar-core models import DIR FILE…",
                                        "tolvar-core models label DIR ID [TEXT]", "tolvar-core models remove DIR ID"}));
    auto unknown = run_tool("help no-such-verb");
    EXPECT_TRUE(WIFEXITED(unknown.status) && WEXITSTATUS(unknown.status) == 2);
    EXPECT_EQ(unknown.text, "");
}

}  // namespace
}  // namespace tolvar::testing
