// The developer tool's network command, run as its own process on a store
// the test writes.
#include <gtest/gtest.h>

#include <filesystem>

#include "network/helpers.h"
#include "support/tool_run.h"
#include "support/prerequisite.h"
#include "support/keyed_store.h"

namespace tolvar::testing {
namespace {

using namespace network;

ToolRun tool(const std::string& args) { return run_tool("network " + args); }

TEST(NetworkTool, ShowsTheLedgerPreferencesAndPermissions) {
    TOLVAR_NEEDS(std::filesystem::exists(std::string(TOLVAR_BINARY_DIR) + "/tools/tolvar-core"),
                 "the developer tool is not built in this tree");
    LedgerFixture f;
    auto id = *f.ledger->begin({"Pages.Example", NetPurpose::page_fetch, NetCategory::file_request,
                                NetOutcome::allowed, "remembered permission", std::nullopt});
    ASSERT_TRUE(f.ledger->add_grant("pages.example", NetPurpose::page_fetch));
    std::string dir = f.dir.path().string();
    // The tool finds a plain store and converts it, as a start of the app
    // would; the test reads it on through the key from then on.
    f.db->release();

    auto list = tool("list " + dir + R"( '{"range": "all", "purpose": "page_fetch"}')");
    ASSERT_EQ(list.status, 0);
    auto rows = json::parse(list.text.substr(0, list.text.find('\n')));
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0]["id"], id);
    EXPECT_EQ((*rows)[0]["host"], "pages.example");

    auto prefs = tool("prefs " + dir + R"( '{"blockAll": true}')");
    ASSERT_EQ(prefs.status, 0);
    auto written = open_written_store(f.dir / "tolvar.sqlite3");
    ASSERT_TRUE(written);
    f.db->replace(std::move(*written));
    EXPECT_TRUE(f.ledger->prefs()->block_all);

    auto revoke = tool("grant " + dir + " revoke pages.example page_fetch");
    ASSERT_EQ(revoke.status, 0);
    EXPECT_EQ(revoke.text, "[]\n");

    EXPECT_NE(tool("grant " + dir + " add pages.example openapi_call").status, 0);
    EXPECT_EQ(tool("summary " + dir).status, 0);
    EXPECT_NE(tool("summary " + dir + "/missing").status, 0);
}

TEST(NetworkTool, SeedsRowsTheListsAndReceiptsCount) {
    TOLVAR_NEEDS(std::filesystem::exists(std::string(TOLVAR_BINARY_DIR) + "/tools/tolvar-core"),
                 "the developer tool is not built in this tree");
    LedgerFixture f;
    std::string dir = f.dir.path().string();
    f.db->release();

    auto seeded = tool("seed " + dir + " 30");
    ASSERT_EQ(seeded.status, 0) << seeded.text;
    EXPECT_EQ(seeded.json, (json::Value{{"seeded", 30}}));
    auto week = tool("list " + dir + R"( '{"range": "week", "limit": 200}')");
    ASSERT_EQ(week.status, 0);
    ASSERT_EQ(week.json.size(), 30u) << "a minute apart, every row is inside the week";
    EXPECT_EQ(week.json[0]["id"], "seed-0") << "newest first";
    EXPECT_EQ(week.json[29]["id"], "seed-29");
    // Every third seeded row was refused: a try, not a connection.
    const auto receipt = tool("receipt " + dir).json;
    EXPECT_EQ(receipt["connections"], 20);
    EXPECT_EQ(receipt["notConnected"], 10);
    EXPECT_NE(tool("seed " + dir + " many").status, 0);
}

}  // namespace
}  // namespace tolvar::testing
