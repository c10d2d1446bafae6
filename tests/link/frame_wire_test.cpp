// Frames over a real socket pair, and every message's exact JSON form.
#include <gtest/gtest.h>

#include "frame.h"
#include "stream_pair.h"
#include "wire.h"

namespace tolvar::testing {
namespace {

using namespace tolvar::link;
namespace r = wire::req;
namespace s = wire::resp;

// A body of exactly n bytes: a JSON string.
std::string body_of(std::size_t n) { return "\"" + std::string(n - 2, 'x') + "\""; }

// Near writes and far reads in the fixture's helpers. `raw` goes around the frame writer, so a
// test can send a prefix that does not match its body or stop halfway through a frame.
struct Frames : ::testing::Test {
    StreamPair pair = *StreamPair::make();
    void raw(std::string_view bytes) { ASSERT_TRUE(pair.near().send->write(bytes)); }
    // The deadline bounds the wait, so a frame that never arrives fails the test instead of
    // hanging it.
    Io<std::optional<std::string>> read() { return frame::read_raw(*pair.far().recv, Clock::now() + std::chrono::seconds(5)); }
};

TEST_F(Frames, TheLimitHoldsBothWays) {
    // The largest body may be more than the socket buffers hold, so the write needs a reader
    // working at the same time. On one thread it could block before `read` was ever reached.
    std::jthread writer([&] { EXPECT_TRUE(frame::write_body(*pair.near().send, body_of(frame::max_body))); });
    auto got = read();
    ASSERT_TRUE(got && *got);
    // `read_raw` hands back the four length bytes together with the body, hence the extra 4.
    EXPECT_EQ((*got)->size(), frame::max_body + 4);
    // Joined before the next write, so that two writers never share the near stream.
    writer.join();

    // One byte over the limit has to fail before the prefix goes out. A prefix already sent would
    // make the reader take the next frame's bytes as this one's body.
    auto over = frame::write_body(*pair.near().send, body_of(frame::max_body + 1));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().text, "oversize");
    // Nothing reached the stream: the next frame is the first one read.
    ASSERT_TRUE(frame::write_body(*pair.near().send, "{}"));
    // The length is counted most significant byte first: 0, 0, 0, 2 announces the two bytes of
    // `{}`. The explicit 6 is needed because a string built from the literal alone would stop at
    // its first zero byte.
    EXPECT_EQ(**read(), std::string("\0\0\0\2{}", 6));

    // No body follows these four bytes and the stream stays open, so the refusal has to come from
    // the length itself. A reader that went on to wait for the body would not answer "oversize".
    raw(std::string("\x00\x10\x00\x01", 4));  // 1,048,577
    auto refused = read();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "oversize");
}

TEST_F(Frames, EndsAndCutsAreToldApart) {
    // A zero length is a whole frame at this level, four bytes with nothing after them. The same
    // bytes fail in the typed read below, because an empty body is not JSON.
    raw(std::string("\0\0\0\0", 4));
    EXPECT_EQ(**read(), std::string(4, '\0'));
    raw(std::string("\0\0\0\0", 4));
    auto empty = frame::read<wire::Req>(*pair.far().recv);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().text, "bad json");

    // The prefix promises 5 bytes and 2 arrive. `finish` then ends the stream, which lets the
    // reader report a cut body instead of waiting for the other three.
    raw(std::string("\0\0\0\x05{}", 6));
    pair.near().send->finish();
    auto cut = read();
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().text, "truncated body");
}

// An end before any length byte is a normal close: the read succeeds and holds no frame. After 1
// or 3 of the four bytes the end falls inside the prefix and is an error.
TEST(FrameEnds, CleanEndAndCutLength) {
    for (std::size_t n : {0u, 1u, 3u}) {
        auto pair = *StreamPair::make();
        ASSERT_TRUE(pair.near().send->write(std::string(n, '\0')));
        pair.near().send->finish();
        auto got = frame::read_raw(*pair.far().recv);
        if (n == 0) {
            ASSERT_TRUE(got);
            EXPECT_FALSE(*got);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().text, "truncated length");
        }
    }
}

TEST(FrameDecode, TrailingWhiteSpaceOnly) {
    // `write_body` sends the text as given, so the stray `x` reaches the reader. There, white
    // space after the value is accepted and any other trailing byte spoils the whole frame.
    for (auto [body, ok] : {std::pair{std::string("{\"t\":\"cancel\"}\r\n \t"), true}, {std::string("{\"t\":\"cancel\"}x"), false}}) {
        auto pair = *StreamPair::make();
        ASSERT_TRUE(frame::write_body(*pair.near().send, body));
        EXPECT_EQ(frame::read<wire::Req>(*pair.far().recv).has_value(), ok) << body;
    }
}

// Absent values are not all written alike: a missing `model` becomes null, while a missing `kind`
// or `thinking` and an empty file list leave no member at all. A document carries `text` and an
// image carries `bytes`, never both.
TEST(Wire, RequestsRoundTripByteExact) {
    wire::FileFrame doc{"a.txt", "text/plain", "document", "words", 0};
    wire::FileFrame img{"p.png", "image/png", "image", "", 10};
    struct Case { wire::Req req; std::string json; } cases[] = {
        {{r::Pair{"Phone", std::string(64, 'f'), "phone"}}, R"({"t":"pair","name":"Phone","proof":")" + std::string(64, 'f') + R"(","kind":"phone"})"},
        {{r::Pair{"Phone", "p", std::nullopt}}, R"({"t":"pair","name":"Phone","proof":"p"})"},
        {{r::Hello{"B"}}, R"({"t":"hello","name":"B"})"},
        {{r::Chat{"c", "q", "hi", std::nullopt, {}, std::nullopt}}, R"({"t":"chat","chat":"c","req":"q","text":"hi","model":null})"},
        {{r::Chat{"c", "q", "hi", "m", {doc, img}, true}},
         R"({"t":"chat","chat":"c","req":"q","text":"hi","model":"m","files":[{"name":"a.txt","mime":"text/plain","kind":"document","text":"words"},{"name":"p.png","mime":"image/png","kind":"image","bytes":10}],"thinking":true})"},
        {{r::Picture{"c", "q", 2, "AAAA", true}}, R"({"t":"picture","chat":"c","req":"q","file":2,"data":"AAAA","last":true})"},
        {{r::Resume{"c", "q", 100}}, R"({"t":"resume","chat":"c","req":"q","at":100})"},
        {{r::Cancel{}}, R"({"t":"cancel"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::dump(wire::to_json(c.req)), c.json);
        auto back = wire::Req::from_json(*json::parse(c.json));
        ASSERT_TRUE(back) << c.json;
        EXPECT_EQ(*back, c.req) << c.json;
    }
}

TEST(Wire, RepliesRoundTripByteExact) {
    wire::ModelInfo plain{"m", "M", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    wire::ModelInfo full{"v", "V", true, true, false, 30};
    struct Case { wire::Resp resp; std::string json; } cases[] = {
        {{s::Paired{"A", "cf", "computer"}}, R"({"t":"paired","name":"A","confirm":"cf","kind":"computer"})"},
        {{s::Hello{"A", {plain, full}}}, R"({"t":"hello","name":"A","models":[{"id":"m","name":"M"},{"id":"v","name":"V","vision":true,"canThink":true,"thinkingDefault":false,"tps":30}]})"},
        {{s::Started{}}, R"({"t":"started"})"},
        {{s::Memories{3, 12}}, R"({"t":"memories","used":3,"available":12})"},
        {{s::Text{5, "hé"}}, "{\"t\":\"text\",\"at\":5,\"text\":\"h\xc3\xa9\"}"},
        {{s::Done{"stop", 7, 20}}, R"({"t":"done","finish":"stop","tokens":7,"bytes":20})"},
        {{s::Error{"start", "No."}}, R"({"t":"error","kind":"start","message":"No."})"},
        {{s::Refused{wire::RefusalReason::busy, "Busy."}}, R"({"t":"refused","reason":"busy","message":"Busy."})"},
        {{s::Gone{}}, R"({"t":"gone"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::dump(wire::to_json(c.resp)), c.json);
        // Parsing starts from the expected text, not from the dump above, so a mistake made alike
        // in writer and reader cannot hide.
        auto back = wire::Resp::from_json(*json::parse(c.json));
        ASSERT_TRUE(back) << c.json;
        EXPECT_EQ(*back, c.resp) << c.json;
    }
}

TEST(Wire, ReaderTakesAnyOrderSkipsUnknownAndRefusesTheRest) {
    // Folds both stages into one answer: text that is not strict JSON and JSON that is no valid
    // request each give nullopt.
    auto req = [](std::string_view text) -> std::optional<wire::Req> {
        auto v = json::parse(text);
        if (!v) return std::nullopt;  // the strict reader refuses repeated members
        auto m = wire::Req::from_json(*v);
        return m ? std::optional(*m) : std::nullopt;
    };
    EXPECT_EQ(req(R"({"x":1,"t":"cancel"})"), (wire::Req{r::Cancel{}}));
    // `model` is left out here and still reads as unset, though the writer would put null.
    EXPECT_EQ(req(R"({"text":"hi","req":"q","t":"chat","chat":"c"})"), (wire::Req{r::Chat{"c", "q", "hi", std::nullopt, {}, std::nullopt}}));
    // Each text breaks one rule: a missing or repeated member, a tag in the wrong case, absent or
    // not a string, a number sent as a string, negative or fractional, and a top level that is no
    // object.
    for (std::string_view bad : {R"({"t":"chat","chat":"c","req":"q"})", R"({"t":"chat","chat":"c","req":"q","req":"z","text":"a"})",
                                 R"({"t":"Chat","chat":"c","req":"q","text":"a"})", R"({"chat":"c"})", R"({"t":7})",
                                 R"({"t":"picture","chat":"c","req":"q","file":"1","data":"","last":true})",
                                 R"({"t":"resume","chat":"c","req":"q","at":-1})", R"({"t":"resume","chat":"c","req":"q","at":1.5})", "[]"})
        EXPECT_FALSE(req(bad)) << bad;

    // The parse result is used unchecked, so texts passed here must be valid JSON; a false then
    // comes from the message reader.
    auto resp = [](std::string_view text) { return wire::Resp::from_json(*json::parse(text)).has_value(); };
    EXPECT_TRUE(resp(R"({"t":"paired","name":"A","confirm":"c"})"));
    EXPECT_FALSE(resp(R"({"t":"paired","name":"A"})"));
    EXPECT_FALSE(resp(R"({"t":"refused","reason":"Busy","message":""})"));
    EXPECT_FALSE(resp(R"({"t":"refused","reason":"unknown","message":""})"));
    // 4294967296 is 2^32, one more than 32 bits can hold. It must be refused, since wrapping would
    // turn it into 0.
    EXPECT_FALSE(resp(R"({"t":"memories","used":4294967296,"available":1})"));
}

}  // namespace
}  // namespace tolvar::testing
