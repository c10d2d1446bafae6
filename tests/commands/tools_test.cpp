// The tool commands in the running app: the registered tools, answers to
// calls that do not wait, and the action log of a fresh store.
#include "fixture.h"

namespace tolvar::testing {
namespace {

using ToolCommands = RunningApp;

TEST_F(ToolCommands, ListDecideAndTheLogAnswerFromTheRunningApp) {
    start();
    auto listed = ok("tools_list");
    ASSERT_TRUE(listed.is_array()) << listed;
    std::vector<std::string> names;
    for (const auto& t : listed) names.push_back(t["name"].get<std::string>());
    EXPECT_EQ(names, (std::vector<std::string>{"current_time", "fetch_page", "folder_list", "folder_read", "task_note_add",
                                               "web_search"}));
    EXPECT_EQ(listed[2]["effect"], "read");

    auto gone = refused("tools_decide", {{"actionId", "gone"}, {"decision", "deny"}});
    EXPECT_EQ(gone["kind"], "tool_refused");
    EXPECT_EQ(gone["code"], "not_waiting");
    EXPECT_EQ(gone["detail"], "that action is not waiting for an answer");
    EXPECT_EQ(refused("tools_decide", {{"actionId", "gone"}, {"decision", {{"deny", nullptr}}}})["code"], "not_waiting");
    for (json::Value bad : {json::Value{{"deny", true}}, json::Value{{"deny", nullptr}, {"allow_once", nullptr}},
                            json::Value("maybe")}) {
        auto reply = call("tools_decide", {{"actionId", "gone"}, {"decision", bad}});
        EXPECT_FALSE(reply.ok) << bad;
        EXPECT_NE(json::dump(reply.value).find("invalid args `decision`"), std::string::npos) << reply.value;
    }
    EXPECT_NE(json::dump(call("tools_decide", {{"actionId", "gone"}, {"decision", {{"deny", nullptr}, {"allow_once", nullptr}}}}).value)
                  .find("map with a single key"),
              std::string::npos);

    EXPECT_TRUE(ok("tools_set_utc_offset", {{"minutes", 330}}).is_null());
    EXPECT_EQ(ok("tools_action_log_list", {{"limit", 5}}), json::Value::array());
    EXPECT_EQ(ok("tools_action_log_clear"), 0);
}

}  // namespace
}  // namespace tolvar::testing
