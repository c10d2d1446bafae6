// The instant memory rules: the facts a message states without a model,
// as one table of messages, and the word tables they read.
#include <gtest/gtest.h>

#include <set>

#include "chat/instant.h"
#include "chat/instant_tables.h"

namespace tolvar::chat::instant {

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of Found and
// outside the unnamed one below. The label is looked up by the enum's number, so kind_labels has
// to keep the order of Kind.
void PrintTo(const Found& f, std::ostream* os) {
    *os << "{" << f.fact << " " << f.span << " " << kind_labels[static_cast<std::size_t>(f.kind)] << "}";
}

namespace {

TEST(InstantTables, HoldTheirCountsWithoutRepeats) {
    struct Table {
        const char* name;
        std::span<const std::string_view> words;
        std::size_t count;
    };
    // Adding or removing a word in a table means changing its count here as well.
    const Table all[] = {
        {"ABBREVIATIONS", tables::ABBREVIATIONS, 16},       {"ARABIC_MARKERS", tables::ARABIC_MARKERS, 10},
        {"ENGLISH_MARKERS", tables::ENGLISH_MARKERS, 21},   {"ARABIC_BLOCKING", tables::ARABIC_BLOCKING, 34},
        {"NON_NAMES", tables::NON_NAMES, 150},              {"CALL_ME_ADJECTIVES", tables::CALL_ME_ADJECTIVES, 19},
        {"HEDGES", tables::HEDGES, 8},                      {"AR_PREFER_NOUNS", tables::AR_PREFER_NOUNS, 26},
        {"EN_RELATIONS", tables::EN_RELATIONS, 16},         {"EN_PLACE", tables::EN_PLACE, 11},
        {"EN_HEALTH", tables::EN_HEALTH, 14},               {"AR_FAMILY", tables::AR_FAMILY, 9},
        {"AR_NAME", tables::AR_NAME, 6},                    {"PLACE_COMPANIONS", tables::PLACE_COMPANIONS, 5},
    };
    for (const auto& t : all) {
        EXPECT_EQ(t.words.size(), t.count) << t.name;
        // A set drops repeats, so its size falls below the table's as soon as one word occurs
        // twice.
        EXPECT_EQ(std::set<std::string_view>(t.words.begin(), t.words.end()).size(), t.words.size()) << t.name;
    }
}

TEST(InstantRules, FactsOfMessages) {
    using enum Kind;
    const std::string long_place(190, 'a');
    struct Case {
        std::string text;
        bool arabic;
        std::vector<Found> want;
    };
    const Case cases[] = {
        {"My name is sara.", false, {{"Your name is Sara.", "0:15", name}}},
        {"call me sara", false, {}},
        {"Call me Sara", false, {{"Your name is Sara.", "0:12", name}}},
        {"call me Crazy", false, {}},
        {"Call me Crazy", false, {}},
        {"I\u2019m called Bob", false, {{"Your name is Bob.", "0:16", name}}},
        {"My name is the best", false, {}},
        {"My name is John Smith, and I live in Leeds", false, {{"Your name is John Smith.", "0:21", name}}},
        {"I live in Paris with my wife", false, {{"You live in Paris.", "0:15", place}}},
        {"I live in here", false, {}},
        {"I would love to live in Rome", false, {}},
        {"Maybe I'm vegan", false, {}},
        {"Is my wife called Sara?", false, {}},
        {"My wife is Sara.", false, {{"Your wife is Sara.", "0:15", family}}},
        {"Dr. smith is my doctor. I'm allergic to nuts.", false, {{"You're allergic to nuts.", "24:44", health}}},
        {"I work at Acme Co. ltd in Leeds", false, {{"You work at Acme Co. ltd in Leeds.", "0:31", place}}},
        {"I live in Flat 3.5 near the park", false, {{"You live in Flat 3.5 near the park.", "0:32", place}}},
        {"I was born in Cairo", false, {{"You were born in Cairo.", "0:19", birthday}}},
        {"I prefer metric", false, {{"You prefer metric.", "0:15", units}}},
        {"I don't like mushrooms", false, {{"You don't like mushrooms.", "0:22", preference}}},
        {"I don't like it", false, {}},
        {"My name is sara. I speak Arabic and English!", false,
         {{"Your name is Sara.", "0:15", name}, {"You speak Arabic and English.", "17:43", language}}},
        {"I live in " + long_place, false, {{"You live in " + long_place + ".", "0:200", place}}},
        {"I live in " + long_place + "a", false, {}},
        {"My name is Sara.", true, {}},
        {"اسمي سارة", true, {{"اسمي سارة.", "0:17", name}}},
        {"أسمي سارة", true, {{"أسمي سارة.", "0:17", name}}},
        {"امي تريد قهوة", true, {}},
        {"ابي اكل", true, {}},
        {"افضل القهوة", true, {{"افضل القهوة.", "0:21", preference}}},
        {"افضل مطعم في الرياض", true, {}},
        // The cut is found in the folded text and lands after the marks it dropped.
        {"أُفضّل القهوة لكن أريد شايا", true, {{"أُفضّل القهوة.", "0:25", preference}}},
        {"اسمي سارة؟", true, {}},
    };
    // Whole lists are compared, so an extra fact, another order or a span one byte off fails the
    // case.
    for (const auto& c : cases) EXPECT_EQ(find_facts(c.text, c.arabic), c.want) << c.text;
}

TEST(InstantRules, FoldingKeepsTheSourceOffsets) {
    // The vowel mark is dropped and the hamza folded away. The offsets have one entry per folded
    // character, not per byte: the first letter starts at 0, the mark fills bytes 2 and 3, so the
    // next letter starts at 4, the space at 6 and b at 7.
    const auto folded = normalize_arabic("أُم b");
    EXPECT_EQ(folded.text, "ام b");
    EXPECT_EQ(folded.offsets, (std::vector<std::size_t>{0, 4, 6, 7}));
    // Only the first letter of each space-separated word is raised, so "marie" after the hyphen
    // stays small.
    EXPECT_EQ(stated_name("My name's anne-marie o'neil"), "Anne-marie O'neil");
    EXPECT_EQ(stated_name("I go by dj"), std::nullopt);
    // Several filler words in a row still count as filler.
    EXPECT_TRUE(is_filler("really much here"));
    EXPECT_FALSE(is_filler("Leeds"));
}

}  // namespace
}  // namespace tolvar::chat::instant
