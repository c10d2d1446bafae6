/*
 * Pins the JSON text that chat events turn into, down to key order, escapes and number format.
 * Most cases build an event, serialise it and compare the whole string, while larger ones check
 * the start and compare the rest with the message's own JSON. A change to a key, its place or the
 * handling of an absent value therefore shows up here.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>

#include "chat/service/events.h"

namespace tolvar::chat::service {
namespace {

// json is the complete expected text and name only labels a failure.
struct Case {
    const char* name;
    ChatEvent event;
    std::string json;
};

TEST(ChatEvents, SerialiseByteExact) {
    ToolApprovalRequest request{"a1", "t1", "files.read", "Read a file", "read",
                                ToolSource{ToolSource::Kind::mcp, "srv"}, "reads x", "{\"p\":1}", true};
    MessageView message;
    message.id = "m1";
    message.thread_id = "t1";
    // Absent values have two forms: "detail" is left out, while the usage numbers and "label" are
    // written as null. NaN and infinity also become null, since JSON has no such numbers. A float
    // of 12.3f must print as 12.3; widened to double it would read 12.300000190734863. Control
    // characters are escaped with lower-case hex, but \x7f and the slash stay as they are. The
    // source of a tool names its id by kind, server_id for mcp and api_id for open_api.
    const std::vector<Case> cases = {
        {"started", events::Started{"m", "u"}, R"({"type":"started","messageId":"m","userMessageId":"u"})"},
        {"not saved, no detail", events::RememberNotSaved{"u", "secret", std::nullopt},
         R"({"type":"rememberNotSaved","userMessageId":"u","reason":"secret"})"},
        {"not saved, detail", events::RememberNotSaved{"u", "too_long", "x"},
         R"({"type":"rememberNotSaved","userMessageId":"u","reason":"too_long","detail":"x"})"},
        {"usage, not finite", events::Usage{3, 4, std::nanf(""), std::nullopt, std::nullopt},
         R"({"type":"usage","prompt":3,"completion":4,"tps":null,"ttftMs":null,"loadMs":null})"},
        {"usage, infinite", events::Usage{3, 4, INFINITY, 5, 6},
         R"({"type":"usage","prompt":3,"completion":4,"tps":null,"ttftMs":5,"loadMs":6})"},
        {"usage, f32", events::Usage{1, 2, 12.3f, 7, std::nullopt},
         R"({"type":"usage","prompt":1,"completion":2,"tps":12.3,"ttftMs":7,"loadMs":null})"},
        {"escapes", events::Token{"a\nb\tc\x01\"\\\x7f/"}, "{\"type\":\"token\",\"text\":\"a\\nb\\tc\\u0001\\\"\\\\\x7f/\"}"},
        {"control hex is lower case", events::Reasoning{"\x1f\b\f\r"},
         R"({"type":"reasoning","text":"\u001f\b\f\r"})"},
        {"tool approval", events::ToolApproval{request},
         R"({"type":"toolApproval","request":{"actionId":"a1","threadId":"t1","tool":"files.read","title":"Read a file","effect":"read","source":{"kind":"mcp","server_id":"srv"},"summary":"reads x","arguments":"{\"p\":1}","allowInConversation":true}})"},
        {"open api source", events::ToolApproval{ToolApprovalRequest{"a", "t", "x", "X", "write", ToolSource{ToolSource::Kind::open_api, "api"}, "s", "{}", false}},
         R"({"type":"toolApproval","request":{"actionId":"a","threadId":"t","tool":"x","title":"X","effect":"write","source":{"kind":"open_api","api_id":"api"},"summary":"s","arguments":"{}","allowInConversation":false}})"},
        {"model changed", events::ModelChanged{ModelRefView::make("local", "a"), ModelRefView{"cloud:s", "b", "Mine"}, 4096},
         R"({"type":"modelChanged","from":{"provider":"local","model":"a","label":null},"to":{"provider":"cloud:s","model":"b","label":"Mine"},"windowTokens":4096})"},
        {"tool call", events::ToolCall{providers::ToolCall{"c1", "search", "{\"q\":\"x\"}"}},
         R"({"type":"toolCall","call":{"id":"c1","name":"search","arguments":"{\"q\":\"x\"}"}})"},
        {"error", events::Error{"internal", "the reply stopped unexpectedly"},
         R"({"type":"error","kind":"internal","message":"the reply stopped unexpectedly"})"},
        {"agent", events::AgentStep{2, 8}, R"({"type":"agentStep","step":2,"limit":8})"},
        {"plan", events::AgentPlan{{"one", "two"}}, R"({"type":"agentPlan","steps":["one","two"]})"},
        {"fit", events::AttachmentFit{"u", "f.txt", "cut", 40},
         R"({"type":"attachmentFit","userMessageId":"u","name":"f.txt","kind":"cut","keptPercent":40})"},
    };
    // EXPECT and not ASSERT, so one wrong case does not hide those after it.
    for (const auto& c : cases) EXPECT_EQ(to_json_text(c.event), c.json) << c.name;
}

TEST(ChatEvents, DoneWithoutFinishHasNullFinishThenTheMessage) {
    MessageView message;
    message.id = "m1";
    message.thread_id = "t1";
    auto text = to_json_text(events::Done{std::nullopt, message});
    // Checks only the start, which is enough to fix the key order and the null finish.
    EXPECT_TRUE(text.starts_with(R"({"type":"done","finish":null,"message":{)")) << text;
    // Compares with the message's own JSON, so this test need not change when a message gains a
    // field.
    EXPECT_EQ(to_json(events::Done{std::nullopt, message})["message"], to_json(message));
}

TEST(ChatEvents, InvalidUtf8IsWrittenAsReplacementNotDropped) {
    // Neither byte can occur in UTF-8. Each becomes its own U+FFFD, three bytes EF BF BD, so two
    // bad bytes give two marks and the text around them survives.
    auto text = to_json_text(events::Token{std::string("ok\xff\xfe!")});
    EXPECT_EQ(text, "{\"type\":\"token\",\"text\":\"ok\xEF\xBF\xBD\xEF\xBF\xBD!\"}");
}

TEST(ChatEvents, EveryVariantHasItsTypeFirst) {
    // Mostly default values, because the loop looks only at the type in front and not at the
    // fields.
    std::vector<ChatEvent> all = {
        events::Started{}, events::Phase{"memory"}, events::Token{}, events::Reasoning{}, events::ToolCall{},
        events::ToolApproval{}, events::ToolEnded{"a", "denied"}, events::AgentPlan{}, events::AgentStep{},
        events::AgentEnded{"finished"}, events::AgentHandoff{"Ada"}, events::ModelChanged{}, events::AttachmentFit{},
        events::Memories{}, events::DocumentSources{}, events::Usage{}, events::Done{}, events::Error{},
        events::Proposals{}, events::CommitmentSuggestions{}, events::RememberNotSaved{}};
    // The list is kept by hand, so an added variant needs an entry here and a higher count.
    ASSERT_EQ(all.size(), 21u);
    for (const auto& e : all) {
        auto text = to_json_text(e);
        // Doubled braces are how fmt writes a single one, so for a phase event the expected start
        // is {"type":"phase".
        EXPECT_TRUE(text.starts_with(fmt::format("{{\"type\":\"{}\"", type_of(e)))) << text;
    }
    // An empty list is written as [] and not left out.
    EXPECT_EQ(to_json_text(events::Memories{2, 5, true, {}}),
              R"({"type":"memories","used":2,"available":5,"profile":true,"refs":[]})");
    // A proposal is already a JSON value and goes in as an object, not as a quoted string.
    EXPECT_EQ(to_json_text(events::Proposals{"u", {json::Value{{"id", "p"}}}}),
              R"({"type":"proposals","userMessageId":"u","proposals":[{"id":"p"}]})");
}

}  // namespace
}  // namespace tolvar::chat::service
