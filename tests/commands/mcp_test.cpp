// The tool-server commands in the running app: with the launch flag off the
// list still answers and the rest refuse; with it on (TOLVAR_TEST_FLAGS) a
// server on the TLS fake is added in both argument forms, checked, switched
// and removed, its token kept in the login keyring.
#include "fixture.h"
#include "support/fake_hub.h"

namespace tolvar::testing {
namespace {

class McpCommands : public RunningApp {
protected:
    static void SetUpTestSuite() {
        shared_fake_hub().set_handler([](const HubRequest& r) -> HubReply {
            auto m = json::parse(r.body);
            if (!m) return json_reply("{}", 400);
            const std::string method = m->value("method", "");
            if (method == "notifications/initialized") return HubReply{202, {}, ""};
            json::Value result;
            if (method == "initialize") {
                result = {{"protocolVersion", "2025-11-25"}, {"capabilities", json::Value::object()}};
            } else if (method == "tools/list") {
                result = {{"tools", json::Value::array({{{"name", "echo"}, {"inputSchema", {{"type", "object"}}}}})}};
            } else {
                return json_reply("{}", 404);
            }
            auto reply = json_reply(json::dump(json::Value{{"id", (*m)["id"]}, {"jsonrpc", "2.0"}, {"result", result}}));
            reply.headers.emplace_back("Mcp-Session-Id", "s-1");
            return reply;
        });
    }
};

TEST_F(McpCommands, TheFlagTheTwoFormsAndRemove) {
    start();
    const json::Value off{{"feature", "mcp_oauth"}, {"kind", "not_in_this_build"}};
    for (const auto& [command, args] : std::vector<std::pair<std::string, json::Value>>{
             {"mcp_server_add", {{"server", {{"name", "W"}, {"url", "https://tools.example.com/mcp"}}}}},
             {"mcp_server_remove", {{"id", "nope"}}},
             {"mcp_server_check", {{"id", "nope"}}},
             {"mcp_server_set_enabled", {{"id", "nope"}, {"enabled", true}}}})
        EXPECT_EQ(refused(command, args), off) << command;
    EXPECT_EQ(ok("mcp_servers_list"), (json::Value{{"servers", json::Value::array()}, {"keychain", true}}));

    start({{"TOLVAR_TEST_FLAGS", "mcp_oauth"}});
    ok("network_prefs_set", {{"perPurpose", {{"purpose", "mcp_server"}, {"mode", "never_ask"}}}});
    auto added = ok("mcp_server_add", {{"server", {{"name", "Weather"}, {"url", "https://tools.example.com/mcp"}}}});
    EXPECT_EQ(added["health"], "ok") << added;
    EXPECT_EQ(added["hasToken"], false);
    EXPECT_EQ(added["host"], "tools.example.com");
    EXPECT_EQ(added["tools"], json::Value::array({"echo"}));
    auto second = ok("mcp_server_add", {{"server", json::Value::array({"Other", "https://tools.example.com/other", "tok-2"})}});
    EXPECT_EQ(second["hasToken"], true);
    auto short_array = refused("mcp_server_add", {{"server", json::Value::array({"Only a name"})}});
    EXPECT_NE(short_array.dump().find("struct NewServer with 3 elements"), std::string::npos) << short_array;
    EXPECT_EQ(refused("mcp_server_add", {{"server", {{"name", "Again"}, {"url", "https://tools.example.com/mcp"}}}}),
              (json::Value{{"key", "url"}, {"kind", "invalid_setting"}, {"reason", "that server is already added"}}));
    EXPECT_EQ(refused("mcp_server_check", {{"id", "nope"}}),
              (json::Value{{"kind", "invalid_chat_operation"}, {"reason", "there is no such tool server"}}));

    const std::string id = added["id"];
    auto switched = ok("mcp_server_set_enabled", {{"id", id}, {"enabled", false}});
    EXPECT_EQ(switched["enabled"], false);
    auto listed = ok("mcp_servers_list");
    ASSERT_EQ(listed["servers"].size(), 2u);
    EXPECT_EQ(listed["servers"][0]["id"], id);
    EXPECT_EQ(listed["keychain"], true);
    EXPECT_TRUE(ok("mcp_server_remove", {{"id", second["id"]}}).is_null());
    EXPECT_TRUE(ok("mcp_server_remove", {{"id", id}}).is_null());
    EXPECT_EQ(ok("mcp_servers_list")["servers"], json::Value::array());
}

}  // namespace
}  // namespace tolvar::testing
