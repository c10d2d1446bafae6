// The chat turn commands through the real app: their argument errors and
// write gate before anything is stored or counted, then send, stop, edit,
// regenerate, version switching and the message list on the tiny model.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixture.h"
#include "support/tiny_model.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;
using ChatCommands = RunningApp;

TEST_F(ChatCommands, BadArgumentsAndTheWriteGateRefuseBeforeAnythingIsStoredOrCounted) {
    start();
    auto thread = ok("chat_thread_create");
    ASSERT_TRUE(thread.is_object()) << thread;
    const std::string id = thread["id"];
    // A valid send but for the one argument each case spoils.
    auto send_with = [&](const char* key, json::Value value) {
        json::Value args{{"threadId", id}, {"text", "hello"}, {"attachmentIds", json::Value::array()},
                         {"onEvent", channel(1)}};
        args[key] = std::move(value);
        return args;
    };
    auto send_without = [&](const char* key) {
        auto args = send_with("text", "hello");
        args.erase(key);
        return args;
    };
    struct Case {
        std::string what;
        std::string command;
        std::string args_text;
        std::string error;
    };
    const std::vector<Case> cases{
        {"no attachment list", "chat_send", send_without("attachmentIds").dump(),
         invalid("attachmentIds", "chat_send", "command chat_send missing required key attachmentIds")},
        {"text of the wrong type", "chat_send", send_with("text", 5).dump(),
         invalid("text", "chat_send", "invalid type: integer `5`, expected a string")},
        {"bad channel", "chat_send", send_with("onEvent", "events").dump(),
         invalid("onEvent", "chat_send",
                 "invalid channel value `events`, expected a string in the `__CHANNEL__:ID` format")},
        {"page source of two", "chat_send", send_with("pageSources", *json::parse(R"([["u","t"]])")).dump(),
         invalid("pageSources", "chat_send", "invalid length 2, expected struct PageSource with 3 elements")},
        {"page source of four", "chat_send", send_with("pageSources", *json::parse(R"([["u","t","x","y"]])")).dump(),
         invalid("pageSources", "chat_send", "invalid length 4, expected fewer elements in array")},
        {"page source without text", "chat_send", send_with("pageSources", *json::parse(R"([{"url":"u","title":"t"}])")).dump(),
         invalid("pageSources", "chat_send", "missing field `text`")},
        {"seed of minus one", "chat_send", send_with("params", {{"seed", -1}}).dump(),
         invalid("params", "chat_send", "invalid value: integer `-1`, expected u64")},
        {"fractional topK", "chat_send", send_with("params", {{"topK", 1.5}}).dump(),
         invalid("params", "chat_send", "invalid type: floating point `1.5`, expected u32")},
        {"topK given twice", "chat_send",
         fmt::format(R"({{"threadId":"{}","text":"hi","attachmentIds":[],"params":{{"topK":1,"topK":2}},"onEvent":"{}"}})",
                     id, channel(1)),
         invalid("params", "chat_send", "duplicate field `topK`")},
        {"edit without text", "chat_edit", json::Value{{"messageId", "m"}, {"onEvent", channel(1)}}.dump(),
         invalid("text", "chat_edit", "command chat_edit missing required key text")},
        {"regenerate with a text onDevice", "chat_regenerate",
         json::Value{{"messageId", "m"}, {"onDevice", "yes"}, {"onEvent", channel(1)}}.dump(),
         invalid("onDevice", "chat_regenerate", "invalid type: string \"yes\", expected a boolean")},
        {"regenerate without a channel", "chat_regenerate", json::Value{{"messageId", "m"}}.dump(),
         invalid("onEvent", "chat_regenerate", "command chat_regenerate missing required key onEvent")},
        {"switch by a fraction", "chat_switch_branch", json::Value{{"messageId", "m"}, {"direction", 0.5}}.dump(),
         invalid("direction", "chat_switch_branch", "invalid type: floating point `0.5`, expected i32")},
        {"switch past i32", "chat_switch_branch",
         json::Value{{"messageId", "m"}, {"direction", 2147483648LL}}.dump(),
         invalid("direction", "chat_switch_branch", "invalid value: integer `2147483648`, expected i32")},
        {"stop by number", "chat_stop", json::Value{{"messageId", 1}}.dump(),
         invalid("messageId", "chat_stop", "invalid type: integer `1`, expected a string")},
        {"messages of nothing", "chat_messages", "{}",
         invalid("threadId", "chat_messages", "command chat_messages missing required key threadId")},
    };
    for (const auto& c : cases) {
        auto reply = client->wait(client->send_text(c.command, c.args_text), std::chrono::seconds(30));
        ASSERT_TRUE(reply) << c.what;
        EXPECT_FALSE(reply->ok) << c.what;
        EXPECT_EQ(reply->value, c.error) << c.what;
    }
    auto bytes = client->wait(client->send_bytes("chat_send", {1, 2, 3}), std::chrono::seconds(30));
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->value, invalid("threadId", "chat_send",
                                    "command chat_send expected a value for key threadId but the IPC call used a "
                                    "bytes payload"));

    // With the gate shut, a blank text is not even looked at.
    ASSERT_EQ(ok("settings_storage_protection_set", {{"enabled", true}}), true);
    const json::Value blocked{{"kind", "write_blocked"}, {"reason", "storage custody is not verified"}};
    EXPECT_EQ(refused("chat_send", send_with("text", "   ")), blocked);
    EXPECT_EQ(refused("chat_edit", {{"messageId", "none"}, {"text", " "}, {"onEvent", channel(2)}}), blocked);
    EXPECT_EQ(refused("chat_regenerate", {{"messageId", "none"}, {"onEvent", channel(3)}}), blocked);
    ASSERT_EQ(ok("settings_storage_protection_set", {{"enabled", false}}), false);
    EXPECT_EQ(refused("chat_send", send_with("text", "   ")), (json::Value{{"kind", "empty_content"}}));

    EXPECT_EQ(ok("chat_messages", {{"threadId", id}}), json::Value::array());
    EXPECT_EQ(ok("chat_stop", {{"messageId", "not-running"}}), nullptr);
    EXPECT_EQ(recorded(app->output(), "answerStart"), 0u) << app->output();
    EXPECT_EQ(recorded(app->output(), "answerEnd"), 0u);
    for (std::uint32_t ch : {1u, 2u, 3u})
        for (const auto& frame : client->frames(ch)) EXPECT_FALSE(frame.contains("message")) << frame;
}

}  // namespace
}  // namespace tolvar::testing
