// Other assistants' chat exports, one conversation at a time: both forms,
// only the person's words, their order, the title rule and the cap; the
// file read as a stream, element by element, and what it refuses.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "memory/chat_import.h"
#include "support/temp_dir.h"

namespace tolvar::memory::chat_import {
namespace {

// Takes exports of other assistants' chats from a parsed JSON value through `parse_one` to turns,
// from turns through `append_transcript` to one capped text, and from a file through
// `read_conversations` to separate array elements. The streaming tests share `read_each`, which
// records what the reader hands over, so a case can check both how the read ended and what came
// before the end. The memory test needs Linux, since it reads and resets its own peak through
// /proc. `parsed` expects valid JSON, because it takes the value without a check.
json::Value parsed(std::string_view text) { return json::parse(text).value(); }

TEST(ChatImport, TheMappingFormKeepsThePersonsMessagesInTimeOrder) {
    auto c = parse_one(parsed(R"({"title":" Trip ","mapping":{
        "n3":{"message":{"author":{"role":"user"},"create_time":30,"content":{"parts":["third"]}}},
        "n1":{"message":{"author":{"role":"user"},"create_time":10.5,"content":{"parts":["a",{"x":1},"b"]}}},
        "n0":{"message":{"author":{"role":"user"},"create_time":null,"content":{"parts":["first"]}}},
        "n2b":{"message":{"author":{"role":"user"},"create_time":20,"content":{"parts":["same time, later key"]}}},
        "n2a":{"message":{"author":{"role":"user"},"create_time":20,"content":{"parts":["same time, earlier key"]}}},
        "a":{"message":{"author":{"role":"assistant"},"create_time":1,"content":{"parts":["never"]}}},
        "s":{"message":{"author":{"role":"system"},"content":{"parts":["never"]}}},
        "t":{"message":{"author":{"role":"tool"},"content":{"parts":["never"]}}},
        "empty":{"message":{"author":{"role":"user"},"content":{"parts":["  "]}}},
        "nonstring":{"message":{"author":{"role":"user"},"content":{"parts":[1,true]}}},
        "null":{"message":null},
        "root":{}}})"));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->title, "Trip");
    // A null time sorts ahead of 10.5, and the two messages at 20 fall back to their keys, so n2a
    // precedes n2b. The object between "a" and "b" is dropped and the strings around it are joined
    // by a line break. Messages with blank or non-string parts add no turn.
    EXPECT_EQ(c->turns, (std::vector<std::string>{"first", "a\nb", "same time, earlier key", "same time, later key", "third"}));
}

TEST(ChatImport, TheMessageListFormAndItsFallbacks) {
    // The mapping here holds an assistant message alone, so it yields no turn and the message list
    // is used instead. In that list a blank text falls back to the content items of type text,
    // which is how "hi" is found while the tool_use item beside it is passed over.
    auto c = parse_one(parsed(R"({"name":"   ","mapping":{"x":{"message":{"author":{"role":"assistant"},"content":{"parts":["no"]}}}},
        "chat_messages":[
          {"sender":"assistant","text":"no"},
          {"sender":"human","text":"   ","content":[{"type":"tool_use","text":"no"},{"type":"text","text":"hi"}]},
          {"sender":"human","text":"plain words"},
          {"sender":"human","content":[{"type":"text","text":""}]},
          "not a message"]})"));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->title, "Untitled");
    EXPECT_EQ(c->turns, (std::vector<std::string>{"hi", "plain words"}));
    // A title heads its block as it reads: nothing that turns it round or breaks its line.
    for (auto [title, kept] : {std::pair{R"("evil\u202Eftp.exe\u0007\n<script>x</script>\u2028")", "evilftp.exe<script>x</script>"},
                               {R"("\u202E\n")", "Untitled"}}) {
        auto named = parse_one(parsed(fmt::format(R"({{"title":{},"chat_messages":[{{"sender":"human","text":"hi"}}]}})", title)));
        ASSERT_TRUE(named);
        EXPECT_EQ(named->title, kept) << title;
    }

    for (auto none : {R"([1,2])", R"("text")", R"({"title":"t"})", R"({"chat_messages":[{"sender":"assistant","text":"x"}]})",
                      R"({"mapping":{}})"})
        EXPECT_FALSE(parse_one(parsed(none))) << none << " is no conversation of the person";
}

TEST(ChatImport, TheTranscriptStopsAtTenMebibytesButTakesLaterSmallerPieces) {
    // The heading takes 6 bytes and the blank line after the turn 2, so 52 letters make a block of
    // exactly 60.
    const Conversation sixty{"t", {std::string(60 - 8, 'x')}};  // "## t\n\n" + turn + "\n\n"
    const Conversation sixty_one{"t", {std::string(61 - 8, 'x')}};
    std::string transcript(transcript_cap - 60, 'a');
    // A block one byte too long is refused whole and leaves the transcript untouched, which is why
    // the 60-byte block can still fill it to the cap itself.
    EXPECT_FALSE(append_transcript(transcript, sixty_one));
    EXPECT_EQ(transcript.size(), transcript_cap - 60);
    EXPECT_TRUE(append_transcript(transcript, sixty));
    EXPECT_EQ(transcript.size(), transcript_cap);
    EXPECT_EQ(transcript.substr(transcript.size() - 60, 6), "## t\n\n");

    std::string small;
    EXPECT_TRUE(append_transcript(small, Conversation{"Tea", {"I like tea", "Green"}}));
    EXPECT_EQ(small, "## Tea\n\nI like tea\n\nGreen\n\n");
}

// The innermost empty array counts as a level: nested(2) is "[[]]".
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Reads every element, each as compact JSON into seen.
ReadResult read_each(const std::filesystem::path& file, std::size_t cap, std::vector<std::string>& seen) {
    // Returning true asks for the next element. Elements are appended to `seen`, so the caller
    // passes an empty vector.
    return read_conversations(
        file,
        [&](const json::Value& v) {
            seen.push_back(json::dump(v));
            return true;
        },
        cap);
}

TEST(ChatImport, TheFileIsReadOneElementAtATimeAndOnlyAsOneArray) {
    testing::TempDir dir;
    const auto file = dir.path() / "conversations.json";
    // `elements` lists what is handed over before the end, also when that end is a failure. The
    // last two fields have defaults so that most rows can leave them out.
    struct Case {
        std::string text;
        ReadEnd end;
        std::vector<std::string> elements;  // as compact JSON
        std::uint32_t too_large = 0;
        std::size_t cap = element_cap;
    };
    // At 100 bytes this alone exceeds the 64-byte cap of the last three rows, so an element
    // holding it is too large.
    const std::string big(100, 'b');
    // The outer array is one of the 128 levels allowed, so nested(128) delivers an element 127
    // deep. In the escape row, 2 bytes of opening and 8189 letters put the backslash at byte 8192,
    // the last of the first read, and its quote in the next. In the last row the oversized element
    // is cut before it closes, so it is not counted in `too_large`.
    const std::vector<Case> cases{
        {"  [ ]\n", ReadEnd::finished, {}},
        {R"([{"title":"a","x":[1,{"y":null}]}, 2, "s", [true]])", ReadEnd::finished,
         {R"({"title":"a","x":[1,{"y":null}]})", "2", "\"s\"", "[true]"}},
        {"", ReadEnd::malformed, {}},
        {R"({"title":"not a list"})", ReadEnd::malformed, {}},
        {"3", ReadEnd::malformed, {}},
        {R"([{"a":1}] [])", ReadEnd::malformed, {R"({"a":1})"}},
        {R"([{"a":1}, {"b":)", ReadEnd::truncated, {R"({"a":1})"}},
        {R"([{"a":1})", ReadEnd::truncated, {R"({"a":1})"}},
        {std::string("PK\x03\x04\x14\x00\x00\x00", 8) + "conversations.json", ReadEnd::zip, {}},
        {"[\"\xff\"]", ReadEnd::not_utf8, {}},
        {nested(128), ReadEnd::finished, {nested(127)}},
        // An escape cut by the 8 KiB read, then brackets and a quote inside the string.
        {"[\"" + std::string(8189, 'x') + "\\\"[}\"]", ReadEnd::finished,
         {json::dump(json::Value(std::string(8189, 'x') + "\"[}"))}},
        {nested(129), ReadEnd::too_deep, {}},
        // Elements past the cap are passed over, whatever they hold, and the rest still read.
        {R"([{"t":")" + big + R"(\"]}"}, {"t":"small"}, ")" + big + R"(", [")" + big + "\xff" + R"("], 7])",
         ReadEnd::finished, {R"({"t":"small"})", "7"}, 3, 64},
        {R"([{"t":")" + big + R"("}, {"t":"small"})", ReadEnd::truncated, {R"({"t":"small"})"}, 1, 64},
        {R"([{"t":")" + big, ReadEnd::truncated, {}, 0, 64},
    };
    for (const auto& c : cases) {
        testing::write_file(file, c.text);
        std::vector<std::string> seen;
        const auto read = read_each(file, c.cap, seen);
        EXPECT_EQ(read.end, c.end) << c.text.substr(0, 60);
        EXPECT_EQ(read.too_large, c.too_large) << c.text.substr(0, 60);
        EXPECT_EQ(seen, c.elements) << c.text.substr(0, 60);
    }
    EXPECT_EQ(read_conversations(dir.path() / "missing.json", [](const json::Value&) { return true; }).end,
              ReadEnd::malformed);

    // A stop is seen at once: nothing after the element that asked for it.
    testing::write_file(file, R"([1, 2, 3])");
    int calls = 0;
    // The first call gives 1 < 2 and goes on, the second gives 2 < 2 and stops, so the 3 is not
    // delivered.
    EXPECT_EQ(read_conversations(file, [&](const json::Value&) { return ++calls < 2; }).end, ReadEnd::stopped);
    EXPECT_EQ(calls, 2);
}

// The process's peak resident size since the last reset, in bytes.
std::uint64_t peak_resident() {
    std::ifstream status("/proc/self/status");
    // The line reads like "VmHWM:   1234 kB". Six characters are skipped, stoull passes over the
    // blanks and stops before the unit, and the factor turns kilobytes into bytes.
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// The cap bounds what is held, not only what is parsed: a very long string
// inside one conversation streams by, and the next conversation is read.
TEST(ChatImport, AnElementPastTheCapIsNeverHeldInMemory) {
    testing::TempDir dir;
    const auto file = dir.path() / "conversations.json";
    constexpr std::size_t cap = 1024 * 1024;
    constexpr std::size_t long_string = 256 * 1024 * 1024;
    {
        // The inner scope closes the stream, so the whole file is written before it is read.
        std::ofstream out(file, std::ios::binary);
        out << R"([{"title":"long","mapping":{"a":{"message":{"content":")";
        // The string goes out as 256 blocks of 1 MiB, so the test does not hold it whole either.
        const std::string block(1024 * 1024, 'w');
        for (std::size_t i = 0; i < long_string / block.size(); ++i) out << block;
        out << R"("}}}}, {"title":"next"}])";
    }
    // Writing 5 resets the peak to the present resident size. The temporary stream is flushed when
    // it is destroyed, before the next statement takes the baseline.
    ASSERT_TRUE(std::ofstream("/proc/self/clear_refs") << "5") << "the peak resident size can be reset";
    const std::uint64_t before = peak_resident();
    std::vector<std::string> seen;
    const auto read = read_each(file, cap, seen);
    const std::uint64_t grown = peak_resident() - before;
    EXPECT_EQ(read.end, ReadEnd::finished);
    EXPECT_EQ(read.too_large, 1u);
    EXPECT_EQ(seen, std::vector<std::string>{R"({"title":"next"})"});
    // The limit is 16 MiB: room for buffers and the allocator, but far below the 256 MiB that
    // holding the string would cost.
    EXPECT_LT(grown, 16 * cap) << "grew by " << grown << " bytes";
}

}  // namespace
}  // namespace tolvar::memory::chat_import
