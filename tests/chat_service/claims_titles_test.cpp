/*
 * Checks how sentences that claim something about memory are recognised and cut from a chat reply,
 * and how a model's answer becomes a chat title. The claim tests go from predicates over one
 * sentence, to the stripper that takes such a predicate, to filtered_answer, which joins the
 * cutting with the outcome of a save. The title test runs answers through accepted_title against
 * one fixed message. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "chat/service/claims.h"
#include "chat/service/finish.h"
#include "chat/service/titles.h"

namespace tolvar::testing {
namespace {

namespace cs = chat::service;

TEST(MemoryClaims, SentenceTests) {
    struct Case {
        const char* sentence;
        bool promise, saved, recall;
    };
    const Case cases[] = {
        {"I'll remember that for you.", true, true, false},
        {"A card will appear so you can choose.", true, false, false},
        {"I will recommend memory foam for your memory of sleep.", false, false, false},
        {"I've noted", false, true, false},
        {"I've noted it", false, true, false},
        {"I've noted the weather", false, false, false},
        {"I have noted the weather in my memories list", false, true, false},
        {"I've saved that in your list, remember.", false, true, false},
        {"I just saved items, remember.", false, false, false},  // "saved items" is no save-verb phrase
        {"I just saved it to your list, remember.", false, true, false},
        {"I saved it to the list.", false, false, false},
        {"I recall that you like tea.", false, false, true},
        {"I recall the capital is Paris.", false, false, false},
        {"I\u2019ll keep that in mind!", true, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cs::promises_to_remember(c.sentence), c.promise) << c.sentence;
        EXPECT_EQ(cs::claims_saved(c.sentence), c.saved) << c.sentence;
        EXPECT_EQ(cs::claims_recall(c.sentence), c.recall) << c.sentence;
    }
}

TEST(MemoryClaims, StripKeepsCodeAndUntouchedText) {
    auto promise = [](std::string_view s) { return cs::promises_to_remember(s); };
    // Once a sentence is cut the result is trimmed at both ends; the next case shows that text
    // with nothing to cut keeps even its outer spaces.
    EXPECT_EQ(cs::strip_sentences("  Sure. I'll remember that for you.", promise), "Sure.");
    EXPECT_EQ(cs::strip_sentences("  Nothing to cut.  ", promise), "  Nothing to cut.  ");
    // A reply that would be cut to nothing becomes "Okay.", so the reader never gets an empty
    // message.
    EXPECT_EQ(cs::strip_sentences("I'll remember that for you.", promise), "Okay.");
    EXPECT_EQ(cs::strip_sentences("Here:\n```\nI'll remember that for you.\n```\nI'll remember that for you.", promise),
              "Here:\n```\nI'll remember that for you.\n```");
    EXPECT_EQ(cs::strip_sentences("Code ```I'll remember that for you.", promise),
              "Code ```I'll remember that for you.");
    // A decimal point cuts a sentence; each half is tested on its own.
    EXPECT_EQ(cs::strip_sentences("Pi is 3.14 and I'll remember that for you. Bye", promise), "Pi is 3. Bye");
}

TEST(MemoryClaims, RememberOutcomeSentences) {
    cs::RememberOutcome asks{std::nullopt, "asks"};
    EXPECT_EQ(cs::filtered_answer("Paris is lovely.", asks, 0),
              "I haven't saved that yet: choose Replace or Keep both on the card. Paris is lovely.");
    cs::RememberOutcome secret{std::nullopt, "secret"};
    // A bare "Okay." is replaced by the outcome's sentence, where a reply with content has it put
    // in front.
    EXPECT_EQ(cs::filtered_answer("Okay.", secret, 0), "I couldn't save that.");
    cs::RememberOutcome priv{std::nullopt, "private"};
    // Admitting the failure is not enough in a private chat: the notice still goes in front,
    // unless the reply itself mentions the private chat as the next case does.
    EXPECT_EQ(cs::filtered_answer("I couldn't save that.", priv, 0),
              "I couldn't save that in this private chat. I couldn't save that.");
    EXPECT_EQ(cs::filtered_answer("This private chat: not saved.", priv, 0), "This private chat: not saved.");
    EXPECT_TRUE(cs::acknowledges_not_saved("I couldn\u2019t save that"));
    // A recall claim stays when the reply used memories.
    EXPECT_EQ(cs::filtered_answer("I recall you like tea.", std::nullopt, 1), "I recall you like tea.");
    EXPECT_EQ(cs::filtered_answer("Tea. I recall you like tea.", std::nullopt, 0), "Tea.");
    EXPECT_EQ(cs::memory_ref_count(R"([{"memoryId":"a"},{"memoryId":"b"}])"), 2u);
    EXPECT_EQ(cs::memory_ref_count("not json"), 0u);
}

TEST(ChatTitles, CleaningAndTheRefusals) {
    const std::string message = "Plan a weekend trip to the coast with the children";
    struct Case {
        const char* answer;
        std::optional<std::string> title;
    };
    // Blank lines, wrapping quotes and backticks, a final full stop and a "Title:" label are
    // removed before the checks. A colon, question mark or ellipsis left inside the title refuses
    // it.
    const Case cases[] = {
        {"\n  \nWeekend coast trip plan", "Weekend coast trip plan"},
        {"\"`Weekend coast trip.`\"", "Weekend coast trip"},
        {"Title: Coast trip planning", "Coast trip planning"},
        {"Weekend trip\u2026 coast", std::nullopt},
        {"Weekend trip? coast", std::nullopt},
        {"Coast trip", std::nullopt},
        {"Plan weekend coast trip with children and more", std::nullopt},  // nine words
        {"Plan weekend coast trip with children Paris", std::nullopt},  // "paris" is not in the message
        {"Plan weekend coast trip with the children", "Plan weekend coast trip with the children"},
        {"Coast trip with 2 children", std::nullopt},  // a word with no letter
        {"Trip: the coast plan", std::nullopt},
        {"Weekend trip to the", std::nullopt},
        {"Can you plan trips", std::nullopt},
        {"How to plan coast trips", "How to plan coast trips"},  // "trips" matches "trip"
        {"Plan a weekend trip", std::nullopt},                   // only the message's start
        {"Weekend trip to Paris", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(cs::accepted_title(c.answer, message), c.title) << c.answer;
    // Cut to 60 characters before the checks.
    EXPECT_EQ(cs::accepted_title("Coastlines coastlines coastlines coastlines coastlines coastlines", message),
              "Coastlines coastlines coastlines coastlines coastlines coast");
}

}  // namespace
}  // namespace tolvar::testing
