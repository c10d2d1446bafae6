// tolvar-core hub against the fake hub: the tool sends through the gated
// transport, so its rows show in `network list`.
#include <gtest/gtest.h>

#include "json.h"
#include "support/fake_hub.h"
#include "support/hub_fixtures.h"
#include "support/migrated_store.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"

namespace tolvar::testing {
namespace {

TEST(HubTool, SearchRepoAndSyncLeaveLedgerRows) {
    FakeHub& hub = shared_fake_hub();
    hub.set_untrusted_hosts({});
    hub.set_handler([](const HubRequest& r) {
        if (r.target.starts_with("/api/models?search=")) return json_reply(hub_fixture("search.json"));
        if (r.target.starts_with("/api/models/")) return json_reply(hub_fixture("repo-single.json"));
        bool trending = r.target.find("sort=trendingScore") != std::string::npos;
        return json_reply(hub_fixture(trending ? "bucket-trending.json" : "bucket-downloads.json"));
    });
    TempDir dir;
    { auto conn = open_migrated_store(dir / "tolvar.sqlite3"); }
    const std::string d = dir.path().string();

    auto declined = run_tool("hub search " + d + " qwen coder");
    EXPECT_NE(declined.status, 0);
    EXPECT_NE(declined.text.find("consent_declined"), std::string::npos) << declined.text;

    hub.clear_requests();
    auto found = run_tool("hub search " + d + " qwen coder --answer allow_once");
    ASSERT_EQ(found.status, 0) << found.text;
    EXPECT_EQ(found.json["text"], "qwen coder");
    EXPECT_FALSE(found.json["hits"].empty());
    ASSERT_EQ(hub.requests().size(), 1u);
    EXPECT_NE(hub.requests()[0].target.find("search=qwen%20coder&"), std::string::npos);

    EXPECT_EQ(run_tool("hub repo " + d + " Qwen/Qwen3-8B-GGUF").status, 0);  // allow-listed: not asked
    EXPECT_EQ(run_tool("hub sync " + d).status, 0);
    EXPECT_NE(run_tool("hub repo " + d + " Qwen").status, 0);
    EXPECT_NE(run_tool("hub frob " + d).status, 0);

    auto listed = run_tool("network list " + d);
    ASSERT_EQ(listed.status, 0);
    const auto& rows = listed.json;
    ASSERT_TRUE(rows.is_array());
    // One refused search, one search, one repository, fourteen buckets less
    // the fourth author's (none in this build).
    EXPECT_EQ(rows.size(), 1u + 1u + 1u + 13u);
}

}  // namespace
}  // namespace tolvar::testing
