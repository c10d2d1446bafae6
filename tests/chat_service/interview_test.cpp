// The interview step in process: a scripted provider "local" behind an
// engine gate that starts only when asked, over a real encrypted store.
#include <gtest/gtest.h>

#include "chat/interview.h"
#include "service_fixture.h"
#include "settings/store.h"
#include "turn_fakes.h"

namespace tolvar::testing {
namespace {

namespace iv = chat::interview;
using Kind = cs::NextQuestion::Kind;

struct InterviewStep : ServiceFixture {
    std::shared_ptr<CountingGate> gate = std::make_shared<CountingGate>();
    std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
    std::shared_ptr<providers::ProviderRegistry> registry = std::make_shared<providers::ProviderRegistry>();

    void SetUp() override {
        registry->register_provider(provider);
        build(registry);
    }
    // Can be called again to replace the service with one over another registry; the store, gate
    // and threads stay the same.
    void build(std::shared_ptr<providers::ProviderRegistry> providers) {
        cs::ServiceSeams seams;
        seams.threads = threads;
        service = std::make_unique<cs::ChatService>(store.db, gate, providers, attachments,
                                                    cs::ChatPaths::under(store.dir.path()), cloud, worker, seams);
    }
    void reply(std::string text) {
        // Taken because the provider's script and its list of requests are shared under this
        // mutex.
        std::lock_guard lock(provider->mutex);
        provider->script = ScriptedProvider::pieces({std::move(text)});
    }
    void memory_in_chats(bool on) {
        store.run([&](db::Connection& c) {
            // Both privacy choices are written together, so automatic titles are always turned on
            // here, whatever they were before.
            return settings::SettingsStore(c).set_privacy({.memory_in_chats = on, .auto_titles = true});
        });
    }
    void profile(const std::string& text) {
        // The fixed id with REPLACE keeps one profile row, so a second call overwrites the first.
        // The text lands between single quotes and must not contain one.
        exec("INSERT OR REPLACE INTO memory_profile (id, text, approx_tokens, built_at, memory_ids_json) VALUES (1, '" +
             text + "', 5, '2026-12-01T00:00:00.000Z', '[]')");
    }
    std::vector<providers::ChatRequest> requests() {
        // Returns a copy made under the lock, so tests can inspect it without holding the mutex.
        std::lock_guard lock(provider->mutex);
        return provider->requests;
    }
};

TEST_F(InterviewStep, MemoryOffAsksNothingEvenWithoutAModelOrProvider) {
    // The empty registry makes a model lookup fail, so the answer below can only come from the
    // memory setting being checked first.
    build(std::make_shared<providers::ProviderRegistry>());
    memory_in_chats(false);
    auto next = service->interview_next(iv::InterviewTopic::people, {});
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(next->kind, Kind::memory_off);
    EXPECT_FALSE(gate->peek()) << "no engine was started";

    memory_in_chats(true);
    // The same call with memory on now reaches the missing model, which confirms that the setting
    // was what ended the first one.
    auto missing = service->interview_next(iv::InterviewTopic::people, {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), CoreError(errors::ModelUnavailable{}));
}

TEST_F(InterviewStep, TheModelSeesTheProfileAndTheLastThreeExchanges) {
    profile("Your name is Sam.\nYou live in Oslo.");
    {
        std::lock_guard slot(service->inner()->hot_slot_mutex);
        // Puts another chat in the slot, so the end of the test can tell whether the interview
        // displaced it. The braces free the mutex before the service runs.
        service->inner()->hot_slot = cs::HotSlot{"tiny", "some-chat", 4096};
    }
    // The label, the quotes and the second line must all go, leaving only the question.
    reply("Question: \"Hi Sam! What do you cook on Sundays?\"\nThanks!");
    std::vector<iv::InterviewExchange> recent;
    // Five exchanges, of which only Q3 to Q5 may reach the model.
    for (int i = 1; i <= 5; ++i) recent.push_back({"Q" + std::to_string(i) + "?", "A" + std::to_string(i)});

    auto next = service->interview_next(iv::InterviewTopic::routines, recent);
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(*next, (cs::NextQuestion{Kind::question, "Hi Sam! What do you cook on Sundays?"}));
    ASSERT_TRUE(gate->peek()) << "the engine was made ready for the question";

    const auto sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    const auto& r = sent.front();
    EXPECT_EQ(r.model, "tiny");
    ASSERT_EQ(r.messages.size(), 2u);
    EXPECT_EQ(r.messages[0].role, providers::Role::system);
    // The expected prompt is built by the same function, so this checks that the stored profile
    // and topic reach it; the next check fixes a phrase of the prompt itself.
    EXPECT_EQ(r.messages[0].content,
              iv::system_prompt(iv::InterviewTopic::routines, "Your name is Sam.\nYou live in Oslo."));
    EXPECT_NE(r.messages[0].content.find("You may confirm something once"), std::string::npos);
    // Exchanges go oldest first with an empty line between them, and the closing instruction comes
    // after the last answer.
    EXPECT_EQ(r.messages[1].content,
              "Asked: Q3?\nAnswered: A3\n\nAsked: Q4?\nAnswered: A4\n\nAsked: Q5?\nAnswered: A5\n\nThe answers above are "
              "answers to the questions asked, not names. Ask the next question.");
    EXPECT_EQ(r.temperature, 0.5F);
    EXPECT_EQ(r.max_tokens, 80u);
    EXPECT_FALSE(r.response_schema);
    EXPECT_FALSE(r.reasoning_budget) << "thinking is left to the model";
    EXPECT_TRUE(r.tools.empty());
    std::lock_guard slot(service->inner()->hot_slot_mutex);
    // An assertion, because the next line reads through the optional.
    ASSERT_TRUE(service->inner()->hot_slot) << "the hot slot is left as it is";
    EXPECT_EQ(service->inner()->hot_slot->thread_id, "some-chat");
}

TEST_F(InterviewStep, AnswersThatAreNoUsableQuestion) {
    ASSERT_TRUE(gate->ensure_ready("loaded"));
    const std::string fixed(iv::fixed_question(iv::InterviewTopic::work_study));
    struct Case {
        std::string reply;
        cs::NextQuestion want;
    };
    // Replies without a question give no_question and an empty text. Those that ask but claim
    // earlier knowledge, such as "You told me you teach. Still right?", still give a question,
    // with the topic's fixed wording in place of the model's.
    const std::vector<Case> cases = {
        {"I'm a nurse at the city hospital and I love it.", {Kind::no_question, {}}},
        {"Hi Sam, nice to meet you.", {Kind::no_question, {}}},
        {"   \n", {Kind::no_question, {}}},
        // A question that pretends to know more is swapped for the topic's own.
        {"Hi Sam! What do you do all day?", {Kind::question, fixed}},
        {"You told me you teach. Still right?", {Kind::question, fixed}},
        {"I am curious: what is your job?", {Kind::question, fixed}},
    };
    for (const auto& c : cases) {
        reply(c.reply);
        auto next = service->interview_next(iv::InterviewTopic::work_study, {{"Where do you live?", "Sam"}});
        ASSERT_TRUE(next) << c.reply << ": " << next.error().message();
        EXPECT_EQ(*next, c.want) << c.reply;
    }
    const auto sent = requests();
    // One request for each reply: an unusable answer is not tried again.
    ASSERT_EQ(sent.size(), cases.size());
    EXPECT_EQ(sent.back().model, "loaded") << "the running model is used";
    // No profile row was written in this test, so the prompt has to say that nothing is known
    // instead of leaving the part empty.
    EXPECT_NE(sent.back().messages[0].content.find("Known:\nNothing is known yet."), std::string::npos);
}

TEST_F(InterviewStep, FailuresOfTheEngineAndTheStream) {
    // The gate refuses to get ready, so the step must end with its reason before any request is
    // sent.
    gate->failure = "no model to load";
    auto unready = service->interview_next(iv::InterviewTopic::goals, {});
    ASSERT_FALSE(unready);
    EXPECT_EQ(unready.error(), CoreError(errors::EngineFailure{"no model to load"}));
    EXPECT_TRUE(requests().empty());

    // Lets the engine start again, so the second failure can only come from the stream.
    gate->failure.reset();
    {
        std::lock_guard lock(provider->mutex);
        provider->script = [](pv::StreamSink&, const pv::CancelPair&) -> pv::ProviderResult<pv::StreamOutcome> {
            return std::unexpected(pv::ProviderError(pv::ProviderError::Unavailable{"engine went away"}));
        };
    }
    auto failed = service->interview_next(iv::InterviewTopic::goals, {});
    ASSERT_FALSE(failed);
    // The provider's error does not come through as itself: its message() becomes the reason of an
    // EngineFailure, so both failures reach the caller as the same kind.
    EXPECT_EQ(failed.error(),
              CoreError(errors::EngineFailure{pv::ProviderError(pv::ProviderError::Unavailable{"engine went away"}).message()}))
        << failed.error().message();
}

}  // namespace
}  // namespace tolvar::testing
