// The chat-server commands of the real app over its command socket, against
// a scripted server on this computer: add, list, test with the consent
// question answered by the page, switch, re-token and remove.
#include "fixture.h"
#include "support/chat_events.h"
#include "support/scripted_server.h"

namespace tolvar::testing {
namespace {

class ServerCommands : public RunningApp {
protected:
    // Sends the check, answers its consent question, answers the result.
    json::Value checked(const std::string& id, std::size_t question) {
        const auto sent = client->send("providers_test", {{"id", id}});
        EXPECT_TRUE(client->wait_for(1, [&](const auto& frames) { return frames.size() >= question; },
                                     std::chrono::seconds(20)))
            << app->output();
        const json::Value asked = client->frames(1).at(question - 1)["message"];
        EXPECT_EQ(asked["host"], "127.0.0.1") << asked;
        EXPECT_TRUE(ok("network_consent_answer", {{"requestId", asked["requestId"]}, {"decision", "allow_once"}}).is_null());
        auto reply = client->wait(sent, std::chrono::seconds(20));
        if (!reply) return nullptr;
        EXPECT_TRUE(reply->ok) << reply->value;
        return reply->value;
    }
};

TEST_F(ServerCommands, AddTestSwitchAndRemoveAServer) {
    ScriptedServer server([](ScriptedConnection& c) {
        if (c.request().method == "GET") c.send(http_response(200, R"({"data":[{"id":"a"},{"id":"b"}]})"));
        else c.send(http_response(401, "no"));
    });
    start();
    EXPECT_EQ(ok("providers_list").dump(), R"({"providers":[]})");
    EXPECT_TRUE(ok("network_consent_events", {{"onEvent", channel(1)}}).is_null());

    const std::string url = fmt::format("http://127.0.0.1:{}/v1", server.port());
    auto added = ok("providers_add", {{"provider", {{"label", "Lab"}, {"token", "K"}, {"baseUrl", url}, {"models", json::Value::array()}}}});
    EXPECT_EQ(added["id"], "lab");
    EXPECT_EQ(added["tokenState"], "saved");
    EXPECT_EQ(refused("providers_add", {{"provider", {{"label", "Far"}, {"baseUrl", "http://203.0.113.5"}, {"models", json::Value::array()}}}}),
              invalid_setting("baseUrl", "Use https://. Plain http:// is allowed only for this computer or a server on your own network."));
    EXPECT_FALSE(call("providers_add", {{"provider", "Lab"}}).ok);

    EXPECT_EQ(added["answered"], false);
    EXPECT_EQ(checked("lab", 1).dump(), R"({"ok":true,"models":["a","b"]})");
    EXPECT_EQ(ok("providers_list")["providers"][0]["answered"], true) << "the check's answer is kept";
    EXPECT_EQ(checked("lab", 2).dump(), R"({"ok":false,"reason":"key_rejected"})");
    auto listed = ok("providers_list")["providers"];
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["models"].dump(), R"(["a","b"])");
    EXPECT_EQ(listed[0]["tokenState"], "rejected");
    EXPECT_EQ(listed[0]["answered"], false);

    EXPECT_EQ(ok("providers_set_enabled", {{"id", "lab"}, {"enabled", false}})["enabled"], false);
    EXPECT_EQ(ok("providers_test", {{"id", "lab"}}).dump(), R"({"ok":false,"reason":"provider_off"})");
    auto cleared = ok("providers_set_token", {{"id", "lab"}, {"token", "  "}});
    EXPECT_EQ(cleared["hasToken"], false);
    EXPECT_EQ(cleared["tokenState"], "none");
    EXPECT_EQ(refused("providers_set_token", {{"id", "gone"}, {"token", "K"}}), invalid_setting("id", "no such server"));
    EXPECT_TRUE(ok("providers_remove", {{"id", "lab"}}).is_null());
    EXPECT_EQ(ok("providers_list").dump(), R"({"providers":[]})");
    EXPECT_EQ(ok("providers_upgrade_notice"), false);
}

TEST_F(ServerCommands, AChatTurnStreamsFromTheServerIntoTheMessage) {
    auto delta = [](std::string_view t) {
        return sse_event(nlohmann::json{{"choices", {{{"delta", {{"content", t}}}}}}}.dump());
    };
    ScriptedServer server([&](ScriptedConnection& c) {
        c.send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
        c.send_in_pieces(delta("Hello ") + delta("from the lab.") +
                             sse_event(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})") + sse_event("[DONE]"),
                         5, std::chrono::milliseconds(1));
    });
    start();
    EXPECT_TRUE(ok("network_consent_events", {{"onEvent", channel(1)}}).is_null());
    ok("providers_add", {{"provider", {{"label", "Lab"}, {"baseUrl", fmt::format("http://127.0.0.1:{}/v1", server.port())},
                                       {"models", {"a"}}}}});
    auto thread = ok("chat_thread_create", {{"modelRef", {{"provider", "cloud:lab"}, {"model", "a"}}}});
    ASSERT_TRUE(thread.is_object()) << thread;
    auto ids = ok("chat_send", {{"threadId", thread["id"]}, {"text", "hi there"}, {"attachmentIds", json::Value::array()},
                                {"onEvent", channel(2)}});
    ASSERT_TRUE(client->wait_for(1, [](const auto& frames) { return !frames.empty(); }, std::chrono::seconds(20)))
        << app->output();
    const json::Value asked = client->frames(1)[0]["message"];
    EXPECT_EQ(asked["purpose"], "cloud_provider") << asked;
    ok("network_consent_answer", {{"requestId", asked["requestId"]}, {"decision", "allow_once"}});
    ASSERT_TRUE(client->wait_for_end(2, std::chrono::seconds(30))) << app->output();
    std::vector<json::Value> events;
    for (const auto& frame : client->frames(2))
        if (!frame.contains("end")) events.push_back(frame["message"]);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(joined_tokens(events), "Hello from the lab.");
    EXPECT_EQ(events.back()["type"], "done") << events.back();
    EXPECT_EQ(events.back()["message"]["content"], "Hello from the lab.") << events.back();
    ASSERT_EQ(server.requests().size(), 1u);
    auto sent = nlohmann::json::parse(server.requests()[0].body);
    EXPECT_EQ(sent["model"], "a");
    EXPECT_EQ(sent["messages"].back()["content"], "hi there");
    (void)ids;

    // The window's meter measures a chat against the window its turn is sent
    // in: the server's, whether the chat names the server or its assistant
    // does; its budget is that less the 2,048 tokens its turn keeps for the
    // answer.
    const json::Value lab_model = {{"provider", "cloud:lab"}, {"model", "a"}};
    auto lab = ok("assistants_save", {{"assistant", {{"name", "Lab helper"}, {"emoji", "✨"}, {"systemPrompt", "Be brief."},
                                                     {"memory", true}, {"params", json::Value::object()},
                                                     {"modelRef", lab_model}}}});
    ASSERT_TRUE(lab.is_object()) << lab;
    const std::string by_assistant = ok("chat_thread_create")["id"];
    ASSERT_TRUE(ok("chat_thread_update", {{"id", by_assistant}, {"assistantId", lab["id"]}}).is_object());
    const std::string on_device = ok("chat_thread_create")["id"];
    for (const auto& [id, window] : std::vector<std::pair<std::string, std::uint32_t>>{
             {thread["id"].get<std::string>(), 32768}, {by_assistant, 32768}}) {
        auto usage = ok("chat_context_usage", {{"threadId", id}, {"draft", "hi again"}});
        EXPECT_EQ(usage["limit"], window) << id << ": " << usage;
        EXPECT_EQ(usage["budget"], window - 2048) << id << ": " << usage;
        EXPECT_GT(usage["used"].get<std::uint64_t>(), 0u) << usage;
    }
    EXPECT_NE(ok("chat_context_usage", {{"threadId", on_device}, {"draft", "hi again"}})["limit"], 32768)
        << "a chat on this device keeps the engine's window";

    // The server answered: after a restart its card still knows it.
    start();
    EXPECT_EQ(ok("providers_list")["providers"][0]["answered"], true);
}

}  // namespace
}  // namespace tolvar::testing

namespace tolvar::testing {
namespace {

TEST_F(RunningApp, AskQuestionAnswersOnlyFromMemories) {
    start();
    EXPECT_EQ(ok("ask_question", {{"question", "Please could you email Sam"}}).dump(), R"({"kind":"cannot_act"})");
    EXPECT_EQ(ok("ask_question", {{"question", "what did I promise Ana?"}}).dump(), R"({"kind":"commitment_question"})");
    // No memory holds it and it is about the person: the ask abstains.
    EXPECT_EQ(ok("ask_question", {{"question", "what is my sister's name"}}).dump(), R"({"kind":"nothing_relevant"})");
    EXPECT_TRUE(ok("ask_cancel").is_null());
    EXPECT_FALSE(call("ask_question", json::Value::object()).ok);
    // Extraction reaches the memory model, which this install does not have.
    EXPECT_EQ(refused("inference_extract", {{"redactedDocumentText", "I moved to Porto in May."}}),
              (json::Value{{"kind", "inference_unavailable"}, {"reason", "no model is configured"}}));
}

}  // namespace
}  // namespace tolvar::testing
