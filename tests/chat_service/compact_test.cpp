// Compact and continue, and the research plan, in process: a scripted
// provider "local" behind an engine gate that loads nothing unless asked,
// over a real encrypted store; and the readers of their answers.
#include <gtest/gtest.h>

#include <cstdlib>

#include "chat/extras.h"
#include "chat/thread_store.h"
#include "service_fixture.h"
#include "text.h"
#include "turn_fakes.h"
#include "utf8.h"

namespace tolvar::testing {
namespace {

using chat::extras::cut_summary;
using chat::extras::numbered_item;
using chat::extras::parse_research_plan;
using chat::extras::parse_summary;

std::string repeat_words(std::size_t chars) {
    std::string out;
    while (out.size() < chars) out += "word ";
    out.resize(chars);
    return out;
}

TEST(ReplyExtras, NumberedItemsSummariesAndPlans) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> items = {
        {"12) Buy milk", "Buy milk"}, {"2024: a year", std::nullopt}, {"3.", std::nullopt},
        {"1:  spaced  ", "spaced"},   {"Step one", std::nullopt},     {"7 - dash", std::nullopt},
    };
    for (const auto& [line, want] : items) EXPECT_EQ(numbered_item(line), want) << line;

    const std::vector<std::pair<std::string, std::optional<std::string>>> summaries = {
        {R"(  {"summary": "  short  "}  )", "short"},
        {"```json\n{\"summary\": \"fenced\"}\n```", "fenced"},
        {R"({"summary": ""})", ""},
        {"  plain words \n", std::nullopt},
        {R"({"other": "x"})", std::nullopt},
        {R"({"summary": 3})", std::nullopt},
        {R"({"summary": "cut off before its end)", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [answer, want] : summaries) EXPECT_EQ(parse_summary(answer), want) << answer;

    const auto spaced = cut_summary(repeat_words(1300));
    EXPECT_LE(utf8::char_count(spaced), 1199u);
    EXPECT_TRUE(spaced.ends_with("word")) << spaced.substr(spaced.size() - 10);
    const std::string solid(1300, 'x');
    EXPECT_EQ(cut_summary(solid), std::string(1199, 'x'));
    // Characters, not bytes: 1,200 two-byte letters are kept whole.
    std::string cyrillic;
    for (int i = 0; i < 1200; ++i) cyrillic += "ж";
    EXPECT_EQ(cut_summary(cyrillic), cyrillic);
    EXPECT_EQ(utf8::char_count(cut_summary(cyrillic + "ж")), 1199u);

    const std::vector<std::pair<std::string, std::vector<std::string>>> plans = {
        {"Plan:\n1. Find sources\n2) Compare them", {"Find sources", "Compare them"}},
        {"1. a\n2. b\n3. c\n4. d\n5. e\n6. f\n7. g", {"a", "b", "c", "d", "e"}},
        {"Intro\nStep one\n 1) first\r\n2: second\n2024: not a step", {"first", "second"}},
        {"No numbers at all.", {}},
    };
    for (const auto& [answer, want] : plans) EXPECT_EQ(parse_research_plan(answer), want) << answer;
}

chat::MessageView view(chat::Role role, std::string content) {
    chat::MessageView v;
    v.role = role;
    v.content = std::move(content);
    return v;
}

TEST(CompactTranscript, TheNewestLinesThatFitAndAGraphemeSafeCut) {
    EXPECT_EQ(cs::summary_budget(656), 0u);
    EXPECT_EQ(cs::summary_budget(100), 0u);
    EXPECT_EQ(cs::summary_budget(657), 3u);
    EXPECT_EQ(cs::summary_budget(4096), 3u * 3440u);

    using chat::Role;
    const std::vector<chat::MessageView> two = {view(Role::user, "  Hi  "), view(Role::assistant, "Hello."),
                                                view(Role::system, "hidden"), view(Role::user, "   ")};
    EXPECT_EQ(cs::summary_transcript(two, 1000), "Person: Hi\nAssistant: Hello.");
    // "Assistant: Hello." costs 18; "Person: Hi" (10) no longer fits and ends the walk.
    EXPECT_EQ(cs::summary_transcript(two, 18 + 9), "Assistant: Hello.");
    EXPECT_EQ(cs::summary_transcript(two, 0), "");

    // The newest message alone is too long: its first characters and "…",
    // never parting a combining accent, a joined emoji or a flag.
    const std::vector<std::pair<std::string, std::string>> cuts = {
        {"abcdefghijklmnopqrstuvwxyz", "Person: abcdefghijk…"},
        {"abcdefghije\u0301klmnop", "Person: abcdefghij…"},
        {"abcdefghi\U0001F469\u200D\U0001F4BBxyz", "Person: abcdefghi…"},
        {"abcdefghij\U0001F1F3\U0001F1F4xyz", "Person: abcdefghij…"},
    };
    for (const auto& [content, want] : cuts) {
        const std::vector<chat::MessageView> older_and_long = {view(Role::assistant, "older"), view(Role::user, content)};
        EXPECT_EQ(cs::summary_transcript(older_and_long, 20), want) << content;
    }
    // No room beyond the label: nothing at all.
    EXPECT_EQ(cs::summary_transcript({view(Role::user, "abcdefghijkl")}, 8), "");

    EXPECT_EQ(text::grapheme_prefix("ab\U0001F469\u200D\U0001F4BBc", 5), "ab\U0001F469\u200D\U0001F4BB");
    EXPECT_EQ(text::grapheme_prefix("e\u0301", 1), "");
    EXPECT_EQ(text::grapheme_prefix("abc", 10), "abc");
}

struct Compact : ServiceFixture {
    std::shared_ptr<CountingGate> gate = std::make_shared<CountingGate>();
    std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
    std::shared_ptr<providers::ProviderRegistry> registry = std::make_shared<providers::ProviderRegistry>();

    void SetUp() override {
        registry->register_provider(provider);
        cs::ServiceSeams seams;
        seams.threads = threads;
        service = std::make_unique<cs::ChatService>(store.db, gate, registry, attachments,
                                                    cs::ChatPaths::under(store.dir.path()), cloud, worker, seams);
        answer(R"({"summary": "  Oslo is in Norway; the person plans a trip in May.  "})");
    }
    void answer(std::string text) {
        std::lock_guard lock(provider->mutex);
        provider->script = ScriptedProvider::pieces({std::move(text)});
    }
    std::string chat_on(const std::optional<std::string>& ref, bool private_chat = false) {
        auto made = store.run([&](db::Connection& c) {
            return chat::ThreadStore(c).create(chat::NewThread{"Trip", std::nullopt, ref}, private_chat);
        });
        EXPECT_TRUE(made);
        if (!made) return {};
        auto q = store.add(made->id, chat::Role::user, "Where is Oslo?");
        auto a = store.add(made->id, chat::Role::assistant, "In Norway.", q.id);
        store.run([&](db::Connection& c) { return chat::MessageStore(c).finish(a.id, chat::FinishStats{"stop"}); });
        return made->id;
    }
    std::size_t asked() {
        std::lock_guard lock(provider->mutex);
        return provider->requests.size();
    }
    std::string thread_count() { return store.sql_text("SELECT count(*) FROM thread"); }
    std::string all_rows() {
        return store.sql_text("SELECT group_concat(id || role || content || coalesce(finish, '-'), '|') FROM message");
    }
};

TEST_F(Compact, ANewChatStartsFromTheNoteAndTheSummaryAndTheOldOneStaysAsItWas) {
    ASSERT_TRUE(gate->ensure_ready("tiny-loaded"));
    const auto old = chat_on("local/big-model", true);
    const auto before = all_rows();
    auto made = service->compact_continue(old, "  Shortened copy.  ");
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_NE(made->id, old);
    EXPECT_TRUE(made->private_);
    ASSERT_TRUE(made->model_ref);
    EXPECT_EQ(made->model_ref->provider, "local");
    EXPECT_EQ(made->model_ref->model, "big-model");
    EXPECT_EQ(rows(made->id), "assistant:Shortened copy.\n\nOslo is in Norway; the person plans a trip in May.:stop:-");
    EXPECT_EQ(store.sql_text("SELECT model_ref || attachments_json || memory_refs_json || coalesce(reasoning, '-') || "
                             "coalesce(tokens_out, '-') FROM message WHERE thread_id = '" + made->id + "'"),
              "local/big-model[][]--");

    ASSERT_EQ(asked(), 1u);
    const auto& r = provider->requests.front();
    EXPECT_EQ(r.model, "tiny-loaded");
    EXPECT_EQ(r.max_tokens, 400u);
    EXPECT_EQ(r.messages[0].content.substr(0, 30), "Summarise this chat so the per");
    EXPECT_EQ(r.messages[1].content, "Person: Where is Oslo?\nAssistant: In Norway.");
    ASSERT_TRUE(r.response_schema);
    EXPECT_EQ((*r.response_schema)["required"], json::Value::array({"summary"}));

    // A note of spaces gives the summary alone; a chat without a model
    // gives one without a model; a tiny context an empty transcript.
    answer(R"({"summary": "Plain prose summary."})");
    gate->ctx = 600;
    ASSERT_TRUE(gate->ensure_ready("other"));
    const auto bare = chat_on(std::nullopt);
    auto plain = service->compact_continue(bare, "   ");
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_FALSE(plain->model_ref);
    EXPECT_FALSE(plain->private_);
    EXPECT_EQ(rows(plain->id), "assistant:Plain prose summary.:stop:-");
    EXPECT_EQ(provider->requests.back().messages[1].content, "");
    EXPECT_EQ(store.sql_text("SELECT count(*) FROM message WHERE thread_id = '" + plain->id + "' AND model_ref IS NULL"), "1");
    EXPECT_EQ(before, store.sql_text("SELECT group_concat(id || role || content || coalesce(finish, '-'), '|') FROM "
                                     "message WHERE thread_id = '" + old + "'"));
}

TEST_F(Compact, TheRefusalsCreateNothing) {
    const auto local = chat_on("local/big-model");
    const auto cloud_chat = chat_on("cloud:abc/gpt");
    const auto linked = chat_on("link:desk/model");
    const auto empty = store.thread();
    const auto threads_before = thread_count();
    auto failed = [&](const std::string& id) {
        auto got = service->compact_continue(id, "");
        EXPECT_FALSE(got) << id;
        return got ? CoreError(errors::Cancelled{}) : got.error();
    };
    auto summary = [](std::string reason) { return CoreError(errors::SummaryFailed{std::move(reason)}); };
    EXPECT_EQ(failed(local), summary("no local model is ready"));
    EXPECT_FALSE(gate->peek()) << "nothing is loaded for a summary";
    ASSERT_TRUE(gate->ensure_ready("tiny"));
    EXPECT_EQ(failed(cloud_chat), summary("a cloud chat is not summarised by another send"));
    EXPECT_EQ(failed(linked), summary("a cloud chat is not summarised by another send"));
    EXPECT_EQ(failed(empty), summary("this chat has nothing to summarise"));
    EXPECT_EQ(failed("no-such-chat"), CoreError(errors::UnknownThread{"no-such-chat"}));
    answer(R"({"summary": "   "})");
    EXPECT_EQ(failed(local), summary("the summary came back empty"));
    // An answer that is not the object asked for is never shown as the summary.
    for (const std::string raw : {"Plain prose, no object.", R"({"summary": "cut off at the answer's length)"}) {
        answer(raw);
        EXPECT_EQ(failed(local), summary("the model's answer was not the summary it was asked for")) << raw;
    }
    {
        std::lock_guard lock(service->inner()->streams_mutex);
        service->inner()->streams["mine"] = cs::ActiveStream{local, cs::fresh_token()};
    }
    EXPECT_EQ(failed(local), CoreError(errors::InvalidChatOperation{"this chat is still writing a reply; stop it first"}));
    service->inner()->end_stream("mine");
    // A stopped helper (quit, erase) fails with the stop's text.
    answer("A summary.");
    cs::stop(service->inner()->helper_token);
    auto stopped = failed(local);
    EXPECT_TRUE(stopped.is<errors::SummaryFailed>()) << stopped.message();
    EXPECT_EQ(thread_count(), threads_before);
}

TEST_F(Compact, AFirstMessageThatCannotBeStoredTakesTheNewChatAwayAgain) {
    ASSERT_TRUE(gate->ensure_ready("tiny"));
    const auto old = chat_on("local/big-model");
    const auto threads_before = thread_count();
    const auto rows_before = all_rows();
    ::setenv("TOLVAR_FAIL_AT", "chat::compact_continue::finish", 1);
    auto made = service->compact_continue(old, "note");
    ::unsetenv("TOLVAR_FAIL_AT");
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().is<errors::StorageFailure>()) << made.error().message();
    EXPECT_EQ(thread_count(), threads_before);
    EXPECT_EQ(all_rows(), rows_before);
}

TEST_F(Compact, AResearchPlanHasOneToFiveStepsAndNoSearch) {
    auto plan = [&](std::string_view topic) { return service->deep_research_plan(topic); };
    const CoreError no_plan(errors::EngineFailure{"the plan could not be written on this device"});
    EXPECT_EQ(plan("   ").error(), CoreError(errors::InvalidChatOperation{"type a topic first"}));
    EXPECT_EQ(plan("tides").error(), no_plan);
    EXPECT_FALSE(gate->peek()) << "nothing is loaded for a plan";
    ASSERT_TRUE(gate->ensure_ready("tiny"));

    answer(R"({"plan": "Plan:\n1. Tide tables\n2. Moon phases"})");
    auto two = plan("  tides  ");
    ASSERT_TRUE(two) << two.error().message();
    EXPECT_EQ(two->steps, (std::vector<std::string>{"Tide tables", "Moon phases"}));
    EXPECT_FALSE(two->search_ready);
    const auto& r = provider->requests.back();
    EXPECT_EQ(r.max_tokens, 240u);
    EXPECT_EQ(r.messages[1].content, "tides");
    EXPECT_EQ((*r.response_schema)["required"], json::Value::array({"plan"}));

    answer("1. a\n2. b\n3. c\n4. d\n5. e\n6. f\n7. g");
    EXPECT_EQ(plan("tides")->steps.size(), 5u);
    answer("I cannot plan that.");
    EXPECT_EQ(plan("tides").error(), no_plan);

    // An over-long topic is cut, not refused.
    answer("1. one");
    std::string long_topic(3000, 'a');
    ASSERT_TRUE(plan(long_topic));
    EXPECT_EQ(utf8::char_count(provider->requests.back().messages[1].content), 500u);
}

}  // namespace
}  // namespace tolvar::testing
