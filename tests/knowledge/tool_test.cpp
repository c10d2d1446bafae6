// tolvar-core knowledge: a folder added, added again, searched, given an
// event from outside it and a model it does not know, over the tool's own
// encrypted store, as JSON.
#include "support/temp_dir.h"
#include "support/tool_run.h"

namespace tolvar::testing {
namespace {

TEST(KnowledgeTool, AddsListsSearchesAndRefuses) {
    TempDir data, files, outside;
    write_file(files / "plan.md", "the garden plan for spring");
    write_file(files / "README", "not read");
    write_file(outside / "secret.md", "not yours");
    const auto dir = shell_quote(data.path().string());
    ASSERT_EQ(run_tool("startup " + dir).status, 0);

    auto added = run_tool("knowledge add " + dir + " " + shell_quote(files.path().string()));
    ASSERT_EQ(added.status, 0) << added.text;
    EXPECT_EQ(added.json["skipped"], 1);
    EXPECT_EQ(added.json["folder"]["fileCount"], 1);
    EXPECT_EQ(added.json["folder"]["watching"], true);
    const std::string id = added.json["folder"]["folderId"];
    auto again = run_tool("knowledge add " + dir + " " + shell_quote(files.path().string()) + " --no-watch");
    EXPECT_EQ(again.json["folder"]["folderId"], id);
    EXPECT_EQ(again.json["folder"]["watching"], false);
    EXPECT_EQ(run_tool("knowledge list " + dir).json.size(), 1u);

    auto found = run_tool("knowledge search " + dir + " 'garden plan' 3");
    ASSERT_EQ(found.status, 0) << found.text;
    EXPECT_EQ(found.json["lines"], (json::Value{"[plan.md] the garden plan for spring\n"}));

    ASSERT_EQ(run_tool("knowledge add " + dir + " " + shell_quote(files.path().string())).status, 0);
    auto event = run_tool("knowledge event " + dir + " " + id + " " + shell_quote((outside / "secret.md").string()));
    EXPECT_EQ(event.json["fileCount"], 1) << event.text;
    EXPECT_EQ(run_tool("knowledge set-model " + dir + " nomic").json["error"],
              "storage failure: that search model is not available");
    EXPECT_EQ(run_tool("knowledge set-model " + dir + " nomic-embed-text-v1.5").json["activeModelId"],
              "nomic-embed-text-v1.5");
    auto rows = run_tool("sql " + dir + " 'SELECT rel_path FROM knowledge_file'");
    EXPECT_EQ(rows.json, (json::Value{json::Value{"plan.md"}}));
}

}  // namespace
}  // namespace tolvar::testing
