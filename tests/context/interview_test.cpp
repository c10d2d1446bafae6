// The interview's prompts, the checks a generated question must pass, and
// the JSON forms of its records.
#include <gtest/gtest.h>

#include "chat/interview.h"

namespace tolvar::testing {
namespace {

using namespace chat::interview;

// The whole prompt is pinned word for word, so a change of wording in the code has to be repeated
// here.
TEST(InterviewPrompts, SystemPromptGroundsOnKnownOrSaysNothingIsKnown) {
    const std::string unknown =
        "You are interviewing the person to get to know them.\n\nYou are Tolvar, an assistant speaking to the person. "
        "Always speak as Tolvar and never as the person: never start with \"I'm\", \"I am\" or \"My name is\".\n\nAsk "
        "ONE short, friendly question (under 25 words) about: their daily patterns \u2014 mornings, evenings, "
        "weekends, and what brings rhythm to their week. Stay on that topic: ask something ordinary and concrete, the "
        "way a friend would when getting to know someone. Never ask about the meaning of life, religion, politics or "
        "other big abstract questions, and never call the person by any name: an answer to an earlier question is "
        "never a name, and a name is used only when it is written under Known. Ask a follow-up on what they just said "
        "when it helps.\n\nNothing is known about them yet, so ask an open question such as \"Where do you live?\". "
        "Never say or suggest that they told you or said anything: do not write \"you said\", \"you told me\" or \"you "
        "mentioned\".\n\nReply with the question only.\n\nKnown:\nNothing is known yet.\n\n";
    // Nothing is known in three ways: no text, only white space, or the placeholder sentence
    // itself with spaces round it. They must give the same prompt, or the model could be told to
    // confirm facts that don't exist.
    for (std::optional<std::string_view> known : {std::optional<std::string_view>{}, {"  \n"}, {" Nothing is known yet. "}})
        EXPECT_EQ(system_prompt(InterviewTopic::routines, known), unknown) << known.value_or("(none)");

    // The outer white space is trimmed while the line break between the two facts stays, as the
    // ending checked below shows.
    const auto grounded = system_prompt(InterviewTopic::work_study, "\n  Your name is Sam.\nYou live in Oslo.  \n");
    EXPECT_NE(grounded.find("about: what they study or do for work, what they enjoy or dislike about it, and how it "
                            "fits into their life. Stay"),
              std::string::npos);
    // This paragraph takes the place of the one that asks for an open question, and it allows
    // confirming only what stands under Known.
    EXPECT_NE(grounded.find("\n\nYou may confirm something once, but only a fact written under Known below, e.g. \"You "
                            "told me you work at X. Still right?\" (with X taken from Known). Never ask for what Known "
                            "already holds. Never say they told you or said anything that is not under Known.\n\nReply"),
              std::string::npos);
    EXPECT_TRUE(grounded.ends_with("\n\nKnown:\nYour name is Sam.\nYou live in Oslo.\n\n")) << grounded;
    // The empty prompt has these words twice, in the advice and under Known; neither may remain
    // once there are facts.
    EXPECT_EQ(grounded.find("Nothing is known"), std::string::npos);
}

TEST(InterviewPrompts, UserTurnShowsTheLastThreeExchangesOldestFirst) {
    // With no exchanges there is nothing to quote, so the reminder about names is left out too.
    EXPECT_EQ(user_turn({}), "Ask the first question on this topic.");
    std::vector<InterviewExchange> five;
    // Five exchanges are two more than the turn shows: Q1 and Q2 fall away, and Q3 to Q5 keep
    // their order.
    for (int i = 1; i <= 5; ++i) five.push_back({"Q" + std::to_string(i) + "?", "A" + std::to_string(i)});
    EXPECT_EQ(user_turn(five),
              "Asked: Q3?\nAnswered: A3\n\nAsked: Q4?\nAnswered: A4\n\nAsked: Q5?\nAnswered: A5\n\nThe answers above are "
              "answers to the questions asked, not names. Ask the next question.");
    // Fewer than three exchanges are shown as they are, with the same closing reminder.
    EXPECT_EQ(user_turn({{"Where?", "Oslo"}}),
              "Asked: Where?\nAnswered: Oslo\n\nThe answers above are answers to the questions asked, not names. Ask "
              "the next question.");
}

TEST(InterviewQuestions, CleaningKeepsOneBareQuestion) {
    // 239 letters and the question mark make 240 bytes, the longest question accepted; the case
    // with one more letter in front is refused.
    const std::string longest = std::string(239, 'a') + "?";
    // Cleaning takes the first line that isn't blank, removes leading labels, then quotes and
    // outer spaces, and accepts what is left only as a question of 5 to 240 bytes. In the first
    // case the label goes, then the quotes, and "More text" is never looked at. The length counts
    // after cleaning, which is why a quoted "?" fails.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"Question: \"Where do you live?\"\nMore text", "Where do you live?"},
        {"Assistant: Q: What do you do?", "What do you do?"},
        {"  \r\n\n  Tolvar: asked: Who cooks?  \r\nsecond?", "Who cooks?"},
        {"q: Question: \" How is work? \"", "How is work?"},
        {"Tell me about your work.", std::nullopt},
        {"\n \n", std::nullopt},
        {"", std::nullopt},
        {"Why?", std::nullopt},   // four bytes
        {"Why ?", "Why ?"},       // five
        {longest, longest},       // 240 bytes
        {"a" + longest, std::nullopt},
        {"\"?\"", std::nullopt},  // the quotes go, one byte is left
        // Each label goes once, in its order: a second "Assistant:" stays.
        {"Assistant: Assistant: Why not?", "Assistant: Why not?"},
    };
    for (const auto& [reply, want] : cases) EXPECT_EQ(clean_question(reply), want) << reply;
}

TEST(InterviewQuestions, RefusedQuestionsBecomeTheTopicsFixedOne) {
    const std::string fixed(fixed_question(InterviewTopic::work_study));
    // Pins the fixed text itself, because the cases below recognise a refusal only by comparing
    // with it.
    EXPECT_EQ(fixed, "What do you do for work or study?");
    // When refused is true, the topic's fixed question must come back in place of the reply. No
    // reply in the table equals that question, so the comparison can't mistake an accepted reply
    // for a refused one.
    struct Case {
        std::string reply;
        std::optional<std::string> known;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"I'm curious, where do you live?", std::nullopt, true},
        {"  i am asking: what do you do?", "Your name is Sam.", true},
        {"I\u2019m Tolvar. What do you do?", std::nullopt, true},
        {"My name is Tolvar, and yours?", std::nullopt, true},
        {"Imagine a free day: what do you do?", std::nullopt, false},
        {"You told me you like tea. Still true?", std::nullopt, true},
        {"You told me you like tea. Still true?", "Nothing is known yet.", true},
        {"You told me you like tea. Still true?", "I like tea and coffee", false},
        {"You said so. Right?", "You work in Oslo.", true},  // nothing kept after the claim
        {"You mentioned hiking and chess, right?", "You enjoy hiking.", false},  // exactly half found
        {"You mentioned hiking, chess and piano?", "You enjoy hiking.", true},
        {"Hi Sam! What do you do?", std::nullopt, true},
        {"Hi Sam! What do you do?", "Your NAME IS SAM.", false},
        {"Hi Sam! What do you do?", "People call me Sam", false},
        {"Hi Sam! What do you do?", "Your name is Samantha.", true},
        {"Hi Sam! What do you do?", "You work with Sam.", true},
        {"Hi there! What do you do?", std::nullopt, false},
        {"Hey there, what do you do?", std::nullopt, false},
        {"Sam, what do you do?", std::nullopt, true},
        {"Sam, what do you do?", "You go by Sam.", false},
        {"Great, what do you do?", std::nullopt, false},
        {"sam, what do you do?", std::nullopt, false},
        {"Sam. What do you do?", std::nullopt, false},  // no greeting needs the comma
        {"Dear Jo-Ann. What do you do?", std::nullopt, true},
    };
    for (const auto& c : cases) {
        // Keeps absent apart from empty. The view borrows from the case, which lives until the
        // loop ends.
        const auto known = c.known ? std::optional<std::string_view>(*c.known) : std::nullopt;
        const auto got = accepted_question(c.reply, InterviewTopic::work_study, known);
        // Stops the test here, since the lines below dereference the result.
        ASSERT_TRUE(got) << c.reply;
        EXPECT_EQ(*got == fixed, c.refused) << c.reply << " / " << c.known.value_or("(none)") << " → " << *got;
        // An accepted reply comes back cleaned but otherwise unchanged.
        if (!c.refused) {
            EXPECT_EQ(got, clean_question(c.reply)) << c.reply;
        }
    }
    // Cleaning comes first: this reply also speaks as the person, but it holds no question, so the
    // result is nothing at all and not the fixed question.
    EXPECT_EQ(accepted_question("I'm a nurse at the hospital.", InterviewTopic::goals, std::nullopt), std::nullopt);
}

TEST(InterviewRecords, ProgressTopicsAndExchangesReadAndWrite) {
    auto read = [](std::string_view text) { return read_progress(json::parse(text).value()); };
    // The loosest form that still reads: a topic may be a string or an object with one null
    // member, keys may come in another order, the unknown "x" is ignored, and counts, current and
    // question may be absent.
    auto minimal = read(R"({"done":["people"],"blocked":[{"goals":null}],"saved":[{"memoryId":"m1","topic":"people"}],"x":1})");
    ASSERT_TRUE(minimal) << minimal.error().text();
    InterviewProgress want;
    want.done = {InterviewTopic::people};
    want.blocked = {InterviewTopic::goals};
    want.saved = {{InterviewTopic::people, "m1"}};
    EXPECT_EQ(*minimal, want);
    // Writing has one form only: topics as strings, topic before memoryId, and null for what isn't
    // set. completed_once has no entry until it is set.
    EXPECT_EQ(json::dump(to_json(want)),
              R"({"done":["people"],"blocked":["goals"],"counts":{},"current":null,"question":null,"saved":[{"topic":"people","memoryId":"m1"}]})");
    // Fills the fields that were still at their defaults, so the round trip below covers them too.
    want.counts = {{InterviewTopic::people, 2}};
    want.current = InterviewTopic::routines;
    want.question = "Who cooks?";
    want.completed_once = true;
    EXPECT_EQ(read(json::dump(to_json(want))), want) << "a written record reads back";
    // A saved entry may also be an array, read by position: the topic, then the memory id.
    auto as_array = read(R"({"done":[],"blocked":[],"saved":[["goals","m2"]]})");
    ASSERT_TRUE(as_array) << as_array.error().text();
    EXPECT_EQ(as_array->saved, (std::vector<InterviewSaved>{{InterviewTopic::goals, "m2"}}));

    // Each record breaks one rule, and the exact message is part of what is checked. An object
    // naming two topics is refused as a whole, and a negative count is refused, not wrapped round
    // to a large number.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {R"({"done":[],"blocked":[]})", "missing field `saved`"},
        {R"({"done":["nap"],"blocked":[],"saved":[]})",
         "unknown variant `nap`, expected one of `about_you`, `work_study`, `people`, `routines`, `preferences`, "
         "`personality`, `goals`"},
        {R"({"done":[{"people":1}],"blocked":[],"saved":[]})", "invalid type: integer `1`, expected unit"},
        {R"({"done":[{"people":null,"goals":null}],"blocked":[],"saved":[]})", "invalid type: map, expected string or map"},
        {R"({"done":[],"blocked":[],"saved":[{"topic":"people"}]})", "missing field `memoryId`"},
        {R"({"done":[],"blocked":[],"counts":{"people":-1},"saved":[]})", "invalid type: integer `-1`, expected u32"},
    };
    for (const auto& [text, error] : refused) {
        auto got = read(text);
        // There is no error to read on a success, so the test must stop first.
        ASSERT_FALSE(got) << text;
        EXPECT_EQ(got.error().what, error) << text;
    }

    // Object and array forms may be mixed within one list.
    auto exchanges = read_exchanges(json::parse(R"([{"question":"Q?","answer":"A"},["Q2?","A2"]])").value());
    ASSERT_TRUE(exchanges) << exchanges.error().text();
    EXPECT_EQ(*exchanges, (std::vector<InterviewExchange>{{"Q?", "A"}, {"Q2?", "A2"}}));
    EXPECT_EQ(read_exchange(json::parse(R"({"question":"Q?"})").value()).error().what, "missing field `answer`");
    // An array has no field names, so its error tells the length where the object form names the
    // missing field.
    EXPECT_EQ(read_exchange(json::parse(R"(["Q?"])").value()).error().what,
              "invalid length 1, expected struct InterviewExchange with 2 elements");
}

}  // namespace
}  // namespace tolvar::testing
