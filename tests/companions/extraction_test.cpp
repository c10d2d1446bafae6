#include "inference/extraction.h"

#include <random>

#include <gtest/gtest.h>

#include "inference/json_prefix.h"
#include "utf8.h"

namespace tolvar::testing {
namespace {

using inference::ExtractedCandidate;
using inference::ExtractionOutput;
namespace jp = inference::json_prefix;

TEST(ExtractionPrompt, IsWordForWord) {
    EXPECT_EQ(inference::extraction_system_prompt.size(), 713u);
    EXPECT_EQ(json::dump(inference::extraction_json_schema()),
              R"({"items":{"additionalProperties":false,"properties":{"content":{"type":"string"},"quote":{"type":"string"}},"required":["content","quote"],"type":"object"},"type":"array"})");
}

TEST(JsonPrefix, TellsWhereAValueEndsAndWhetherItWasCutOff) {
    auto complete = jp::read_value(R"(  [1, {"a": "x]"}] and prose)", 0);
    ASSERT_TRUE(std::holds_alternative<jp::Complete>(complete));
    EXPECT_EQ(std::get<jp::Complete>(complete).end, 18u);
    EXPECT_EQ(std::get<jp::Complete>(complete).value, json::parse(R"([1,{"a":"x]"}])").value());
    for (const char* cut : {"[", R"([{"a": "b)", R"({"a": [1, 2)", R"({"a")", R"(["\)", "[1, tr"})
        EXPECT_TRUE(std::holds_alternative<jp::CutOff>(jp::read_value(cut, 0))) << cut;
    for (const char* bad : {"[1 2]", "{a: 1}", "[1,]x", "{\"a\" 1}", "]", "[\"\x01\"]"})
        EXPECT_TRUE(std::holds_alternative<jp::Invalid>(jp::read_value(bad, 0))) << bad;
}

struct ReplyCase {
    const char* name;
    std::string reply;
    ExtractionOutput expected;
};

TEST(ExtractionParser, ReadsWhatTheModelMeantAndCountsTheRest) {
    const std::string doc = "I moved to Lisbon in 2021.\nMy sister  Ana\nworks at the harbour.";
    const std::string item1 = R"({"content":"You moved to Lisbon in 2021","quote":"I moved to Lisbon in 2021"})";
    const std::string item2 = R"({"content":"Your sister Ana works at the harbour","quote":"sister Ana works"})";
    const ExtractedCandidate c1{"You moved to Lisbon in 2021", "0:25"};
    const ExtractedCandidate c2{"Your sister Ana works at the harbour", "30:47"};
    const ReplyCase cases[] = {
        {"empty array", "[]", {{}, 0}},
        {"blank", "  \n ", {{}, 0}},
        {"plain", "[" + item1 + "," + item2 + "]", {{c1, c2}, 0}},
        {"fenced", "```json\n[" + item1 + "]\n```", {{c1}, 0}},
        {"prose first", "Here are the facts:\n[" + item1 + "]", {{c1}, 1}},
        {"cut in third", "[" + item1 + "," + item2 + R"(,{"content":"x","quo)", {{c1, c2}, 1}},
        {"container", R"({"facts":[)" + item1 + "]}", {{c1}, 0}},
        {"cut container", R"({"note": 1, "facts" : [)" + item1 + R"(, {"con)", {{c1}, 1}},
        {"one object", item1, {{c1}, 0}},
        {"objects on lines", item1 + "\n" + item2, {{c1, c2}, 0}},
        {"non-objects", "[" + item1 + ", 3, \"x\"]", {{c1}, 1}},
        {"scalar", "42", {{}, 1}},
        {"other object", R"({"answer": "none"})", {{}, 1}},
        {"mistyped", R"([{"content": 3, "quote": "Lisbon"}, {"content": "x"}, {"content": "Lisbon", "quote": ""}])",
         {{}, 3}},
        {"syntax error", "[1 2]\n[" + item1 + "]", {{c1}, 1}},
        {"not in document", R"([{"content":"You live in Porto","quote":"I live in Porto"}])", {{}, 1}},
        {"repeat", "[" + item1 + R"(,{"content":"you MOVED to lisbon, in 2021!","quote":"Lisbon"}])", {{c1}, 1}},
        {"cut, nothing whole", R"([{"content": "You moved)", {{}, 1}},
    };
    for (const auto& c : cases) EXPECT_EQ(inference::parse_extraction_reply(c.reply, doc), c.expected) << c.name;
}

TEST(ExtractionParser, QuotesAreProvedExactlyThenLoosely) {
    struct Case {
        std::string doc, content, quote;
        std::optional<std::string> span;
        std::string proposed;
    };
    const Case cases[] = {
        // Exact search has no word boundary.
        {"We threw a party.", "You like art", "art", "12:15", "You like art"},
        // Loose: the document's own spacing and line breaks.
        {"Ana\tworks  at\nthe harbour", "Ana works at the harbour", "Ana works at the harbour", "0:25",
         "Ana\tworks  at\nthe harbour"},
        // Loose never matches inside a word.
        {"Banana works at the harbour", "Ana works at", "ana works  at", std::nullopt, ""},
        {"Ana worksat home", "Ana works at home", "Ana works at", std::nullopt, ""},
        // Unicode white space between tokens; spans on character boundaries.
        {"Zoë\u00a0lives in Köln.", "Zoë lives in Köln", "Zoë lives in Köln", "0:20", "Zoë\u00a0lives in Köln"},
        {"我住在东京。", "You live in Tokyo", "东京", "9:15", "You live in Tokyo"},
    };
    for (const auto& c : cases) {
        const std::string reply = json::dump(json::Value::array({json::Value{{"content", c.content}, {"quote", c.quote}}}));
        auto out = inference::parse_extraction_reply(reply, c.doc);
        if (!c.span) {
            EXPECT_TRUE(out.candidates.empty()) << c.quote;
            continue;
        }
        ASSERT_EQ(out.candidates.size(), 1u) << c.quote;
        EXPECT_EQ(out.candidates[0].source_span, *c.span) << c.quote;
        EXPECT_EQ(out.candidates[0].proposed_content, c.proposed) << c.quote;
    }
}

TEST(ExtractionParser, DropsVagueGenericNegatedAndBoilerplateFacts) {
    const std::string doc =
        "State of Delaware 2020. I do eat meat. I wrote a Python script. This is to certify that Acme Inc. "
        "exists. You have a location named Paris. That was great.";
    struct Case {
        std::string content, quote;
        bool kept;
    };
    const Case cases[] = {
        {"You have a location named Paris", "You have a location named Paris", false},
        {"You have a location", "You have a location named Paris", true},
        {"The person does not eat meat", "I do eat meat", false},
        {"The person eats meat", "I do eat meat", true},
        {"State of Delaware 2020", "State of Delaware", false},
        {"My office is in Delaware", "State of Delaware", true},
        {"Acme Inc. exists", "This is to certify that Acme Inc. exists", false},
        {"Incorporated: Acme Inc.", "This is to certify that Acme Inc. exists", true},
        {"Write a Python script to sort files", "I wrote a Python script", false},
        {"That was great", "That was great", false},
    };
    for (const auto& c : cases) {
        const std::string reply = json::dump(json::Value::array({json::Value{{"content", c.content}, {"quote", c.quote}}}));
        auto out = inference::parse_extraction_reply(reply, doc);
        EXPECT_EQ(out.candidates.size(), c.kept ? 1u : 0u) << c.content;
        EXPECT_EQ(out.discarded_count, c.kept ? 0u : 1u) << c.content;
    }
}

TEST(ExtractionWords, SplitLowerAndNegate) {
    EXPECT_EQ(inference::lower_words("Don\u2019t 'quote' ÉCOLE 42x—ok"),
              (std::vector<std::string>{"don't", "quote", "école", "42x", "ok"}));
    EXPECT_EQ(inference::words("''' a'b"), (std::vector<std::string>{"a'b"}));
    EXPECT_TRUE(inference::has_negation("I can't swim"));
    EXPECT_TRUE(inference::has_negation("neither one"));
    EXPECT_FALSE(inference::has_negation("I know nothing"));
    EXPECT_TRUE(inference::only_document_boilerplate({"state", "of", "delaware", "2020"}));
    EXPECT_FALSE(inference::only_document_boilerplate({"state", "of", "mind"}));
}

TEST(ExtractionRunner, ExtractWithSendsThePromptAndParses) {
    std::string system_seen, user_seen;
    auto out = inference::extract_with("I like tea.", [&](std::string_view system, std::string_view user) -> Result<std::string> {
        system_seen = system;
        user_seen = user;
        return std::string(R"([{"content":"You like tea","quote":"I like tea"}])");
    });
    ASSERT_TRUE(out);
    EXPECT_EQ(system_seen, inference::extraction_system_prompt);
    EXPECT_EQ(user_seen, "Document:\nI like tea.");
    EXPECT_EQ(out->to_json(), R"({"candidates":[{"proposed_content":"You like tea","source_span":"0:10"}],"discarded_count":0})");
    auto failed = inference::extract_with("x", [](std::string_view, std::string_view) -> Result<std::string> {
        return std::unexpected(CoreError(errors::Cancelled{}));
    });
    EXPECT_EQ(failed.error(), CoreError(errors::Cancelled{}));
}

// Bounded fuzzing: mutated replies never crash the parser, and every span
// lies inside the document on character boundaries.
TEST(ExtractionParser, MutatedRepliesNeverBreakIt) {
    const std::string doc = "Zoë moved to Köln in 2019. 我住在东京。 Her cat is called Miso.";
    const std::string seed =
        R"(Sure!\n```json\n{"facts":[{"content":"Zoë moved to Köln in 2019","quote":"Zoë moved to Köln"},)"
        R"({"content":"Her cat is called Miso","quote":"cat is called  Miso"},{"content":"東京","quote":"东京"}]}\n```)";
    const std::string alphabet = "[]{}\":,\\ \n\tabcö东0-";
    std::mt19937 random(20261227);
    for (int round = 0; round < 3000; ++round) {
        std::string reply = seed;
        const int edits = 1 + static_cast<int>(random() % 6);
        for (int e = 0; e < edits && !reply.empty(); ++e) {
            const std::size_t at = random() % reply.size();
            switch (random() % 3) {
                case 0: reply.erase(at, 1 + random() % 4); break;
                case 1: reply.insert(at, 1, alphabet[random() % alphabet.size()]); break;
                default: reply.resize(at); break;
            }
        }
        const auto out = inference::parse_extraction_reply(reply, doc);
        for (const auto& c : out.candidates) {
            const auto colon = c.source_span.find(':');
            ASSERT_NE(colon, std::string::npos);
            const std::size_t start = std::stoul(c.source_span.substr(0, colon));
            const std::size_t end = std::stoul(c.source_span.substr(colon + 1));
            ASSERT_LE(start, end);
            ASSERT_LE(end, doc.size());
            EXPECT_TRUE(utf8::is_valid(doc.substr(start, end - start))) << reply;
        }
    }
}

}  // namespace
}  // namespace tolvar::testing
