// Stored tool lists made registry tools (names, schemas, titles), and one
// approved call through the server handle: answers, error marks and the one
// new handshake after the server ends a session.
#include "secrets/store.h"
#include "tools/mcp/tool.h"
#include "tools/mcp_fixture.h"

namespace tolvar::tools::mcp {
namespace {

SharedServerHandle handle_for(std::string id, std::string name, McpClient client = McpClient(nullptr)) {
    return std::make_shared<const ServerHandle>(std::move(id), std::move(name), std::string(server_url), false, nullptr,
                                                std::move(client));
}

RemoteTool remote(std::string name, json::Value schema = json::Value::object()) {
    return RemoteTool{std::move(name), std::nullopt, std::nullopt, std::move(schema)};
}

std::vector<std::string> names_of(const std::vector<ToolPtr>& tools) {
    std::vector<std::string> out;
    for (const auto& t : tools) out.push_back(t->spec().name);
    return out;
}

TEST(McpTools, Names) {
    auto handle = handle_for("0F3A9C2E-1111-4222-8333-444455556666", "Weather");
    EXPECT_EQ(names_of(build_tools(handle, {remote("Get-Weather"), remote("get weather"), remote("_get__weather_"),
                                            remote("!!!"), remote("日本"), remote("Café")})),
              (std::vector<std::string>{"mcp_0f3a9c2e_get_weather", "mcp_0f3a9c2e_get_weather_2",
                                        "mcp_0f3a9c2e_get_weather_3", "mcp_0f3a9c2e_caf"}));
    auto longest = build_tools(handle, {remote(std::string(100, 'a')), remote(std::string(90, 'a'))});
    ASSERT_EQ(longest.size(), 2u);
    EXPECT_EQ(longest[0]->spec().name.size(), 61u);
    EXPECT_EQ(longest[1]->spec().name, longest[0]->spec().name + "_2");
    EXPECT_EQ(longest[1]->spec().name.size(), 63u);
    const auto& spec = longest[0]->spec();
    EXPECT_EQ(spec.source, ToolSource::mcp("0F3A9C2E-1111-4222-8333-444455556666"));
    EXPECT_EQ(spec.effect, Effect::write);
    EXPECT_EQ(spec.platforms, (std::vector<Platform>{Platform::mac, Platform::windows, Platform::linux_}));
}

TEST(McpTools, Schemas) {
    const json::Value empty{{"type", "object"}, {"properties", json::Value::object()}};
    const std::vector<std::pair<json::Value, json::Value>> cases = {
        {true, empty},
        {json::Value::array({1}), empty},
        {"text", empty},
        {{{"type", "thing"}, {"properties", {{"d", {{"type", "date"}, {"format", "x"}}},
                                             {"n", {{"type", json::Value::array({"string", "null"})}}},
                                             {"s", "string"},
                                             {"q", {{"type", json::Value::array({"string", 3})}}}}},
          {"$schema", "x"}},
         {{"type", "object"}, {"$schema", "x"},
          {"properties", {{"d", {{"format", "x"}}}, {"n", {{"type", json::Value::array({"string", "null"})}}}, {"s", json::Value::object()},
                          {"q", json::Value::object()}}}}},
        {{{"properties", {{"a", json::Value::object()}}}, {"required", json::Value::array({"a", 3, "missing"})}},
         {{"type", "object"}, {"required", json::Value::array({"a"})}, {"properties", {{"a", json::Value::object()}}}}},
        {{{"properties", {{"a", json::Value::object()}}}, {"required", json::Value::array({"missing"})}},
         {{"type", "object"}, {"properties", {{"a", json::Value::object()}}}}},
    };
    for (const auto& [in, out] : cases) EXPECT_TRUE(json_equal(clean_schema(in), out)) << in << " gave " << clean_schema(in);

    // The limit is on the compact text of the cleaned schema.
    auto sized = [](std::size_t bytes) {
        json::Value s{{"type", "object"}, {"properties", json::Value::object()}, {"description", ""}};
        const std::size_t base = json::dump(clean_schema(s)).size();
        s["description"] = std::string(bytes - base, 'x');
        EXPECT_EQ(json::dump(clean_schema(s)).size(), bytes);
        return s;
    };
    auto handle = handle_for("abc", "Weather");
    EXPECT_EQ(build_tools(handle, {remote("a", sized(20'000))}).size(), 1u);
    EXPECT_EQ(build_tools(handle, {remote("a", sized(20'001))}).size(), 0u);
}

TEST(McpTools, TitlesAndDescriptions) {
    auto handle = handle_for("abc", "Weather");
    RemoteTool titled{"get_weather", "  ", std::nullopt, json::Value::object()};
    RemoteTool described{"b", "Forecast\nnow", "Tells\tthe weather.", json::Value::object()};
    auto tools = build_tools(handle, {titled, described});
    ASSERT_EQ(tools.size(), 2u);
    EXPECT_EQ(tools[0]->spec().title, "Weather: get_weather");
    EXPECT_EQ(tools[0]->spec().description, "A tool of the server Weather.");
    EXPECT_EQ(tools[1]->spec().title, "Weather: Forecast now");
    EXPECT_EQ(tools[1]->spec().description, "Tells the weather.");
    EXPECT_EQ(tools[1]->describe({{"day", 1}}), R"(Ask Weather to run b with {"day":1})");
}

TEST(McpTools, StoredListsReadStrictly) {
    auto ok = read_tools(R"([{"name":"a","inputSchema":{},"extra":1,"title":null}])");
    ASSERT_TRUE(ok);
    EXPECT_EQ(json::dump(to_json(*ok)), R"([{"name":"a","title":null,"description":null,"inputSchema":{}}])");
    for (std::string_view bad : {R"([{"inputSchema":{}}])", R"([{"name":"a"}])", R"([{"name":"a","name":"b","inputSchema":{}}])",
                                 R"({"name":"a"})", "not json"})
        EXPECT_FALSE(read_tools(bad)) << bad;
}

class McpCalls : public McpFixture {};

TEST_F(McpCalls, AnswersErrorMarksAndTheSummary) {
    std::string text = "héllo";
    bool is_error = false;
    serve([&](const json::Value& m, const HubRequest&) -> HubReply {
        if (m.value("method", "") != "tools/call") return handshake(m);
        json::Value content = json::Value::array();
        if (!text.empty()) content.push_back({{"text", text}, {"type", "text"}});
        return result_of(m, {{"content", content}, {"isError", is_error}});
    });
    auto handle = std::make_shared<const ServerHandle>("abc", "Weather", std::string(server_url), false, nullptr, client);
    auto tool = build_tools(handle, {remote("forecast")}).at(0);
    auto ran = tool->run({}, {{"city", "Lisbon"}});
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->text, "héllo");
    EXPECT_EQ(ran->summary, "Weather answered (5 characters)");
    is_error = true;
    text = "no such place";
    EXPECT_EQ(tool->run({}, json::Value::object()).error(), "the server reported an error: no such place");
    text = "";
    EXPECT_EQ(tool->run({}, json::Value::object()).error(), "the server reported that the tool failed");
    // One handshake served all three calls.
    auto m = methods();
    EXPECT_EQ(std::count(m.begin(), m.end(), "initialize"), 1);
    EXPECT_EQ(std::count(m.begin(), m.end(), "tools/call"), 3);
}

TEST_F(McpCalls, AnEndedSessionIsMadeAgainOnceAndASecondEndFailsTheCall) {
    int sessions = 0;
    int ends_left = 1;
    serve([&](const json::Value& m, const HubRequest& r) -> HubReply {
        if (m.value("method", "") == "initialize") return handshake(m, "2025-11-25", "s-" + std::to_string(++sessions));
        if (m.value("method", "") != "tools/call") return accepted();
        if (ends_left > 0) {
            --ends_left;
            return HubReply{404, {}, ""};
        }
        return result_of(m, {{"content", json::Value::array({{{"text", *r.header("mcp-session-id")}, {"type", "text"}}})}});
    });
    auto handle = std::make_shared<const ServerHandle>("abc", "Weather", std::string(server_url), false, nullptr, client);
    auto tool = build_tools(handle, {remote("forecast")}).at(0);
    // The first call makes s-1; it ends, so s-2 is made and used.
    EXPECT_EQ(tool->run({}, json::Value::object()).value().text, "s-2");
    EXPECT_EQ(sessions, 2);
    ends_left = 2;
    EXPECT_EQ(tool->run({}, json::Value::object()).error(), "the server ended the session");
    EXPECT_EQ(sessions, 3);
}

TEST_F(McpCalls, AServerWithATokenSendsItAndOneWhoseTokenIsGoneSendsNothing) {
    auto secrets = std::make_shared<secrets::KeychainSecretStore>("tolvar-test-mcp-tool");
    ASSERT_TRUE(secrets->available());
    ASSERT_TRUE(secrets->set(token_item("abc"), "t0ken"));
    serve([](const json::Value& m, const HubRequest&) -> HubReply {
        if (m.value("method", "") != "tools/call") return handshake(m);
        return result_of(m, {{"content", json::Value::array()}});
    });
    auto tool = build_tools(std::make_shared<const ServerHandle>("abc", "W", std::string(server_url), true, secrets, client),
                            {remote("f")}).at(0);
    ASSERT_TRUE(tool->run({}, json::Value::object()));
    for (const auto& r : hub.requests()) EXPECT_EQ(r.header("authorization"), "Bearer t0ken");
    hub.clear_requests();
    auto orphan = build_tools(std::make_shared<const ServerHandle>("gone", "W", std::string(server_url), true, secrets, client),
                              {remote("f")}).at(0);
    EXPECT_EQ(orphan->run({}, json::Value::object()).error(), "The sign-in token could not be read from the login keyring.");
    EXPECT_TRUE(hub.requests().empty());
    ASSERT_TRUE(secrets->remove(token_item("abc")));
}

}  // namespace
}  // namespace tolvar::tools::mcp
