// Other assistants' chat exports, one conversation at a time: both forms,
// only the person's words, their order, the title rule and the cap.
#include <gtest/gtest.h>

#include "memory/chat_import.h"

namespace tolvar::memory::chat_import {
namespace {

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
    EXPECT_EQ(c->title, " Trip ");
    EXPECT_EQ(c->turns, (std::vector<std::string>{"first", "a\nb", "same time, earlier key", "same time, later key", "third"}));
}

TEST(ChatImport, TheMessageListFormAndItsFallbacks) {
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

    for (auto none : {R"([1,2])", R"("text")", R"({"title":"t"})", R"({"chat_messages":[{"sender":"assistant","text":"x"}]})",
                      R"({"mapping":{}})"})
        EXPECT_FALSE(parse_one(parsed(none))) << none << " is no conversation of the person";
}

TEST(ChatImport, TheTranscriptStopsAtTenMebibytesButTakesLaterSmallerPieces) {
    const Conversation sixty{"t", {std::string(60 - 8, 'x')}};  // "## t\n\n" + turn + "\n\n"
    const Conversation sixty_one{"t", {std::string(61 - 8, 'x')}};
    std::string transcript(transcript_cap - 60, 'a');
    EXPECT_FALSE(append_transcript(transcript, sixty_one));
    EXPECT_EQ(transcript.size(), transcript_cap - 60);
    EXPECT_TRUE(append_transcript(transcript, sixty));
    EXPECT_EQ(transcript.size(), transcript_cap);
    EXPECT_EQ(transcript.substr(transcript.size() - 60, 6), "## t\n\n");

    std::string small;
    EXPECT_TRUE(append_transcript(small, Conversation{"Tea", {"I like tea", "Green"}}));
    EXPECT_EQ(small, "## Tea\n\nI like tea\n\nGreen\n\n");
}

}  // namespace
}  // namespace tolvar::memory::chat_import
