// tolvar-core update check against the fake hub as update host: the tool's
// look-up goes through the data folder's gated transport and ledger.
#include <gtest/gtest.h>

#include "json.h"
#include "support/fake_hub.h"
#include "support/migrated_store.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"

namespace tolvar::testing {
namespace {

TEST(UpdateTool, ChecksTheFeedAndLeavesALedgerRow) {
    FakeHub& hub = shared_fake_hub();
    hub.set_untrusted_hosts({});
    hub.set_handler([](const HubRequest& r) {
        if (r.target.starts_with("/update/stable.json?version=0.1.0&platform=linux"))
            return json_reply(R"({"version":"0.2.0","platforms":{"linux-x86_64":)"
                              R"({"url":"https://download.tolvar.app:444/p","signature":"s"}}})");
        return json_reply("{}", 404);
    });
    hub.clear_requests();
    TempDir dir;
    { auto conn = open_migrated_store(dir / "tolvar.sqlite3"); }
    const std::string d = dir.path().string();

    auto checked = run_tool("update check " + d);
    ASSERT_EQ(checked.status, 0) << checked.text;
    EXPECT_EQ(checked.json, (json::Value{{"kind", "newer"}, {"version", "0.2.0"}, {"platform", "linux"}}))
        << "a package url with a port offers no package";
    EXPECT_EQ(hub.requests().size(), 1u);
    auto listed = run_tool("network list " + d);
    ASSERT_EQ(listed.status, 0);
    ASSERT_EQ(listed.json.size(), 1u) << listed.text;
    EXPECT_EQ(listed.json[0]["purpose"], "update_check");
    EXPECT_NE(run_tool("update frob " + d).status, 0);
}

}  // namespace
}  // namespace tolvar::testing
