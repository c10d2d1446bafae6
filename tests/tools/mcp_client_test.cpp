// The tool-server client against the TLS fake: versions, event streams,
// batches, ids, errors, statuses, the 2 MiB limit, paging, call results and
// masking, through the real gated transport and ledger.
#include "tools/mcp_fixture.h"

namespace tolvar::tools::mcp {
namespace {

using Kind = McpError::Kind;

class McpClientTest : public McpFixture {};

const McpSession session{"2025-11-25", "s-1"};

json::Value tool_entry(int n) {
    return {{"inputSchema", {{"type", "object"}}}, {"name", "t" + std::to_string(n)}};
}

TEST_F(McpClientTest, TheServersVersionIsCarriedByEveryLaterRequest) {
    serve([](const json::Value& m, const HubRequest&) -> HubReply {
        if (m.value("method", "") == "tools/list") return result_of(m, {{"tools", json::Value::array()}});
        return handshake(m, "2025-06-18");
    });
    auto s = client.connect(target);
    ASSERT_TRUE(s) << s.error().reason();
    EXPECT_EQ(s->protocol_version, "2025-06-18");
    EXPECT_EQ(s->session_id, "s-1");
    ASSERT_TRUE(client.list_tools(target, *s, true));
    auto seen = hub.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].header("mcp-protocol-version"), std::nullopt);
    EXPECT_EQ(seen[0].header("accept"), "application/json, text/event-stream");
    EXPECT_EQ(seen[0].body,
              R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"Tolvar","version":"0.1.0"},"protocolVersion":"2025-11-25"}})");
    for (std::size_t i : {1u, 2u}) {
        EXPECT_EQ(seen[i].header("mcp-protocol-version"), "2025-06-18") << i;
        EXPECT_EQ(seen[i].header("mcp-session-id"), "s-1") << i;
    }
    EXPECT_EQ(seen[1].body, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    // One ledger row per request, each for the tool-server purpose.
    auto all = rows();
    ASSERT_EQ(all.size(), 3u);
    for (const auto& row : all) EXPECT_EQ(row.purpose, NetPurpose::mcp_server);
}

// Each row: what the server answers to tools/list (id 2), and what the
// client makes of it.
struct ReplyCase {
    std::string name;
    std::function<HubReply(const json::Value&)> answer;
    std::variant<std::size_t, McpError> expect;  // tools held, or the error
    std::optional<std::string> session_id = "s-1";
};

TEST_F(McpClientTest, ListReplies) {
    const std::string big_prefix = R"({"id":2,"jsonrpc":"2.0","result":{"tools":[]},"pad":")";
    auto padded = [&](std::size_t total) {
        std::string body = big_prefix;
        body += std::string(total - big_prefix.size() - 2, 'x');
        body += "\"}";
        return body;
    };
    const std::vector<ReplyCase> cases = {
        {"event stream: a notification, then the answer split over two data lines",
         [](const json::Value&) {
             return stream_answer(
                 "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n"
                 "id: 7\r\ndata: {\"id\":2,\"jsonrpc\":\"2.0\",\r\ndata: \"result\":{\"tools\":[{\"name\":\"a\","
                 "\"inputSchema\":{}}]}}\r\n\r\n");
         },
         std::size_t{1}},
        {"event stream: no event with the id", [](const json::Value&) { return stream_answer(": ping\n\ndata: {bad\n\n"); },
         McpError(Kind::NotMcp, "The server did not answer the request.")},
        {"batch: the second element answers",
         [](const json::Value&) {
             return json_answer(json::Value::array(
                 {{{"id", 9}, {"jsonrpc", "2.0"}, {"result", json::Value::object()}},
                  {{"id", 2}, {"jsonrpc", "2.0"}, {"result", {{"tools", json::Value::array({tool_entry(1), tool_entry(2)})}}}}}));
         },
         std::size_t{2}},
        {"error and result: the error wins",
         [](const json::Value&) {
             return json_answer({{"error", {{"code", -1}, {"message", "no\nsuch   list"}}}, {"id", 2}, {"result", {{"tools", json::Value::array()}}}});
         },
         McpError(Kind::Failed, "The server reported an error: no such list")},
        {"an error that is a plain string",
         [](const json::Value&) { return json_answer({{"error", "bad"}, {"id", 2}}); },
         McpError(Kind::Failed, "The server reported an error: the server reported an error")},
        {"a string id answers nothing",
         [](const json::Value&) { return json_answer({{"id", "2"}, {"result", {{"tools", json::Value::array()}}}}); },
         McpError(Kind::NotMcp, "The server did not answer the request.")},
        {"not JSON", [](const json::Value&) { return testing::json_reply("<html>"); },
         McpError(Kind::NotMcp, "The address answered, but not as a tool server.")},
        {"tools that are not a list",
         [](const json::Value& m) { return result_of(m, {{"tools", "many"}}); },
         McpError(Kind::NotMcp, "The server's list of tools could not be read.")},
        {"404 with a session id", [](const json::Value&) { return HubReply{404, {}, ""}; }, McpError(Kind::SessionEnded)},
        {"404 without one", [](const json::Value&) { return HubReply{404, {}, ""}; },
         McpError(Kind::NotMcp, "Nothing answers at that address."), std::nullopt},
        {"401", [](const json::Value&) { return HubReply{401, {}, ""}; }, McpError(Kind::SignInRefused)},
        {"403", [](const json::Value&) { return HubReply{403, {}, ""}; }, McpError(Kind::SignInRefused)},
        {"405", [](const json::Value&) { return HubReply{405, {}, ""}; },
         McpError(Kind::NotMcp, "That address does not speak the tool-server protocol.")},
        {"429", [](const json::Value&) { return HubReply{429, {}, ""}; },
         McpError(Kind::Failed, "The server answered with an error (429).")},
        {"503", [](const json::Value&) { return HubReply{503, {}, ""}; },
         McpError(Kind::Failed, "The server answered with an error (503).")},
        {"418", [](const json::Value&) { return HubReply{418, {}, ""}; },
         McpError(Kind::NotMcp, "The server answered in a way that cannot be used (418).")},
        {"302 not followed", [](const json::Value&) { return testing::redirect_reply(302, "https://elsewhere.example.com/"); },
         McpError(Kind::BadAddress)},
        {"exactly 2 MiB", [&](const json::Value&) { return testing::json_reply(padded(most_answer_bytes)); }, std::size_t{0}},
        {"2 MiB and one byte, status 200",
         [&](const json::Value&) { return testing::json_reply(padded(most_answer_bytes + 1)); }, McpError(Kind::TooLarge)},
        {"70 tools on the first page",
         [](const json::Value& m) {
             json::Value tools = json::Value::array();
             for (int i = 0; i < 70; ++i) tools.push_back(tool_entry(i));
             return result_of(m, {{"nextCursor", "more"}, {"tools", tools}});
         },
         std::size_t{64}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hub.clear_requests();
        serve([&](const json::Value& m, const HubRequest&) { return c.answer(m); });
        auto got = client.list_tools(target, McpSession{"2025-11-25", c.session_id}, false);
        if (auto* n = std::get_if<std::size_t>(&c.expect)) {
            ASSERT_TRUE(got) << got.error().reason();
            EXPECT_EQ(got->size(), *n);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), std::get<McpError>(c.expect)) << got.error().reason();
        }
        if (c.name.starts_with("70")) {
            EXPECT_EQ(hub.requests().size(), 1u);
        }
    }
}

TEST_F(McpClientTest, PagingEndsAtAnEmptyCursorOrTheFifthPage) {
    for (bool endless : {false, true}) {
        hub.clear_requests();
        serve([&](const json::Value& m, const HubRequest&) {
            const int id = m["id"].get<int>();
            json::Value result{{"tools", json::Value::array({tool_entry(id)})}};
            result["nextCursor"] = endless || id < 3 ? "c" + std::to_string(id) : "";
            return result_of(m, result);
        });
        auto got = client.list_tools(target, session, false);
        ASSERT_TRUE(got);
        auto sent = messages();
        EXPECT_EQ(sent.size(), endless ? 5u : 2u);
        EXPECT_EQ(got->size(), sent.size());
        EXPECT_EQ(sent[0]["params"], json::Value::object());
        EXPECT_EQ(sent[1]["params"], (json::Value{{"cursor", "c2"}}));
        EXPECT_EQ(sent.back()["id"], endless ? 6 : 3);
    }
}

TEST_F(McpClientTest, CallResults) {
    const std::vector<std::pair<json::Value, CallOutput>> cases = {
        {{{"content", json::Value::array({{{"text", "sunny"}, {"type", "text"}},
                                          {{"data", "AAAA"}, {"mimeType", "image/png"}, {"type", "image"}}})}},
         {"sunny\n[content that is not text was left out]", false}},
        {{{"content", json::Value::array()}, {"structuredContent", {{"b", 1}, {"a", "x"}}}}, {R"({"b":1,"a":"x"})", false}},
        {{{"content", json::Value::array({{{"text", "no such place"}, {"type", "text"}}})}, {"isError", true}},
         {"no such place", true}},
    };
    for (const auto& [result, expected] : cases) {
        serve([&](const json::Value& m, const HubRequest&) { return result_of(m, result); });
        auto got = client.call_tool(target, session, "forecast", {{"city", "Lisbon"}}, false);
        ASSERT_TRUE(got) << got.error().reason();
        EXPECT_EQ(got->text, expected.text);
        EXPECT_EQ(got->is_error, expected.is_error);
    }
    serve([](const json::Value& m, const HubRequest&) { return result_of(m, {{"content", "text"}}); });
    EXPECT_EQ(client.call_tool(target, session, "forecast", json::Value::object(), false).error(),
              McpError(Kind::NotMcp, "The tool's answer could not be read."));
}

TEST_F(McpClientTest, AKnownNameIsMaskedOnTheWayOutAndBackUnlessSentUnmasked) {
    outbound_mask::set_known_names({"Ana Lima"});
    serve([](const json::Value& m, const HubRequest&) {
        // The server echoes what it was sent.
        return result_of(m, {{"content", json::Value::array({{{"text", m["params"]["arguments"]["who"]}, {"type", "text"}}})}});
    });
    auto masked = client.call_tool(target, session, "greet", {{"who", "Ana Lima"}}, false);
    ASSERT_TRUE(masked) << masked.error().reason();
    EXPECT_EQ(masked->text, "Ana Lima");
    const auto sent = messages().back();
    EXPECT_EQ(sent["method"], "tools/call");
    EXPECT_EQ(sent["id"], 100);
    EXPECT_EQ(sent["params"]["name"], "greet");
    EXPECT_EQ(sent["params"]["arguments"]["who"].get<std::string>().find("Ana"), std::string::npos) << sent;
    EXPECT_EQ(hub.requests().back().header("mcp-session-id"), "s-1");

    settings::SEND_UNMASKED.store(true);
    auto plain = client.call_tool(target, session, "greet", {{"who", "Ana Lima"}}, false);
    settings::SEND_UNMASKED.store(false);
    ASSERT_TRUE(plain);
    EXPECT_EQ(messages().back()["params"]["arguments"]["who"], "Ana Lima");
    auto all = rows();
    ASSERT_EQ(all.size(), 2u);
    for (const auto& row : all) EXPECT_EQ(row.category, NetCategory::tool_call);
}

TEST_F(McpClientTest, BlockedAndRefusedConnectionsAreTheirOwnErrors) {
    serve([](const json::Value& m, const HubRequest&) { return handshake(m); });
    ASSERT_TRUE(ledger->set_prefs({.block_all = true}));
    auto blocked = client.connect(target);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), McpError(Kind::Blocked));
    EXPECT_EQ(blocked.error().as_core(), CoreError(errors::NetworkBlocked{}));
    ASSERT_TRUE(ledger->set_prefs({.block_all = false}));
    mode(network::ConsentMode::always_ask);
    window->then(ConsentDecision::deny);
    auto declined = client.connect(target);
    ASSERT_FALSE(declined);
    EXPECT_EQ(declined.error().reason(), "you declined the connection");
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_EQ(McpError(Kind::SessionEnded).health(),
              std::pair(ServerHealth::unreachable, std::string("The server ended the session; it will connect again.")));
}

}  // namespace
}  // namespace tolvar::tools::mcp
