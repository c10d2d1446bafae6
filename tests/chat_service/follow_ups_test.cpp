// Follow-up questions in process: a scripted provider "local" behind an
// engine gate that loads nothing unless asked, over a real encrypted store.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "chat/extras.h"
#include "chat/service/worker.h"
#include "chat/thread_store.h"
#include "chat/service/context_engine.h"
#include "service_fixture.h"
#include "settings/store.h"
#include "turn_fakes.h"

namespace tolvar::testing {
namespace {

struct FollowUps : ServiceFixture {
    std::shared_ptr<CountingGate> gate = std::make_shared<CountingGate>();
    std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
    std::shared_ptr<providers::ProviderRegistry> registry = std::make_shared<providers::ProviderRegistry>();
    std::string thread;

    void SetUp() override {
        registry->register_provider(provider);
        cs::ServiceSeams seams;
        seams.threads = threads;
        service = std::make_unique<cs::ChatService>(store.db, gate, registry, attachments,
                                                    cs::ChatPaths::under(store.dir.path()), cloud, worker, seams);
        // Three raw entries that should give two chips: the second loses its number, quotes and
        // spaces, and the blank third is dropped.
        provider->script = ScriptedProvider::pieces({R"({"questions": ["How cold is it?", " 2) 'And in May?' ", ""]})"});
        thread = chat_on("local/big-model");
    }
    // Makes a chat with one answered question; an empty `ref` leaves its model unset. The spaces
    // around the question let a test see that the transcript trims it.
    std::string chat_on(const std::string& ref) {
        auto t = store.thread();
        if (!ref.empty()) store.run([&](db::Connection& c) { return chat::ThreadStore(c).set_model_ref(t, ref); });
        auto q = store.add(t, chat::Role::user, "  Where is Oslo? ");
        store.add(t, chat::Role::assistant, "In Norway.", q.id);
        return t;
    }
    std::vector<std::string> ask(const std::string& t) {
        auto got = service->follow_ups(t);
        EXPECT_TRUE(got) << got.error().message();
        // An error becomes a list with one entry, so a test that expects no chips cannot take a
        // failure for an empty answer.
        return got.value_or(std::vector<std::string>{"failed"});
    }
    std::size_t asked() {
        std::lock_guard lock(provider->mutex);
        return provider->requests.size();
    }
};

TEST_F(FollowUps, TheLoadedModelIsAskedOnceWithTheTranscript) {
    // The loaded model differs from the chat's own "local/big-model", which shows that follow-ups
    // use what is already running.
    ASSERT_TRUE(gate->ensure_ready("tiny-loaded"));
    EXPECT_EQ(ask(thread), (std::vector<std::string>{"How cold is it?", "And in May?"}));
    // Stops here when nothing was asked, because front() on an empty list is undefined.
    ASSERT_EQ(asked(), 1u);
    const auto& r = provider->requests.front();
    EXPECT_EQ(r.model, "tiny-loaded");
    ASSERT_EQ(r.messages.size(), 2u);
    // Only the first 41 characters are compared, which is why the expected text ends inside a
    // word.
    EXPECT_EQ(r.messages[0].content.substr(0, 41), "Write up to three short follow-up questio");
    EXPECT_EQ(r.messages[1].content, "Person: Where is Oslo?\nAssistant: In Norway.");
    EXPECT_EQ(r.temperature, 0.0F);
    // The budget is set to 0, which differs from leaving it absent as the interview step does.
    EXPECT_EQ(r.reasoning_budget, 0u);
    EXPECT_EQ(r.max_tokens, 120u);
    EXPECT_TRUE(r.tools.empty());
    // An assertion, because the next line dereferences the optional.
    ASSERT_TRUE(r.response_schema);
    EXPECT_EQ((*r.response_schema)["required"], json::Value::array({"questions"}));
}

// The transcript is the chat as a turn sends it, within the window: a
// refused or stopped question is not in it, the oldest part of a chat past
// the window is cut, and a newest answer that was refused or stopped asks
// for no chips at all.
TEST_F(FollowUps, TheTranscriptLeavesOutRefusedQuestionsAndFitsTheWindow) {
    // Too small for the twelve exchanges added below: each has about 620 characters, or 155 tokens
    // at four characters a token, which makes about 1860 in all.
    gate->ctx = 1024;
    ASSERT_TRUE(gate->ensure_ready("tiny-loaded"));
    const auto t = chat_on("local/big-model");
    for (const std::string ended : {"error", "cancelled"}) {
        // 6000 characters are about 1500 tokens, so one pasted question alone would overflow the
        // window.
        auto pasted = store.add(t, chat::Role::user, "Pasted " + ended + " " + std::string(6000, 'p'));
        auto refused = store.add(t, chat::Role::assistant, "", pasted.id);
        // Writes the ending straight into the row, so the answer looks refused or stopped without
        // running a turn.
        exec("UPDATE message SET finish = '" + ended + "' WHERE id = '" + refused.id + "'");
        EXPECT_TRUE(ask(t).empty()) << ended << ": the newest answer was left out";
    }
    EXPECT_EQ(asked(), 0u);
    for (int i = 0; i < 12; ++i) {
        auto q = store.add(t, chat::Role::user, fmt::format("Question {} {}", i, std::string(300, 'q')));
        store.add(t, chat::Role::assistant, fmt::format("Answer {} {}", i, std::string(300, 'a')), q.id);
    }
    ask(t);
    ASSERT_EQ(asked(), 1u);
    const std::string transcript = provider->requests.back().messages.back().content;
    EXPECT_EQ(transcript.find("Pasted"), std::string::npos);
    // The cut must take from the old end: the newest answer has to be there in full.
    EXPECT_TRUE(transcript.ends_with("Answer 11 " + std::string(300, 'a'))) << transcript.substr(transcript.size() - 40);
    EXPECT_EQ(transcript.find("Question 0 "), std::string::npos) << "the oldest part is cut";
    // Counted as the gate's engine counts (characters / 4), the request fits the window.
    std::uint64_t spent = 120 + cs::summary_template_tokens;
    // Starts from the 120 tokens kept for the answer plus the template's own cost, because prompt
    // and answer share the 1024.
    for (const auto& m : provider->requests.back().messages) spent += cs::estimate_tokens(m.content);
    EXPECT_LE(spent, 1024u);
}

TEST_F(FollowUps, EveryCaseThatIsNotCheapAnswersNothingAndAsksNoModel) {
    // No model loaded: nothing is loaded for follow-ups.
    EXPECT_TRUE(ask(thread).empty());
    // The gate is still empty, so asking did not load a model.
    EXPECT_FALSE(gate->peek());
    // From here a model is ready, so each case below has to come back empty for its own reason and
    // not for want of an engine.
    ASSERT_TRUE(gate->ensure_ready("tiny"));

    auto errored = chat_on("local/big-model");
    auto last = store.add(errored, chat::Role::user, "again");
    auto failed = store.add(errored, chat::Role::assistant, "", last.id);
    store.run([&](db::Connection& c) { return chat::MessageStore(c).finish(failed.id, chat::FinishStats{"error"}); });
    auto questions_only = store.thread();
    store.run([&](db::Connection& c) { return chat::ThreadStore(c).set_model_ref(questions_only, "local/big-model"); });
    store.add(questions_only, chat::Role::user, "hello?");
    auto slow = chat_on("local/slow-model");
    store.run([&](db::Connection& c) {
        // The speed is stored under the model reference and sits just below the limit of 8 tokens
        // a second.
        return settings::SettingsStore(c).set_bench_result("local/slow-model", models::BenchResult{10, 7.9F});
    });
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a chat server", chat_on("cloud:home/big")},
        {"a paired computer", chat_on("link:desk/big")},
        {"no model", chat_on("")},
        {"a failed last answer", errored},
        {"only questions", questions_only},
        {"a slow model", slow},
    };
    for (const auto& [name, t] : cases) EXPECT_TRUE(ask(t).empty()) << name;
    {
        // The braces release the mutex before the service is asked, since it has to look at the
        // same streams.
        std::lock_guard lock(service->inner()->streams_mutex);
        // The key is the stream's id and the chat's id is inside. A reply in one chat is enough to
        // silence follow-ups in another.
        service->inner()->streams["other"] = cs::ActiveStream{"another-chat", cs::fresh_token()};
    }
    EXPECT_TRUE(ask(thread).empty()) << "another chat is writing";
    // Without this the next check would pass because of the open stream and prove nothing about
    // the setting.
    service->inner()->end_stream("other");
    store.run([&](db::Connection& c) { return settings::SettingsStore(c).put_json("chat_follow_ups", false); });
    EXPECT_TRUE(ask(thread).empty()) << "switched off";
    // Covers all the cases above together: being empty is not enough, since a model could have
    // been asked and its answer thrown away.
    EXPECT_EQ(asked(), 0u);

    // Fast enough at exactly 8 tokens a second.
    store.run([&](db::Connection& c) { return settings::SettingsStore(c).put_json("chat_follow_ups", true); });
    store.run([&](db::Connection& c) {
        return settings::SettingsStore(c).set_bench_result("local/slow-model", models::BenchResult{10, 8.0F});
    });
    // The limit itself counts as fast enough. Two chips, not three, because the scripted answer's
    // last entry is blank.
    EXPECT_EQ(ask(slow).size(), 2u);
}

TEST_F(FollowUps, AChatWritingItsReplyIsRefusedEvenWithTheSettingOff) {
    store.run([&](db::Connection& c) { return settings::SettingsStore(c).put_json("chat_follow_ups", false); });
    {
        std::lock_guard lock(service->inner()->streams_mutex);
        // This time the stream belongs to the asked chat itself, which gives an error where
        // another chat's stream gave an empty list.
        service->inner()->streams["mine"] = cs::ActiveStream{thread, cs::fresh_token()};
    }
    auto refused = service->follow_ups(thread);
    ASSERT_FALSE(refused);
    // The setting is off, yet the refusal still comes, so the chat's own stream has to be checked
    // before the setting.
    EXPECT_EQ(refused.error(),
              CoreError(errors::InvalidChatOperation{"this chat is still writing a reply; stop it first"}));
    service->inner()->end_stream("mine");
    EXPECT_TRUE(ask(thread).empty()) << "switched off";
    store.run([&](db::Connection& c) { return settings::SettingsStore(c).put_json("chat_follow_ups", true); });
    auto unknown = service->follow_ups("no-such-chat");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), CoreError(errors::UnknownThread{"no-such-chat"}));
}

TEST(FollowUpAnswers, JsonOrNumberedLinesAtMostThree) {
    using chat::extras::parse_follow_ups;
    // "1.", "2)" and "3:" all count as list numbers and are removed with the quotes. The fourth
    // question is beyond the limit of three.
    EXPECT_EQ(parse_follow_ups("1. First?\n2) \"Second?\"\n\n3: Third?\n4. Fourth?"),
              (std::vector<std::string>{"First?", "Second?", "Third?"}));
    // An entry that is not a string is skipped without spoiling the rest, so the 7 goes and "Why?"
    // stays.
    EXPECT_EQ(parse_follow_ups(R"({"questions": [7, "  'Why?' "]})"), std::vector<std::string>{"Why?"});
    // Three digits are taken as part of the question, not as a list number.
    EXPECT_EQ(parse_follow_ups("123. Not a list number?"), std::vector<std::string>{"123. Not a list number?"});
    // Output that is not questions is dropped: a cut or broken object, plain statements.
    for (const char* broken : {"{\n\"questions\":\n[\"What next?", "{\"questions\": [\"Why?\",", "\"questions\": [\"How?\"]",
                               "Sure! Here are some ideas\nthinking about it", "[\"Why?\"]"})
        EXPECT_TRUE(parse_follow_ups(broken).empty()) << broken;
    // The first two lines have no question mark and are dropped, while the Arabic and full-width
    // marks count as well as the plain one.
    EXPECT_EQ(parse_follow_ups("Ideas:\n- Why is it blue\n2. لماذا؟\nどうして？"),
              (std::vector<std::string>{"لماذا؟", "どうして？"})) << "only the lines that ask";
    EXPECT_TRUE(parse_follow_ups("").empty());
    EXPECT_TRUE(parse_follow_ups(R"({"questions": []})").empty());
}

// A small model hands back the chat's own words as a "question": no chip
// repeats the reply or the question, whatever its case or closing mark.
TEST_F(FollowUps, AChipThatRepeatsTheReplyOrTheQuestionIsDropped) {
    ASSERT_TRUE(gate->ensure_ready("tiny-loaded"));
    // "in norway?" and "In Norway. !" both match the reply "In Norway." once case, closing marks
    // and spaces are set aside, and "Where is Oslo" matches the question. One chip is left.
    provider->script = ScriptedProvider::pieces(
        {R"({"questions": ["in norway?", "  Where is Oslo  ", "Is it cold there?", "In Norway. !"]})"});
    EXPECT_EQ(ask(thread), std::vector<std::string>{"Is it cold there?"});
    using chat::extras::drop_repeats;
    // The first chip equals an earlier text apart from its Arabic question mark; the last is a
    // lone full stop with nothing left once closing marks are removed.
    EXPECT_EQ(drop_repeats({"كيف حالك؟", "Why?", "\u3002"}, {"كيف حالك", "Hello server, how are you?"}),
              std::vector<std::string>{"Why?"}) << "a chip of closing marks alone says nothing either";
}

}  // namespace
}  // namespace tolvar::testing
