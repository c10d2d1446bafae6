// The turn prompt: its fixed texts, both styles, the model-size rule, the
// question detectors and the third-person rewriting.
#include <gtest/gtest.h>

#include "chat/prompt.h"

namespace tolvar::chat::prompt {
namespace {

// Joins parts with a blank line, the way the expected prompts are laid out. The separator depends
// on what has been gathered so far, so nothing stands before the first part: {"a", "b"} gives
// "a\n\nb".
std::string join(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto p : parts) out += (out.empty() ? "" : "\n\n") + std::string(p);
    return out;
}

TEST(TurnPromptTexts, AreTheirExactLengths) {
    // Pins the text by its byte count, so an edit that changes its length fails here first. The
    // edited prompt further down cuts at 484 and relies on this number.
    EXPECT_EQ(BUILTIN_ASSISTANT_PROMPT.size(), 485u);
    EXPECT_EQ(MATCHED_FACTS_HEADER.size(), 173u);
    EXPECT_TRUE(SMALL_TALK_RULE.starts_with("For small talk \u2014 a greeting"));
    EXPECT_TRUE(FACTS_HEADER.ends_with("never as \"I\" or \"my\"):"));
}

TEST(TurnPrompt, GoldenSystemPromptsForEachRoute) {
    const std::string profile = "About you:\n- you like tea";
    TurnPromptInput base;
    base.assistant_prompt = BUILTIN_ASSISTANT_PROMPT;
    base.builtin_assistant = true;
    base.memory_on = true;
    base.profile_block = profile;
    // A greeting asks nothing about the user, so the profile set above has to stay out of the
    // short style.
    base.question = "Hi";

    auto small = base;
    EXPECT_EQ(turn_prompt(small).system_prompt, join({SHORT_PROMPT, SMALL_TALK_RULE}));
    EXPECT_EQ(turn_prompt(small).memory_preface, std::nullopt) << "no matched block and no memory question";

    auto large = base;
    large.full_style = true;
    // Full style puts the profile last in the system prompt. Its heading stays as written, and
    // only the "- you" lines turn into third person.
    EXPECT_EQ(turn_prompt(large).system_prompt, join({BUILTIN_ASSISTANT_PROMPT, MEMORY_CONDUCT_RULES, SUPPORT_RULE,
                                                      SMALL_TALK_RULE, "About you:\n- The user likes tea"}));

    // Swapping the last character keeps the length at 485, and builtin_assistant stays true. The
    // small-talk rule must still drop out, so it hangs on the text itself, not on its length or
    // the flag.
    const std::string edited = std::string(BUILTIN_ASSISTANT_PROMPT).substr(0, 484) + "!";
    auto changed = large;
    changed.assistant_prompt = edited;
    EXPECT_EQ(turn_prompt(changed).system_prompt,
              join({edited, MEMORY_CONDUCT_RULES, SUPPORT_RULE, "About you:\n- The user likes tea"}));

    auto no_offers = small;
    no_offers.no_offers = true;
    // The no-offer rule comes after the small-talk rule, since the comparison covers order as well
    // as content.
    EXPECT_EQ(turn_prompt(no_offers).system_prompt, join({SHORT_PROMPT, SMALL_TALK_RULE, NO_OFFER_RULE}));

    auto server = large;
    server.chat_server = true;
    // With a chat server the profile goes in word for word, still saying "you".
    EXPECT_EQ(turn_prompt(server).system_prompt, join({BUILTIN_ASSISTANT_PROMPT, MEMORY_CONDUCT_RULES, SUPPORT_RULE,
                                                       SMALL_TALK_RULE, profile}));

    auto nothing = TurnPromptInput{};
    nothing.full_style = true;
    // Full style alone adds nothing: without an assistant prompt or memory the result equals a
    // default TurnPrompt.
    EXPECT_EQ(turn_prompt(nothing), TurnPrompt{});

    // The system's own model takes everything in its system prompt.
    auto system = small;
    system.system_model = true;
    const std::string chess = std::string(MATCHED_FACTS_HEADER) + "\n- you play chess";
    system.matched_block = chess;
    // Both blocks lose their own headings and share one FACTS_HEADER, profile line first. The
    // question is still "Hi", so here it is the matched block that brings the facts in.
    const std::string facts = std::string(FACTS_HEADER) + "\n- The user likes tea\n- The user plays chess";
    EXPECT_EQ(turn_prompt(system).system_prompt, join({SHORT_PROMPT, SMALL_TALK_RULE, facts}));
    EXPECT_EQ(turn_prompt(system).memory_preface, std::nullopt);
}

TEST(TurnPrompt, CompactFactsAreListedOnceAndOnlyWhenWanted) {
    TurnPromptInput in;
    in.memory_on = true;
    in.profile_block = "Profile:\n- you like tea";
    // "you like tea" stands in both the profile and the matched block, so the merged list must
    // show it once, in the profile's place.
    const std::string matched = std::string(MATCHED_FACTS_HEADER) + "\n- you like tea\n- you study history";
    in.matched_block = matched;
    in.extra_block = "passages";
    in.question = "What do I drink?";
    EXPECT_EQ(turn_prompt(in).memory_preface,
              std::string(FACTS_HEADER) + "\n- The user likes tea\n- The user studies history\n\npassages");
    // The server keeps the "you" wording, but duplicates are still dropped and the extra block
    // still follows after a blank line.
    in.chat_server = true;
    EXPECT_EQ(turn_prompt(in).memory_preface,
              std::string(FACTS_HEADER) + "\n- you like tea\n- you study history\n\npassages");

    // A profile alone is not enough in the compact style: this request has no bearing on the user,
    // so no preface is made.
    TurnPromptInput poem;
    poem.memory_on = true;
    poem.profile_block = "Profile:\n- you like tea";
    poem.question = "Write a poem";
    EXPECT_EQ(turn_prompt(poem).memory_preface, std::nullopt);

    TurnPromptInput unknown;
    unknown.memory_on = true;
    unknown.no_memory_match = true;
    unknown.question = "What is my name?";
    EXPECT_EQ(turn_prompt(unknown).memory_preface, std::string(NO_MEMORY_MATCH_NOTE));
    // The note that nothing matched is the whole preface in both styles.
    unknown.full_style = true;
    EXPECT_EQ(turn_prompt(unknown).memory_preface, std::string(NO_MEMORY_MATCH_NOTE));
}

TEST(TurnPrompt, ThirdPersonFacts) {
    // Each ending has its own rule: "study" gives "studies" but "play" keeps its y, "watch" and
    // "fix" take "es", and the past form "went" is left alone. A line that doesn't open with "you"
    // or "your" keeps its start, "yours" is never touched, and an empty item loses its trailing
    // space.
    const std::pair<std::string, std::string> cases[] = {
        {"- you study history", "- The user studies history"}, {"- you watch films", "- The user watches films"},
        {"- you play chess", "- The user plays chess"},        {"- you went home", "- The user went home"},
        {"- your sister is a nurse", "- The user's sister is a nurse"}, {"- you're tired", "- The user is tired"},
        {"- you like tea", "- The user likes tea"},            {"- you carry yourself well", "- The user carries themselves well"},
        {"- you do yoga", "- The user does yoga"},             {"- you have a dog", "- The user has a dog"},
        {"- you fix bikes", "- The user fixes bikes"},         {"- I met you", "- I met you"},
        {"- Tea is yours and your cat's", "- Tea is yours and the user's cat's"},
        {"- ", "-"},
    };
    for (const auto& [line, want] : cases) EXPECT_EQ(third_person_fact(line), want) << line;
    // Carriage returns go, and lines that aren't list items pass through unchanged.
    EXPECT_EQ(third_person_block("Heading\r\n- you like tea\nother"), "Heading\n- The user likes tea\nother");
}

TEST(ModelSize, NamesCatalogueAndUnknownIds) {
    // True means large. A size in the name decides where there is one (7b is large, 3b is small),
    // and an id that gives no clue counts as large.
    const std::pair<std::string, bool> cases[] = {
        {"qwen2.5-7b-instruct", true},     {"llama-3.2-3b", false},         {"gemma-3-270m", false},
        {"system-apple-intelligence", false}, {"no-size-and-nowhere", true}, {"mixtral-a13b", true},
    };
    for (const auto& [id, large] : cases) EXPECT_EQ(model_size(id), large) << id;
    // An "m" suffix counts in thousandths of a "b", so 270m is 0.27. The comparison is exact, so
    // the result must be the very same double.
    EXPECT_EQ(size_in_name("gemma-3-270m"), 0.27);
    EXPECT_EQ(size_in_name("x-e4b-it"), 4.0);
    // A number without a size suffix is a version, not a size.
    EXPECT_EQ(size_in_name("v1.5"), std::nullopt);
}

TEST(QuestionDetectors, MemoryPersonAndCreativeWork) {
    EXPECT_TRUE(asks_about_memory("What is my name?"));
    // "me" alone would point to memory, but a request for creative work overrides it.
    EXPECT_FALSE(asks_about_memory("Can you write me a poem?"));
    EXPECT_FALSE(asks_about_memory("Write my essay."));
    EXPECT_FALSE(asks_about_memory("What is the capital?"));
    EXPECT_TRUE(asks_about_person("Who am I?"));
    EXPECT_TRUE(asks_about_person("What do you know about me?"));
    EXPECT_TRUE(asks_about_person("Tell me about myself"));
    EXPECT_TRUE(asks_about_person("what did I told you"));
    EXPECT_FALSE(asks_about_person("Who is she?"));
    EXPECT_TRUE(wants_memory("Who am I?"));
    EXPECT_TRUE(names_creative_work({"write", "a", "poem", "about", "cats"}));
    EXPECT_TRUE(names_creative_work({"write", "a", "story"}));
    // The noun alone isn't enough; the two accepted lists also have "write" in them.
    EXPECT_FALSE(names_creative_work({"my", "poem", "collection"}));
    // Each sentence keeps its end mark and the space before it, while the blank line splits the
    // text and is itself dropped.
    EXPECT_EQ(split_sentences("Hi. How are you?\n\nFine"),
              (std::vector<std::string_view>{"Hi.", " How are you?", "Fine"}));
}

}  // namespace
}  // namespace tolvar::chat::prompt
