// A tool server played by the TLS fake hub, behind the real gated transport
// and ledger: each request's JSON-RPC message is handed to the test's script.
#pragma once

#include "egress/gated_fixture.h"
#include "privacy/outbound_mask.h"
#include "tools/mcp/client.h"

namespace tolvar::tools::mcp {

using testing::HubReply;
using testing::HubRequest;
using network::ConsentDecision;
using network::NetCategory;
using network::NetPurpose;

inline constexpr std::string_view server_url = "https://tools.example.com/mcp";

inline HubReply json_answer(const json::Value& value, int status = 200) {
    return testing::json_reply(json::dump(value), status);
}
inline HubReply result_of(const json::Value& message, json::Value result) {
    return json_answer({{"id", message.value("id", json::Value(nullptr))}, {"jsonrpc", "2.0"}, {"result", std::move(result)}});
}
inline HubReply stream_answer(std::string body) {
    HubReply r;
    r.headers.emplace_back("Content-Type", "text/event-stream");
    r.body = std::move(body);
    return r;
}
inline HubReply accepted() { return HubReply{202, {}, ""}; }

// An initialize answer with a session id, 202 for notifications.
inline HubReply handshake(const json::Value& message, std::string_view version = "2025-11-25",
                          std::string_view session = "s-1") {
    if (message.value("method", "") == "notifications/initialized") return accepted();
    auto reply = result_of(message, {{"capabilities", json::Value::object()}, {"protocolVersion", version},
                                     {"serverInfo", {{"name", "fake"}, {"version", "1"}}}});
    reply.headers.emplace_back("Mcp-Session-Id", std::string(session));
    return reply;
}

struct McpFixture : egress::GatedFixture {
    using Script = std::function<HubReply(const json::Value& message, const HubRequest& request)>;

    McpClient client{shared_gated};
    McpTarget target{"Weather", std::string(server_url), std::nullopt};

    void SetUp() override {
        GatedFixture::SetUp();
        mode(network::ConsentMode::never_ask);
        outbound_mask::set_known_names({});
    }
    void serve(Script script) {
        hub.set_handler([script = std::move(script)](const HubRequest& r) -> HubReply {
            auto message = json::parse(r.body);
            if (!message) return HubReply{400, {}, "not json"};
            return script(*message, r);
        });
    }
    std::vector<json::Value> messages() {
        std::vector<json::Value> out;
        for (const auto& r : hub.requests())
            if (auto m = json::parse(r.body)) out.push_back(*m);
        return out;
    }
    std::vector<std::string> methods() {
        std::vector<std::string> out;
        for (const auto& m : messages()) out.push_back(m.value("method", ""));
        return out;
    }
};

}  // namespace tolvar::tools::mcp
