/*
 * Follows a streamed chat answer from raw bytes to finished values. SseParser gathers bytes into
 * event payloads, ChatStreamDecoder turns payloads into sink events and accumulated text,
 * reasoning, tool calls, usage and a finish reason, and RepeatGuard watches text for endless
 * repetition. All three keep state between calls, so the order of the pieces counts and most
 * checks start with new objects. What the decoder refuses is compared with the strict JSON reader,
 * word for word, so a change to the wording of either must be matched in the other.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine/sse.h"
#include "engine/stream_text.h"
#include "json.h"

using namespace tolvar::engine::sse;
using namespace tolvar::providers;
using tolvar::engine::stream_text::RepeatGuard;

namespace {

// Feeds one parser piece by piece, so an event begun in one piece can end in a later one, and
// gathers the payloads of all feeds in order.
std::vector<std::string> feed_all(SseParser& parser, const std::vector<std::string>& pieces) {
    std::vector<std::string> payloads;
    for (const auto& piece : pieces) {
        for (auto& payload : parser.feed(piece)) payloads.push_back(std::move(payload));
    }
    return payloads;
}

}  // namespace

TEST(SseParser, PayloadsWhereverTheBytesAreCut) {
    struct Case {
        std::string bytes;
        std::vector<std::string> payloads;
    };
    // One space after the colon belongs to the syntax and further ones are content, so two spaces
    // leave one. Several data lines of an event are joined with a line feed. "data:" delivers an
    // empty payload, while "data" without a colon and "DATA:" deliver none. Each of the stray
    // bytes ff and fe becomes its own replacement character, three bytes long.
    const std::vector<Case> cases = {
        {"data: one\n\ndata:two\r\n\r\n", {"one", "two"}},
        {"data: a\ndata: b\n\n", {"a\nb"}},
        {"data:  two spaces\n\n", {" two spaces"}},
        {"event: x\nid: 1\n: comment\nretry: 5\ndata: kept\n\n", {"kept"}},
        {"data:\n\n", {""}},
        {"data\n\nDATA: no\n\n\n\n", {}},
        {"data: pending never ends", {}},
        {"data: \xff\xfe\n\n", {"\xEF\xBF\xBD\xEF\xBF\xBD"}},
        {"data: caf\xC3\xA9 \xE2\x82\xAC\n\n", {"caf\xC3\xA9 \xE2\x82\xAC"}},
    };
    for (const auto& c : cases) {
        SseParser whole;
        EXPECT_EQ(feed_all(whole, {c.bytes}), c.payloads) << c.bytes;
        // Some cuts fall between a carriage return and its line feed, others inside the two bytes
        // of é or the three of the euro sign. A half character must not be replaced before its
        // remaining bytes have arrived.
        for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
            SseParser split;
            ASSERT_EQ(feed_all(split, {c.bytes.substr(0, cut), c.bytes.substr(cut)}), c.payloads)
                << c.bytes << " cut at " << cut;
        }
    }
}

TEST(SseParser, EventSplitInsideTheDataWordIsDeliveredOnceAfterItsBlankLine) {
    SseParser parser;
    EXPECT_TRUE(parser.feed("da").empty());
    // The data line is whole now, but the event ends only at the blank line, so nothing may be
    // delivered yet.
    EXPECT_TRUE(parser.feed("ta: x\n").empty());
    EXPECT_EQ(parser.feed("\n"), (std::vector<std::string>{"x"}));
    // A further blank line finds no collected data. Were the payload not cleared on delivery, "x"
    // would come out twice.
    EXPECT_TRUE(parser.feed("\n").empty());
}

// The payloads handed in place are the ones feed copies out; a false answer
// stops at that payload and drops the rest of the bytes.
TEST(SseParser, EachHandsThePayloadsAndStopsWhenAsked) {
    const std::string bytes = "data: one\n\ndata: a\ndata: b\n\ndata: three\n\n";
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
        SseParser parser;
        std::vector<std::string> handed;
        for (auto piece : {bytes.substr(0, cut), bytes.substr(cut)})
            EXPECT_TRUE(parser.each(piece, [&](std::string_view p) {
                // The view is copied into a string at once, because the payload is only lent for
                // the length of the call.
                handed.emplace_back(p);
                return true;
            }));
        EXPECT_EQ(handed, (std::vector<std::string>{"one", "a\nb", "three"})) << "cut at " << cut;
    }
    SseParser parser;
    std::vector<std::string> handed;
    // The size is 1 after the first payload, so the answer is true; after the second it is 2 and
    // the answer is false. each passes that false on to its caller, and "three" is not handed
    // over.
    EXPECT_FALSE(parser.each(bytes, [&](std::string_view p) {
        handed.emplace_back(p);
        return handed.size() < 2;
    }));
    EXPECT_EQ(handed, (std::vector<std::string>{"one", "a\nb"}));
}

TEST(ChatStreamDecoder, DoneMarkerWithAnySpacing) {
    // The parser takes off just one space, so the decoder sees " [DONE]" in the third case and
    // "[DONE] " in the last, and has to ignore white space around the marker.
    for (std::string line : {"data:[DONE]\n\n", "data: [DONE]\n\n", "data:  [DONE]\n\n", "data: [DONE] \r\n\r\n"}) {
        SseParser parser;
        ChatStreamDecoder decoder;
        CollectingSink sink;
        auto payloads = parser.feed(line);
        ASSERT_EQ(payloads.size(), 1u);
        auto handled = decoder.handle(payloads[0], sink);
        // handle answers in two layers: the outer one says whether the payload could be read, the
        // inner one whether the stream has ended.
        ASSERT_TRUE(handled);
        EXPECT_TRUE(*handled) << line;
        EXPECT_TRUE(decoder.done());
    }
}

TEST(ChatStreamDecoder, TextReasoningAndFinish) {
    ChatStreamDecoder decoder;
    CollectingSink sink;
    // In the second payload the empty reasoning_content still takes precedence over reasoning, so
    // "ignored" is not used. The null that follows "length" does not clear the reason already
    // stored. The last payloads have an unexpected shape but are valid JSON, so they are passed
    // over without an error.
    const std::vector<std::string> payloads = {
        R"({"choices":[{"delta":{"reasoning_content":"think"}}]})",
        R"({"choices":[{"delta":{"reasoning_content":"","reasoning":"ignored"}}]})",
        R"({"choices":[{"delta":{"reasoning":" more"}}]})",
        R"({"choices":[{"delta":{"content":"Hel"}}]})",
        R"({"choices":[{"delta":{"content":""}}]})",
        R"({"choices":[{"delta":{"content":"lo"},"finish_reason":null}]})",
        R"({"choices":[{"delta":{},"finish_reason":"length"}]})",
        R"({"choices":[{"delta":{},"finish_reason":null}]})",
        R"([1,2])",
        R"({"choices":[]})",
        R"({"choices":["x"]})",
        R"({"choices":[{"delta":"no"}],"unknown":1})",
    };
    for (const auto& payload : payloads) {
        auto handled = decoder.handle(payload, sink);
        ASSERT_TRUE(handled) << payload;
        EXPECT_FALSE(*handled);
    }
    // Empty strings produce no event, and each non-empty piece produces one of its own; the joined
    // text is found only in the decoder.
    EXPECT_EQ(sink.events, (std::vector<StreamEvent>{
                               {StreamEvent::Reasoning{"think"}},
                               {StreamEvent::Reasoning{" more"}},
                               {StreamEvent::Text{"Hel"}},
                               {StreamEvent::Text{"lo"}},
                           }));
    EXPECT_EQ(decoder.text(), "Hello");
    EXPECT_EQ(decoder.reasoning(), "think more");
    EXPECT_EQ(decoder.finish_reason(), FinishReason(FinishReason::Length{}));
    EXPECT_FALSE(decoder.usage());
}

TEST(ChatStreamDecoder, ErrorShapes) {
    struct Case {
        std::string payload;
        std::string detail;
    };
    // The mere presence of "error" makes the chunk a failure, even with null. A message inside it
    // is quoted bare; otherwise the whole value is written as JSON, which is why the plain text
    // appears in quotes. In the truncated case the text ends after its 11th character, hence
    // column 11.
    const std::vector<Case> cases = {
        {R"({"error":{"message":"model crashed","code":500}})", "server error in stream: model crashed"},
        {R"({"error":"plain text"})", "server error in stream: \"plain text\""},
        {R"({"error":{"code":7}})", "server error in stream: {\"code\":7}"},
        {R"({"error":null})", "server error in stream: null"},
        {R"({"choices":)", "chunk is not JSON: EOF while parsing a value at line 1 column 11"},
        {"not json", "chunk is not JSON: expected ident at line 1 column 2"}, {"?", "chunk is not JSON: expected value at line 1 column 1"},
    };
    for (const auto& c : cases) {
        ChatStreamDecoder decoder;
        CollectingSink sink;
        auto handled = decoder.handle(c.payload, sink);
        ASSERT_FALSE(handled) << c.payload;
        EXPECT_EQ(handled.error(), ProviderError(ProviderError::Protocol{c.detail}));
    }
}

// The decoder reads chunks without a tree; it refuses each text the strict
// reader refuses, in the reader's words, wherever the fault sits (also inside
// members it never uses), and sends nothing from a refused chunk.
TEST(ChatStreamDecoder, RefusesWhatTheStrictReaderRefuses) {
    // Correctly paired, so nothing but the depth can be the reason for refusing it.
    const std::string deep = std::string(140, '[') + std::string(140, ']');
    // A name given again past the first 32 members of an object.
    std::string wide = R"({"choices":[],"x":{)";
    // Writes k0 to k39, after which k3 comes again as the 41st member. A duplicate check that
    // stopped at 32 names or kept only the latest ones would miss it.
    for (int i = 0; i < 40; ++i) wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    wide += R"("k3":0}})";
    const std::vector<std::string> payloads = {
        R"({"choices":[{"delta":{"content":"a","content":"b"}}]})",
        R"({"choices":[{"delta":{"content":"a"}}],"choices":[]})",
        R"({"choices":[{"delta":{"content":"a"}}],"x":{"k":1,"k":2}})",
        R"({"choices":[{"delta":{"content":"a","con\u0074ent":"b"}}]})",
        R"({"\u0063hoices":[{"delta":{"content":"a"}}],"choices":[]})",
        R"({"choices":[{"delta":{"content":"a"}},{"delta":{},"delta":{}}]})",
        R"({"choices":[{"delta":{"content":"a"}}]} trailing)",
        R"({"choices":[{"delta":{"content":"a"}}],})",
        R"({"choices":[{"delta":{"content":"a\q"}}]})",
        R"({"choices":[{"delta":{"content":"\ud800"}}]})",
        R"({"choices":[{"delta":{"content":"\udc00x"}}]})",
        "{\"choices\":[{\"delta\":{\"content\":\"tab\there\"}}]}",
        R"({"usage":{"prompt_tokens":01}})",
        R"({"usage":{"prompt_tokens":1e999}})",
        R"({"usage":{"prompt_tokens":1.}})",
        R"({"timings":{"prompt_ms":-}})",
        R"({"choices":[{"delta":{"content":"a"}}],"x":tru})",
        R"({"choices":[{"delta":{"content":"a"}}],"x":[1,]})",
        R"({"choices":[{"delta":{"content":"a"}}] "x":1})",
        R"({choices:[]})",
        R"({"choices":[{"delta":{"content":"a"}}],"x":)" + deep + "}",
        wide,
    };
    for (const auto& payload : payloads) {
        auto strict = tolvar::json::parse(payload);
        // Guards the table itself: a row that the strict reader accepted would have no error text
        // to compare with.
        ASSERT_FALSE(strict) << "the case must be one the strict reader refuses: " << payload;
        ChatStreamDecoder decoder;
        CollectingSink sink;
        auto handled = decoder.handle(payload, sink);
        ASSERT_FALSE(handled) << payload;
        EXPECT_EQ(handled.error(), ProviderError(ProviderError::Protocol{"chunk is not JSON: " + strict.error().text()}))
            << payload;
        // Neither the sink nor the stored text may show a trace of the refused chunk.
        EXPECT_TRUE(sink.events.empty()) << payload;
        EXPECT_EQ(decoder.text(), "") << payload;
    }
    // Bytes that are not UTF-8 are refused too, though the tree reader takes them.
    for (std::string payload : {"{\"choices\":[{\"delta\":{\"content\":\"caf\xC3\"}}]}",
                                "{\"x\":\"\xED\xA0\x80\",\"choices\":[{\"delta\":{\"content\":\"a\"}}]}"}) {
        // The first payload has a lead byte whose second byte is missing; in the second, ED A0 80
        // encodes a surrogate, which UTF-8 does not allow.
        ChatStreamDecoder decoder;
        CollectingSink sink;
        auto handled = decoder.handle(payload, sink);
        ASSERT_FALSE(handled) << payload;
        EXPECT_EQ(handled.error(), ProviderError(ProviderError::Protocol{"chunk is not JSON: invalid UTF-8"}));
        EXPECT_TRUE(sink.events.empty());
    }
}

// Escapes, white space and members in any order read as the tree would.
TEST(ChatStreamDecoder, ReadsEscapesSpacingAndNestedNoise) {
    ChatStreamDecoder decoder;
    CollectingSink sink;
    const std::string payload =
        " {\n \"id\" : \"x\", \"object\":{\"a\":[1,2.5e3,-0,true,false,null,{\"b\":\"\\\"\"}]},"
        "\"choices\" : [ { \"finish_reason\" : null , \"delta\" : { \"role\":\"assistant\","
        "\"content\" : \"caf\\u00e9 \\ud83d\\ude00\\n\\\"q\\\" \\/ \\\\\" } , \"index\":0 },{\"delta\":{\"content\":\"no\"}} ] ,"
        "\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":99999999999,\"extra\":{\"k\":[]}} }\r\n";
    auto handled = decoder.handle(payload, sink);
    ASSERT_TRUE(handled) << handled.error().message();
    EXPECT_EQ(decoder.text(), "caf\xC3\xA9 \xF0\x9F\x98\x80\n\"q\" / \\");
    ASSERT_EQ(sink.events.size(), 1u) << "only the first choice is read";
    ASSERT_TRUE(decoder.usage());
    EXPECT_EQ(decoder.usage()->prompt, 7u);
    // 99999999999 does not fit; cutting off the upper bits would give a plausible but wrong count,
    // so the largest 32-bit value is expected.
    EXPECT_EQ(decoder.usage()->completion, 4294967295u) << "a count past 32 bits stays at the ceiling";
}

// Names with escapes are decoded and kept while their object is open, however
// many of them the nested objects add meanwhile.
TEST(ChatStreamDecoder, EscapedMemberNamesReadAsTheirText) {
    std::string noise = "{";
    for (int i = 0; i < 40; ++i) noise += fmt::format("{}\"\\u006b{}\":{{\"\\u0061\":{}}}", i ? "," : "", i, i);
    noise += "}";
    const std::string payload = "{\"\\u0063hoices\":[{\"d\\u0065lta\":{\"n\":" + noise +
                                ",\"con\\u0074ent\":\"ok\",\"k\\u00e9\":1},\"finish_\\u0072eason\":\"stop\"}]}";
    // Shows that the payload is valid, so a refusal below can only come from the decoder.
    ASSERT_TRUE(tolvar::json::parse(payload)) << payload;
    ChatStreamDecoder decoder;
    CollectingSink sink;
    auto handled = decoder.handle(payload, sink);
    ASSERT_TRUE(handled) << handled.error().message();
    EXPECT_EQ(decoder.text(), "ok");
    EXPECT_EQ(decoder.finish_reason(), std::optional<FinishReason>(FinishReason::Stop{}));
    // The same name written plainly after its escaped form is a duplicate.
    const std::string twice = "{\"choices\":[{\"d\\u0065lta\":{\"n\":" + noise + "},\"delta\":{}}]}";
    auto strict = tolvar::json::parse(twice);
    ASSERT_FALSE(strict);
    // The first "delta" was escaped and lies before all the noise, yet it must still be known when
    // the plain one arrives. The decoder is used again here because only the error is of interest.
    auto again = decoder.handle(twice, sink);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), ProviderError(ProviderError::Protocol{"chunk is not JSON: " + strict.error().text()}));
}

TEST(ChatStreamDecoder, ToolCallsAssembleFromFragments) {
    ChatStreamDecoder decoder;
    CollectingSink sink;
    // Fragments with the same index are joined: "sea" and "rch" give "search", and the arguments
    // grow to {"q":1}. The empty id of the second fragment does not overwrite "b1". The bare 7 is
    // no object and is skipped, and "orphan" has an id but no name, so that call is dropped.
    const std::vector<std::string> payloads = {
        R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"b1","function":{"name":"sea","arguments":"{\"q\""}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"","function":{"name":"rch","arguments":":1}"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"clock","arguments":"{}"}}]}}]})",
        // No name ever: dropped. Position is the key when "index" is unusable.
        R"({"choices":[{"delta":{"tool_calls":[7,{"index":5,"function":{"name":"later"}},{"index":-1,"function":{"arguments":"x"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":9,"id":"z","function":{"arguments":"orphan"}}]},"finish_reason":"tool_calls"}]})",
    };
    for (const auto& payload : payloads) ASSERT_TRUE(decoder.handle(payload, sink)) << payload;
    // The calls come in order of their index, not of arrival: index 0 came after index 1 but
    // stands first. Where no id was sent, one is made from the index, such as call_5.
    EXPECT_EQ(decoder.tool_calls(), (std::vector<ToolCall>{
                                        {"call_0", "clock", "{}"},
                                        {"b1", "search", "{\"q\":1}"},
                                        {"call_5", "later", ""},
                                    }));
    EXPECT_TRUE(sink.events.empty()) << "tool calls are sent by the client after the text, not here";
    EXPECT_EQ(decoder.finish_reason(), FinishReason(FinishReason::ToolCalls{}));
}

TEST(ChatStreamDecoder, UsageAndTimings) {
    struct Case {
        std::vector<std::string> payloads;
        std::optional<Usage> usage;
    };
    // 150.5 ms is rounded to 151 and 10.4 to 10; negative values become 0. With 0 completion
    // tokens the prompt time stays empty although 150.4 was sent. Counts from usage win, 12 over
    // 99. In the row with three payloads 40 replaces the 4 from timings, while "x" is no count, so
    // the first predicted_n of 2 remains.
    const std::vector<Case> cases = {
        {{R"({"choices":[]})"}, std::nullopt},
        {{R"({"usage":{"prompt_tokens":12,"completion_tokens":0},"timings":{"prompt_ms":150.4}})"},
         Usage{std::nullopt, std::nullopt, 12, 0, 0}},
        {{R"({"usage":{"prompt_tokens":12,"completion_tokens":3},"timings":{"prompt_ms":150.5,"predicted_per_second":20.5,"prompt_n":99,"predicted_n":98}})"},
         Usage{151, std::nullopt, 12, 3, 20.5f}},
        // Counts from timings only while usage gave none; the first prompt_ms is kept.
        {{R"({"timings":{"prompt_n":4,"predicted_n":2,"prompt_ms":10.4}})",
          R"({"timings":{"prompt_n":5,"predicted_n":6,"prompt_ms":99,"predicted_per_second":1}})",
          R"({"usage":{"prompt_tokens":40,"completion_tokens":"x"}})"},
         Usage{10, std::nullopt, 40, 2, 1.0f}},
        {{R"({"usage":{"prompt_tokens":-1,"completion_tokens":1},"timings":{"prompt_ms":-5}})"},
         Usage{0, std::nullopt, 0, 1, 0}},
        {{R"({"timings":{"predicted_per_second":7}})"}, Usage{std::nullopt, std::nullopt, 0, 0, 7.0f}},
    };
    for (const auto& c : cases) {
        ChatStreamDecoder decoder;
        CollectingSink sink;
        // The payloads of one case share a decoder, because the later ones must be weighed against
        // what the earlier ones left.
        for (const auto& payload : c.payloads) ASSERT_TRUE(decoder.handle(payload, sink)) << payload;
        EXPECT_EQ(decoder.usage(), c.usage) << c.payloads[0];
    }
}

TEST(RepeatGuard, TripsAtThe48thRepetition) {
    RepeatGuard guard;
    ASSERT_TRUE(guard.feed("Well, "));
    // i runs from 1 to 47, so the next feed is the 48th.
    for (int i = 1; i < 48; ++i) ASSERT_TRUE(guard.feed("ha ")) << "repetition " << i;
    EXPECT_FALSE(guard.feed("ha ")) << "the 48th repetition trips";
    EXPECT_TRUE(guard.stopped());
    EXPECT_FALSE(guard.feed("something new")) << "once tripped it stays tripped";
    // "Well, " has 6 characters and 47 units have 141, which makes 147. Neither the feed that
    // tripped the guard nor the one after it is counted.
    EXPECT_EQ(guard.total(), 6u + 47u * 3u);
}

TEST(RepeatGuard, UnitsThatNeverTrip) {
    for (std::string unit : {"--", "12", "!? ", "..", "\xc3\xa9\xc3\xa9"}) {
        RepeatGuard guard;
        // 200 rounds go far beyond the 48 that stop "ha ", so these units are exempt and not
        // merely slower to trip.
        for (int i = 0; i < 200; ++i) ASSERT_TRUE(guard.feed(unit)) << unit << " at " << i;
    }
    // A long unit (9 characters) is beyond the guard.
    RepeatGuard long_unit;
    // With the space the unit has 9 characters, one more than the longest unit shown to trip in
    // the last test.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(long_unit.feed("abcdefgh "));
    // 47 repetitions after different text do not trip.
    RepeatGuard short_run;
    ASSERT_TRUE(short_run.feed("Different text first. "));
    // One repetition short of the limit; the different text in front must not count towards it.
    for (int i = 0; i < 47; ++i) ASSERT_TRUE(short_run.feed("ha "));
    EXPECT_FALSE(short_run.stopped());
}

TEST(RepeatGuard, EightCharacterUnitFillsTheTailExactly) {
    RepeatGuard guard;
    std::string all;
    // 47 units of 8 characters arrive in one feed, so the guard has to find repetitions in the
    // text rather than count equal feeds. The next unit makes 48 * 8 = 384 characters with nothing
    // else before them.
    for (int i = 0; i < 47; ++i) all += "abc def ";
    ASSERT_TRUE(guard.feed(all));
    EXPECT_FALSE(guard.feed("abc def "));
}
