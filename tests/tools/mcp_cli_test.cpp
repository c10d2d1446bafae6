// tolvar-core mcp as its own process on a store the test makes, against the
// TLS fake: add with a token (consent answered on the command line), list,
// the tools a start-up registers, check, switch off and remove.
#include <filesystem>

#include "support/prerequisite.h"
#include "support/tool_run.h"
#include "tools/mcp_fixture.h"

namespace tolvar::tools::mcp {
namespace {

class McpCli : public McpFixture {};

TEST_F(McpCli, AddListToolsCheckAndRemove) {
    TOLVAR_NEEDS(std::filesystem::exists(std::string(TOLVAR_BINARY_DIR) + "/tools/tolvar-core"),
                 "the developer tool is not built in this tree");
    serve([](const json::Value& m, const HubRequest& r) -> HubReply {
        if (r.header("authorization") != "Bearer cli-token") return HubReply{401, {}, ""};
        if (m.value("method", "") == "tools/list")
            return result_of(m, {{"tools", json::Value::array({{{"name", "echo"}, {"inputSchema", json::Value::object()}}})}});
        return handshake(m);
    });
    // A data folder of its own; the tool opens (and keys) its store itself.
    testing::TempDir data;
    { auto made = testing::open_migrated_store(data.path() / "tolvar.sqlite3"); }
    const std::string folder = data.path().string();
    auto run = [&](const std::string& args) { return testing::run_tool("mcp " + args); };

    EXPECT_EQ(run("add " + folder + " Weather https://tools.example.com/mcp --token cli-token").json["error"],
              "the connection was declined, nothing was sent");
    EXPECT_EQ(run("list " + folder).json, json::Value::array());
    auto added = run("add " + folder + " Weather https://tools.example.com/mcp --token cli-token --answer allow_once");
    ASSERT_EQ(added.status, 0) << added.text;
    EXPECT_EQ(added.json["health"], "ok") << added.text;
    const std::string id = added.json["id"];
    EXPECT_EQ(run("tools " + folder).json,
              (json::Value{{"servers", 1}, {"tools", json::Value::array({"mcp_" + id.substr(0, 8) + "_echo"})}}));
    EXPECT_EQ(run("check " + folder + " " + id + " --answer allow_once").json["health"], "ok");
    auto off = run("disable " + folder + " " + id);
    EXPECT_EQ(off.json["enabled"], false);
    EXPECT_EQ(off.json["hasToken"], true);
    EXPECT_EQ(run("remove " + folder + " " + id).text, "null\n");
    EXPECT_EQ(run("remove " + folder + " " + id).json["error"],
              "that chat change is not possible: there is no such tool server");
}

}  // namespace
}  // namespace tolvar::tools::mcp
