// The capture word tools, their tables, the remember intents and the
// remember rewrite: pure text functions, tested as tables.
#include <gtest/gtest.h>

#include "chat/capture.h"
#include "chat/memory_bridge.h"
#include "chat/remember_intent.h"
#include "chat/remember_rewrite.h"

namespace tolvar::chat {
namespace {

using namespace capture;

// Pins both the size of each table and the absence of repeats, so adding or removing a word means
// changing the number here too. Entries are compared byte for byte: the same word in two letter
// cases would count as two.
TEST(CaptureTables, HoldTheirCountsWithoutRepeats) {
    struct Table {
        const char* name;
        std::span<const std::string_view> words;
        std::size_t count;
    };
    const Table tables[] = {
        {"REMEMBER_PHRASES", REMEMBER_PHRASES, 21}, {"FILLER_WORDS", FILLER_WORDS, 6},
        {"STATEMENT_VERBS", STATEMENT_VERBS, 55},   {"FIRST_PERSON_WORDS", FIRST_PERSON_WORDS, 45},
        {"LEADING_FILLERS", LEADING_FILLERS, 13},   {"STOP_WORDS", STOP_WORDS, 134},
        {"CONTRACTIONS", CONTRACTIONS, 36},         {"VAGUE_WORDS", VAGUE_WORDS, 27},
        {"OPINION_WORDS", OPINION_WORDS, 84},       {"CHIT_CHAT_PHRASES", CHIT_CHAT_PHRASES, 220},
        {"INTERJECTIONS", INTERJECTIONS, 18},       {"QUESTION_WORDS", QUESTION_WORDS, 40},
        {"REQUEST_VERBS", REQUEST_VERBS, 101},      {"ADVICE_VERBS", ADVICE_VERBS, 8},
        {"LINKING_WORDS", LINKING_WORDS, 15},       {"CODE_PHRASES", CODE_PHRASES, 6},
        {"CODE_VERBS", CODE_VERBS, 10},             {"WISH_VERBS", WISH_VERBS, 7},
    };
    // The checks are EXPECT and not ASSERT, so one run reports the state of all tables instead of
    // stopping at the first that changed.
    for (const auto& t : tables) {
        EXPECT_EQ(t.words.size(), t.count) << t.name;
        std::set<std::string_view> distinct(t.words.begin(), t.words.end());
        // The distinct entries are measured against the expected count, not against the table's
        // own size. A table that grew from 6 to 7 different words therefore fails here as well as
        // on the size check.
        EXPECT_EQ(distinct.size(), t.count) << t.name << " repeats an entry";
    }
}

TEST(CaptureWords, WordsSentencesAndOffsetKeepingLowerCase) {
    // The curly apostrophe comes back as a straight one and stays inside the word, while the
    // quotes around 'now' are stripped. Word tables written with straight apostrophes can then
    // match either spelling.
    EXPECT_EQ(words("Don\u2019t STOP 'now'"), (std::vector<std::string>{"don't", "stop", "now"}));
    const std::string text = "Hi. How are you?\n\nFine";
    // Spans are half-open byte ranges, here 0:3, 3:16 and 18:22. The space after "Hi." opens the
    // second span, and the two newlines at 16 and 17 belong to none, so joining the spans does not
    // rebuild the text.
    const auto spans = sentence_spans(text);
    // Must stop the test on a mismatch, since the lines below index three spans.
    ASSERT_EQ(spans.size(), 3u);
    EXPECT_EQ(text.substr(spans[0].first, spans[0].second - spans[0].first), "Hi.");
    EXPECT_EQ(text.substr(spans[1].first, spans[1].second - spans[1].first), " How are you?");
    EXPECT_EQ(text.substr(spans[2].first, spans[2].second - spans[2].first), "Fine");
    // A letter is lowered when its lower case takes as many UTF-8 bytes: U+00C0 and U+00E0 both
    // take two. U+1E9E takes three bytes and its lower case two, so it stays, as does U+0130.
    // Offsets found in the lowered text thus still fit the original.
    EXPECT_EQ(lowercase_keeping_offsets("\u0130\u1E9E\u00C0X"), "\u0130\u1E9E\u00E0x");
    EXPECT_TRUE(phrase_at("remember that", 0, "remember"));
    // A phrase has to end at a word boundary; being a prefix of a longer word is no match.
    EXPECT_FALSE(phrase_at("remembering", 0, "remember"));
}

TEST(CaptureWords, RememberRequestsAndTheirSpans) {
    struct Case {
        std::string message;
        // Pairs of the text to keep and its "start:end" position in the message; an empty list
        // means nothing was asked for.
        std::vector<RememberRequest> want;
    };
    const Case cases[] = {
        {"Remember that I live in Paris and I work at a bank.",
         {{"I live in Paris", "14:29"}, {"I work at a bank.", "34:51"}}},
        {"I love hiking. Remember that.", {{"I love hiking.", "0:14"}}},
        {"My name is Sam, remember that.", {{"My name is Sam", "0:14"}}},
        {"remember this", {}},
        {"Remembering things is hard", {}},
        {"Please remember: my wife is Sara and she likes tea", {{"my wife is Sara and she likes tea", "17:50"}}},
        {"\u062A\u0630\u0643\u0631 \u0623\u0646 \u0627\u0633\u0645\u064A \u0633\u0627\u0631\u0629",
         {{"\u0627\u0633\u0645\u064A \u0633\u0627\u0631\u0629", "14:31"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(remember_requests(c.message), c.want) << c.message;
}

TEST(CaptureWords, TheFiveDetectors) {
    struct Case {
        std::string text;
        bool chit_chat, lacks, task, self;
    };
    const Case cases[] = {
        {"Thanks!!", true, false, false, false},
        {"haha haha", true, false, false, false},
        {"something nice", true, true, false, false},
        {"I live in Oslo.", false, false, false, true},
        {"", false, false, false, false},
        {"I like it", true, true, false, true},
        {"I like tea", false, false, false, true},
        {"Write a poem about cats.", false, false, true, false},
        {"Please summarise this article", false, false, true, false},
        {"A python function that returns the median", false, false, true, false},
        {"Write a poem. I love cats.", false, false, false, true},
        {"Suggest a name for my cat", false, false, false, false},
        {"Name of the capital", false, false, false, false},
        {"What is the capital of France?", false, false, false, false},
        {"My brother lives in Rome", false, false, false, true},
        {"Remind me to call mom", false, false, false, true},
        {"Do I need a visa?", false, false, false, false},
        {"I want you to be brief", false, false, false, false},
        {"Tell me a joke", false, false, false, false},  // "me" is first-person here
    };
    // Each row goes through all four detectors, so a change that moves a text from one to another
    // shows up on both sides.
    for (const auto& c : cases) {
        EXPECT_EQ(is_chit_chat(c.text), c.chit_chat) << "chit-chat: " << c.text;
        EXPECT_EQ(lacks_substance(c.text), c.lacks) << "lacks substance: " << c.text;
        EXPECT_EQ(is_task_request(c.text), c.task) << "task: " << c.text;
        EXPECT_EQ(speaks_about_self(c.text), c.self) << "about self: " << c.text;
    }
}

TEST(MemoryBridgeWords, QuestionWordsContentWordsAndSnippets) {
    // Outer spaces vanish and the curly apostrophe is straightened, the same shape the next two
    // calls are given by hand.
    EXPECT_EQ(memory_bridge::normalize_question("  I\u2019m HERE "), (std::vector<std::string>{"i'm", "here"}));
    // The contraction "i'm" does not count as a mention of self, whereas the separate word "me"
    // does.
    EXPECT_FALSE(memory_bridge::mentions_self({"i'm", "here"}));
    EXPECT_TRUE(memory_bridge::mentions_self({"tell", "me"}));
    // "The" and "person's" are dropped, leaving the words that can tell one memory from another.
    EXPECT_EQ(memory_bridge::content_words("The person's dog, Rex!"), (std::vector<std::string>{"dog", "rex"}));
    EXPECT_TRUE(memory_bridge::shares_content_word({"dog"}, "My dog barks"));
    // No content words means no match, never a match with everything.
    EXPECT_FALSE(memory_bridge::shares_content_word({}, "My dog barks"));
    // Runs of spaces, tabs and newlines shrink to one space, and the ends are trimmed.
    EXPECT_EQ(memory_bridge::snippet("  a\n\tb  "), "a b");
    EXPECT_EQ(memory_bridge::snippet(std::string(160, 'x')), std::string(160, 'x'));
    // The limit of 160 includes the ellipsis: 200 letters become 159 plus one mark. It counts
    // characters, as that mark alone takes three bytes. Exactly 160 letters pass uncut.
    EXPECT_EQ(memory_bridge::snippet(std::string(200, 'x')), std::string(159, 'x') + "\u2026");
}

TEST(RememberIntents, SentencesReadAsNoneBareOrFact) {
    using K = remember_intent::SentenceIntent::Kind;
    struct Case {
        std::string sentence;
        K kind;
        // Filled for a fact and empty for the other two kinds.
        std::string fact;
    };
    // Small differences decide these rows. "please" leaves a request bare, but "kindly" is taken
    // as the fact. A greeting needs its comma: "Hey, remember" is read, "Hey remember" is not,
    // while "Okay so also" needs none. "Save that" accepts "my flight is at 9" yet refuses "the
    // report is due Friday". A fact keeps its final full stop but loses question marks, so "my son
    // is 7?" gives "my son is 7".
    const Case cases[] = {
        {"Remember.", K::bare_request, ""},
        {"Remember please.", K::bare_request, ""},
        {"Remember kindly.", K::fact, "kindly."},
        {"Remember that.", K::bare_request, ""},
        {"Remember that it.", K::bare_request, ""},
        {"Remember that my sister is Dana.", K::fact, "my sister is Dana."},
        {"remember my sister is Dana", K::fact, "my sister is Dana"},
        {"Remember this for later", K::fact, "this for later"},
        {"Save this for later.", K::bare_request, ""},
        {"Store it in my memory", K::bare_request, ""},
        {"Record the details into memory please", K::bare_request, ""},
        {"Save this information: my bike is blue", K::no_request, ""},
        {"Save that my flight is at 9", K::fact, "my flight is at 9"},
        {"Save that file", K::no_request, ""},
        {"Save that the report is due Friday", K::no_request, ""},
        {"Can you remember that my son is 7?", K::fact, "my son is 7"},
        {"Do you remember my son?", K::no_request, ""},
        {"Remember my son's age?", K::no_request, ""},
        {"Okay so also remember that I am tall", K::fact, "I am tall"},
        {"Hey remember that I am tall", K::no_request, ""},
        {"Hey, remember that I am tall", K::fact, "I am tall"},
        {"Thanks, and remember that I am tall", K::no_request, ""},
        {"Thanks - remember that I am tall", K::fact, "I am tall"},
        {"Don't forget.", K::bare_request, ""},
        {"Don\u2019t forget this.", K::bare_request, ""},
        {"Do not forget that.", K::bare_request, ""},
        {"Dont forget that I start at 8.", K::fact, "I start at 8."},
        {"Make a note of this.", K::bare_request, ""},
        {"Make a note of my address", K::no_request, ""},
        {"Keep in mind.", K::bare_request, ""},
        {"Keep that in mind", K::bare_request, ""},
        {"Keep in mind that Dana is vegan", K::fact, "Dana is vegan"},
        {"Write that down please", K::bare_request, ""},
        {"Write down that I fly Monday", K::fact, "I fly Monday"},
        {"Note down my gate is 4", K::fact, "my gate is 4"},
        {"Note.", K::no_request, ""},
        {"Could you remember that I fly on Monday??", K::fact, "I fly on Monday"},
    };
    for (const auto& c : cases) {
        const auto got = remember_intent::parse_sentence(c.sentence);
        EXPECT_EQ(got.kind, c.kind) << c.sentence;
        // Compared for all kinds, so a refused sentence that still carries a fact fails too.
        EXPECT_EQ(got.fact, c.fact) << c.sentence;
    }
}

TEST(RememberIntents, WholeMessagesAndTheLogLine) {
    using remember_intent::extract;
    // Blank text and a lone bare request both give no value, as there is nothing to keep.
    EXPECT_EQ(extract("  "), std::nullopt);
    // A message without any request is itself the fact, with its ends trimmed.
    EXPECT_EQ(extract("I like tea. "), "I like tea.");
    EXPECT_EQ(extract("Remember this."), std::nullopt);
    // A bare request hands back the text before it and drops out of the result itself.
    EXPECT_EQ(extract("My sister's birthday is 4 May. Remember that."), "My sister's birthday is 4 May.");
    // Sentences after the fact stay with it, so "She" keeps the name it refers to.
    EXPECT_EQ(extract("Remember that my sister is Dana. She lives in Oslo."), "my sister is Dana. She lives in Oslo.");
    const auto found = remember_intent::first_in_sentences("I am tall. Remember that.");
    // The index counts sentences from zero.
    EXPECT_EQ(found.sentence_index, 1u);
    EXPECT_EQ(found.intent.kind, remember_intent::SentenceIntent::Kind::bare_request);

    // The log line reports presence as yes or no plus a count. Neither the "x" nor the other text
    // passed below appears in it, which keeps remembered words out of the log.
    EXPECT_EQ(remember_intent::prompt_memory_log(std::nullopt, std::nullopt, false, 0),
              "memory in the prompt: profile no, matched 0, nothing-stored note no, this-conversation limit no");
    EXPECT_EQ(remember_intent::prompt_memory_log("x", "NO STORED MEMORY MATCHES this", true, 3),
              "memory in the prompt: profile yes, matched 3, nothing-stored note yes, this-conversation limit no");
}

TEST(RememberRewrite, RulesNamesAndThirdPerson) {
    using namespace remember_rewrite;
    const std::pair<std::string, std::string> rules[] = {
        {"my name is sam", "Your name is Sam."},
        {"Hi! I'm Dana Lee, a nurse", "Your name is Dana Lee a nurse."},
        {"I am allergic to nuts", "You are allergic to nuts."},
        {"I'm vegan", "You're vegan."},
        {"This is Sam Lee Brown from work", "Your name is Sam Lee Brown from work."},
        {"This is my dog Rex", "Your name is your dog Rex."},
        {"Hello!", "Hello!"},
        {"I am Sam and I like tea", "You are Sam and you like tea."},
        {"my sister's name is Ana", "Your sister's name is Ana."},
        {"  ", ""},
    };
    for (const auto& [fact, want] : rules) EXPECT_EQ(second_person(fact), want) << fact;
    // Capitalising stops at "the", so "builder" is left alone.
    EXPECT_EQ(capitalise_name("you are called bob the builder"), "you are called Bob the builder");
    // Both names are raised. The double space before them survives, but the space before the comma
    // goes.
    EXPECT_EQ(capitalise_name("Your name is  ana lee , hi"), "Your name is  Ana Lee, hi");

    // The verb changes after the subject and again after "and", and an adverb such as "usually" is
    // stepped over. Unlike second_person, no full stop is added. Without the leading "The", the
    // text is returned as it came.
    const std::pair<std::string, std::string> third[] = {
        {"The user likes tea and drinks coffee.", "You like tea and drink coffee."},
        {"The person usually works from home", "You usually work from home"},
        {"The user's dog is Rex", "Your dog is Rex"},
        {"The user studies law", "You study law"},
        {"User likes tea", "User likes tea"},
    };
    for (const auto& [fact, want] : third) EXPECT_EQ(from_third_person(fact), want) << fact;
    // "es" comes off after o, ch, ss and x, "ies" becomes "y", and otherwise a plain "s" goes, so
    // "Likes" gives "Like". "kiss" and "doesn't" must survive although they hold an s near the
    // end.
    const std::pair<std::string, std::string> verbs[] = {{"goes", "go"},     {"watches", "watch"}, {"misses", "miss"},
                                                         {"fixes", "fix"},   {"kiss", "kiss"},     {"doesn't", "doesn't"},
                                                         {"Likes", "Like"}, {"studies", "study"}, {"buses", "bus"}};
    for (const auto& [verb, want] : verbs) EXPECT_EQ(verb_after_you(verb), want) << verb;
}

}  // namespace
}  // namespace tolvar::chat
