// Compact and continue, and the research plan, in process: a scripted
// provider "local" behind an engine gate that loads nothing unless asked,
// over a real encrypted store; and the readers of their answers.
#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>

#include "chat/extras.h"
#include "chat/service/context_engine.h"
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

// Adds whole "word " units until the text is long enough, then trims to the exact length. A length
// of 1,199 is 239 units and four letters, so it ends in "word" with no space after it.
std::string repeat_words(std::size_t chars) {
    std::string out;
    while (out.size() < chars) out += "word ";
    out.resize(chars);
    return out;
}

TEST(ReplyExtras, NumberedItemsSummariesAndPlans) {
    // A number counts as an item's only with a mark such as ")" or ":" right after it and text
    // behind that. "2024: a year" has that shape and is still refused, so a line that opens with a
    // year does not become a step.
    const std::vector<std::pair<std::string, std::optional<std::string>>> items = {
        {"12) Buy milk", "Buy milk"}, {"2024: a year", std::nullopt}, {"3.", std::nullopt},
        {"1:  spaced  ", "spaced"},   {"Step one", std::nullopt},     {"7 - dash", std::nullopt},
    };
    for (const auto& [line, want] : items) EXPECT_EQ(numbered_item(line), want) << line;

    // An empty summary in a proper object gives an empty string, not nullopt. Callers can then
    // tell a model that wrote nothing from one that did not answer in the form asked for.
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

    // Cut off at the answer's limit: kept as far as it was written, a cut
    // escape dropped; what was never the object's start is no summary.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cut = {
        {R"({"summary": "cut off before its end)", "cut off before its end\u2026"},
        {R"(  {"summary": "closed string, open object"  )", "closed string, open object\u2026"},
        {"```json\n{\"summary\": \"fenced and cut", "fenced and cut\u2026"},
        {R"({"summary": "a caf\u00e)", "a caf\u2026"},
        {R"({"summary": "a line\)", "a line\u2026"},
        {R"({"summary": "a \"quote)", "a \"quote\u2026"},
        {R"({"summary": "   )", std::nullopt},
        {R"({"summary": )", std::nullopt},
        {R"({"other": "x)", std::nullopt},
        {"Plain prose, no object.", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [answer, want] : cut) EXPECT_EQ(chat::extras::parse_cut_summary(answer), want) << answer;
    // One past the length is cut as a whole one is, then marked.
    const auto long_cut = chat::extras::parse_cut_summary(R"({"summary": ")" + repeat_words(3000));
    ASSERT_TRUE(long_cut);
    // Text that is too long is cut to at most 1,199 characters, so the mark brings it to no more
    // than 1,200.
    EXPECT_EQ(*long_cut, cut_summary(repeat_words(3000)) + "\u2026");

    const auto spaced = cut_summary(repeat_words(1300));
    EXPECT_LE(utf8::char_count(spaced), 1199u);
    EXPECT_TRUE(spaced.ends_with("word")) << spaced.substr(spaced.size() - 10);
    const std::string solid(1300, 'x');
    // With no space to fall back to, the cut is made flat at 1,199 characters instead of at the
    // end of a word.
    EXPECT_EQ(cut_summary(solid), std::string(1199, 'x'));
    // Characters, not bytes: 1,200 two-byte letters are kept whole.
    std::string cyrillic;
    for (int i = 0; i < 1200; ++i) cyrillic += "ж";
    EXPECT_EQ(cut_summary(cyrillic), cyrillic);
    // The limit and the cut length differ by one: 1,200 characters pass whole, but 1,201 come back
    // as 1,199.
    EXPECT_EQ(utf8::char_count(cut_summary(cyrillic + "ж")), 1199u);

    const std::vector<std::pair<std::string, std::vector<std::string>>> plans = {
        {"Plan:\n1. Find sources\n2) Compare them", {"Find sources", "Compare them"}},
        {"1. a\n2. b\n3. c\n4. d\n5. e\n6. f\n7. g", {"a", "b", "c", "d", "e"}},
        {"Intro\nStep one\n 1) first\r\n2: second\n2024: not a step", {"first", "second"}},
        {"No numbers at all.", {}},
    };
    // Lines without an item number are skipped wherever they stand, a carriage return at a line's
    // end is dropped, and items after the fifth are ignored.
    for (const auto& [answer, want] : plans) EXPECT_EQ(parse_research_plan(answer), want) << answer;
}

chat::Message message(chat::Role role, std::string content) {
    chat::Message m;
    m.role = role;
    m.content = std::move(content);
    return m;
}

// One token a byte, so the tests can state rooms exactly.
struct BytesAsTokens final : chat::Tokenizer {
    std::uint64_t count(std::string_view text) const override { return text.size(); }
};

TEST(CompactTranscript, LinesOfTheBranchAndPartsThatEachFitTheirRoom) {
    using chat::Role;
    // Only user and assistant messages become lines, trimmed and labelled by speaker. System and
    // tool messages are left out, and so is a message of nothing but spaces.
    EXPECT_EQ(cs::summary_lines({message(Role::user, "  Hi  "), message(Role::assistant, "Hello."),
                                 message(Role::system, "hidden"), message(Role::tool, "result"), message(Role::user, "   ")}),
              (std::vector<std::string>{"Person: Hi", "Assistant: Hello."}));

    BytesAsTokens bytes;
    const std::vector<std::string> lines = {"aaaa", "bbbb", "cccc", std::string(30, 'd'), "eeee"};
    // Joined while the join fits: "aaaa\nbbbb" is 9; a line past the room
    // alone is cut to the start that fits, ending in "…" (three bytes).
    EXPECT_EQ(cs::parts_within(lines, bytes, 10),
              (std::vector<std::string>{"aaaa\nbbbb", "cccc", "ddddddd\u2026", "eeee"}));
    // Rooms at a join's length and one short of it: 9 and 14 hold the
    // first two and three lines joined, 8 and 13 do not.
    for (std::uint64_t room : {5u, 8u, 9u, 13u, 14u, 40u, 100u})
        for (const auto& part : cs::parts_within(lines, bytes, room)) EXPECT_LE(part.size(), room) << part;
    EXPECT_EQ(cs::parts_within(lines, bytes, 14).front(), "aaaa\nbbbb\ncccc");
    EXPECT_EQ(cs::parts_within(lines, bytes, 13).front(), "aaaa\nbbbb");
    // Never parting what a grapheme joins.
    const std::vector<std::string> joined = {"ab\U0001F469\u200D\U0001F4BBcdef"};
    // Room 8 less the mark leaves five bytes. The joined emoji is eleven bytes long, so it is left
    // out whole and only "ab" stays.
    EXPECT_EQ(cs::parts_within(joined, bytes, 8), (std::vector<std::string>{"ab\u2026"}));
    EXPECT_TRUE(cs::parts_within(lines, bytes, 2).empty()) << "no room even for the mark";

    // The newest lines that fit together, the oldest cut; a newest line past
    // the room alone is its start.
    EXPECT_EQ(cs::newest_within(lines, bytes, 10), "eeee");
    EXPECT_EQ(cs::newest_within(std::vector<std::string>{"aaaa", "bbbb"}, bytes, 9), "aaaa\nbbbb");
    EXPECT_EQ(cs::newest_within(std::vector<std::string>{"aaaa", "bbbb"}, bytes, 8), "bbbb");
    // The last three lines take 4, 30 and 4 bytes with two breaks between them, exactly 40; a
    // fourth line would need 45.
    EXPECT_EQ(cs::newest_within(lines, bytes, 40), "cccc\n" + std::string(30, 'd') + "\neeee");
    EXPECT_EQ(cs::newest_within(std::vector<std::string>{"aaaa", std::string(20, 'x')}, bytes, 8), "xxxxx\u2026");
    EXPECT_EQ(cs::newest_within(std::vector<std::string>{}, bytes, 8), "");
}

// The rolling summary of turns past the window: in parts, each request
// within the window by the tokenizer's count, each part with the summary of
// those before it, and the oldest cut past the parts' limit.
TEST(CompactTranscript, TheRollingSummaryOfTurnsPastTheWindowIsWrittenInPartsThatFit) {
    BytesAsTokens bytes;
    std::vector<providers::ChatRequest> asked;
    // Records each request and answers S1, S2 and so on from the number recorded so far. The next
    // request must carry that answer, which lets the checks below follow the chain. Clearing the
    // list starts the numbering again.
    auto stream = [&](providers::ChatRequest r, providers::StreamSink& sink, const cs::StopToken&)
        -> providers::ProviderResult<providers::StreamOutcome> {
        asked.push_back(r);
        const std::string said = fmt::format("S{}", asked.size());
        sink.event(providers::StreamEvent{providers::StreamEvent::Text{said}});
        providers::StreamOutcome out;
        out.text = said;
        return out;
    };
    const std::uint64_t window = 2000;
    cs::ProviderSummarizer summarizer("tiny", stream, cs::StopToken{}, bytes, window);
    std::vector<chat::Message> turns;
    // Each turn is 307 bytes before its label, so the twelve come to at least 3,684 against a
    // window of 2,000 and cannot go out in one request.
    for (int i = 0; i < 12; ++i)
        turns.push_back(message(i % 2 ? chat::Role::assistant : chat::Role::user, fmt::format("turn{:02} ", i) + std::string(300, 'x')));
    auto made = summarizer.summarise(std::string("before"), turns);
    ASSERT_TRUE(made) << made.error().message();
    ASSERT_GE(asked.size(), 3u);
    // The answer to the last request is the whole result, because each request already carries the
    // summary of the parts before it.
    EXPECT_EQ(*made, fmt::format("S{}", asked.size()));
    std::string seen;
    for (std::size_t n = 0; n < asked.size(); ++n) {
        // The window has to hold the reply's budget and the template's own tokens as well as the
        // messages, so all three are added up. The budget is read without a check, so each request
        // must set max_tokens.
        std::uint64_t spent = *asked[n].max_tokens + cs::summary_template_tokens;
        for (const auto& m : asked[n].messages) spent += m.content.size();
        EXPECT_LE(spent, window) << n;
        const auto& user = asked[n].messages.back().content;
        // The index starts at zero and the answers at one: the request at index 1 carries S1, the
        // answer to the request at index 0.
        EXPECT_TRUE(user.starts_with(fmt::format("Summary so far:\n{}\n\nNew messages:\n", n == 0 ? "before" : fmt::format("S{}", n))))
            << user.substr(0, 60);
        seen += user;
    }
    // Below the parts' limit no turn may be lost, so each one's number has to turn up in some
    // request.
    for (int i = 0; i < 12; ++i) EXPECT_NE(seen.find(fmt::format("turn{:02}", i)), std::string::npos) << i;

    // Turns that fit one request beside the summary so far are asked in one,
    // though a part that must leave room for a later summary would be smaller.
    asked.clear();
    cs::ProviderSummarizer roomy("tiny", stream, cs::StopToken{}, bytes, 1000);
    const std::vector<chat::Message> two = {message(chat::Role::user, std::string(150, 'q')),
                                            message(chat::Role::assistant, std::string(150, 'a'))};
    ASSERT_TRUE(roomy.summarise(std::string("before"), two));
    ASSERT_EQ(asked.size(), 1u);
    // The rolling summary labels lines with the role names "user" and "assistant" and ends each
    // with a line break, unlike summary_lines, which writes "Person" and "Assistant" and leaves
    // the joining to its callers.
    EXPECT_EQ(asked[0].messages.back().content, "Summary so far:\nbefore\n\nNew messages:\nuser: " + std::string(150, 'q') +
                                                    "\nassistant: " + std::string(150, 'a') + "\n");

    // A window with no room for a part is refused in words, asking nothing.
    asked.clear();
    cs::ProviderSummarizer cramped("tiny", stream, cs::StopToken{}, bytes, 900);
    auto refused = cramped.summarise(std::nullopt, turns);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), CoreError(errors::SummaryFailed{"the model's window is too small to summarise this chat", "window_too_small"}));
    EXPECT_TRUE(asked.empty());

    // Past the parts' limit the oldest are cut, and the summary before them goes too.
    std::vector<chat::Message> many;
    // Forty turns of 904 bytes make 36,160 in all, more than the allowed number of requests can
    // carry at this window. If summary_parts_limit is raised far enough to hold them all, nothing
    // is cut and the checks below no longer apply.
    for (int i = 0; i < 40; ++i) many.push_back(message(chat::Role::user, fmt::format("m{:02} ", i) + std::string(900, 'y')));
    auto bounded = summarizer.summarise(std::string("before"), many);
    ASSERT_TRUE(bounded) << bounded.error().message();
    // This count relies on the list still being empty after the refused window above.
    EXPECT_EQ(asked.size(), cs::summary_parts_limit);
    EXPECT_TRUE(asked.front().messages.back().content.starts_with("New messages:\n")) << asked.front().messages.back().content.substr(0, 40);
    EXPECT_NE(asked.back().messages.back().content.find("m39"), std::string::npos);
}

// Builds a ChatService over the base fixture's store, with a gate and a provider that the tests
// keep shared pointers to. They can therefore change the loaded model, its context size or the
// scripted answer after the service exists, and read back the requests it made.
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
        // The default summary has spaces inside its quotes, so the stored message also shows that
        // it was trimmed.
        answer(R"({"summary": "  Oslo is in Norway; the person plans a trip in May.  "})");
    }
    // Replaces the script under the provider's mutex, the same one asked() holds while it counts
    // the requests.
    void answer(std::string text) {
        std::lock_guard lock(provider->mutex);
        provider->script = ScriptedProvider::pieces({std::move(text)});
    }
    // Makes a chat with one question and one finished reply, the least that gives both speakers a
    // line in the transcript. The reference is stored as given, so a test can name a local, cloud
    // or linked model, or none.
    std::string chat_on(const std::optional<std::string>& ref, bool private_chat = false) {
        auto made = store.run([&](db::Connection& c) {
            return chat::ThreadStore(c).create(chat::NewThread{"Trip", std::nullopt, ref}, private_chat);
        });
        // ASSERT_TRUE works only in functions that return void, so the failure is recorded here
        // and an empty id is returned before made is dereferenced.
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
    // Flattens all messages into one string, so two snapshots can be compared. The coalesce
    // matters: in SQL a NULL makes the whole joined row NULL, and group_concat skips NULLs, so an
    // unfinished message would drop out unseen.
    std::string all_rows() {
        return store.sql_text("SELECT group_concat(id || role || content || coalesce(finish, '-'), '|') FROM message");
    }
};

TEST_F(Compact, ANewChatStartsFromTheNoteAndTheSummaryAndTheOldOneStaysAsItWas) {
    // The loaded model differs on purpose from the one the chat names. The request below must go
    // to "tiny-loaded", while the new chat keeps "local/big-model".
    ASSERT_TRUE(gate->ensure_ready("tiny-loaded"));
    const auto old = chat_on("local/big-model", true);
    // Taken while the old chat is the only one in the store, so it can be compared at the end with
    // a query limited to that chat.
    const auto before = all_rows();
    auto made = service->compact_continue(old, "  Shortened copy.  ");
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_NE(made->id, old);
    EXPECT_TRUE(made->private_);
    ASSERT_TRUE(made->model_ref);
    EXPECT_EQ(made->model_ref->provider, "local");
    EXPECT_EQ(made->model_ref->model, "big-model");
    // The trimmed note comes first, then a blank line and the summary, all in one assistant
    // message that is already finished with "stop".
    EXPECT_EQ(rows(made->id), "assistant:Shortened copy.\n\nOslo is in Norway; the person plans a trip in May.:stop:-");
    // Joins five columns into one string: the model, two empty lists, and a dash each for the
    // missing reasoning and token count. The message holds the model's words but records no output
    // tokens.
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
    // gives one without a model; a window too small for any part of the
    // chat is refused in words, asking the model nothing.
    answer(R"({"summary": "Plain prose summary."})");
    const auto bare = chat_on(std::nullopt);
    // The 400 tokens asked for in a reply would leave 70 of this window for the instructions and
    // the chat together.
    gate->ctx = 470;
    ASSERT_TRUE(gate->ensure_ready("other"));
    auto cramped = service->compact_continue(bare, "   ");
    ASSERT_FALSE(cramped);
    EXPECT_EQ(cramped.error(), CoreError(errors::SummaryFailed{"the model's window is too small to summarise this chat", "window_too_small"}));
    EXPECT_EQ(asked(), 1u);
    gate->ctx = 4096;
    ASSERT_TRUE(gate->ensure_ready("wide"));
    // The same chat that was just refused now works, so a refusal leaves nothing behind that
    // blocks a second try.
    auto plain = service->compact_continue(bare, "   ");
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_FALSE(plain->model_ref);
    EXPECT_FALSE(plain->private_);
    EXPECT_EQ(rows(plain->id), "assistant:Plain prose summary.:stop:-");
    EXPECT_EQ(provider->requests.back().messages[1].content, "Person: Where is Oslo?\nAssistant: In Norway.");
    // A chat without a model stores NULL in its first message, not an empty string.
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
    // If the call succeeds against expectation, this returns Cancelled, which matches none of the
    // errors expected below, so the comparison fails as well.
    auto failed = [&](const std::string& id) {
        auto got = service->compact_continue(id, "");
        EXPECT_FALSE(got) << id;
        return got ? CoreError(errors::Cancelled{}) : got.error();
    };
    // Each said with its cause, the word a page says it by in its own language.
    auto summary = [](std::string reason, std::string cause) {
        return CoreError(errors::SummaryFailed{std::move(reason), std::move(cause)});
    };
    // This has to run before ensure_ready, because the "no_model" answer depends on an empty gate.
    // The check after it shows that asking for a summary did not load a model either.
    EXPECT_EQ(failed(local), summary("no local model is ready", "no_model"));
    EXPECT_FALSE(gate->peek()) << "nothing is loaded for a summary";
    ASSERT_TRUE(gate->ensure_ready("tiny"));
    EXPECT_EQ(failed(cloud_chat), summary("a cloud chat is not summarised by another send", "cloud_chat"));
    EXPECT_EQ(failed(linked), summary("a cloud chat is not summarised by another send", "cloud_chat"));
    EXPECT_EQ(failed(empty), summary("this chat has nothing to summarise", "nothing"));
    EXPECT_EQ(failed("no-such-chat"), CoreError(errors::UnknownThread{"no-such-chat"}));
    answer(R"({"summary": "   "})");
    // The object had the right form, so the cause is "empty" and not "not_a_summary", although the
    // text is only spaces.
    EXPECT_EQ(failed(local), summary("the summary came back empty", "empty"));
    // An answer that is not the object asked for is never shown as the summary.
    for (const std::string raw : {"Plain prose, no object.", R"({"summary": "cut off at the answer's length)"}) {
        answer(raw);
        // The second answer is an object cut off in its string, which parse_cut_summary could read
        // up to the cut. It is refused here all the same.
        EXPECT_EQ(failed(local), summary("the model's answer was not the summary it was asked for", "not_a_summary")) << raw;
    }
    {
        // Enters a running stream for the chat by hand. The braces release the mutex before the
        // service is called, since the call has to look at the same streams and could otherwise
        // wait for ever on this thread's lock.
        std::lock_guard lock(service->inner()->streams_mutex);
        service->inner()->streams["mine"] = cs::ActiveStream{local, cs::fresh_token()};
    }
    EXPECT_EQ(failed(local), CoreError(errors::InvalidChatOperation{"this chat is still writing a reply; stop it first"}));
    // Without this the next case would be refused for the running stream and would not reach the
    // stopped helper.
    service->inner()->end_stream("mine");
    // A stopped helper (quit, erase) fails with the stop's text.
    answer("A summary.");
    // Stopping the helper token comes last, because nothing in this test renews it for further
    // summaries.
    cs::stop(service->inner()->helper_token);
    auto stopped = failed(local);
    EXPECT_TRUE(stopped.is<errors::SummaryFailed>()) << stopped.message();
    // One count at the end covers all the refusals above: a chat left behind by any of them would
    // show here.
    EXPECT_EQ(thread_count(), threads_before);
}

TEST_F(Compact, AFirstMessageThatCannotBeStoredTakesTheNewChatAwayAgain) {
    ASSERT_TRUE(gate->ensure_ready("tiny"));
    const auto old = chat_on("local/big-model");
    const auto threads_before = thread_count();
    const auto rows_before = all_rows();
    ::setenv("TOLVAR_FAIL_AT", "chat::compact_continue::finish", 1);
    // The variable is set for the whole process, so it is cleared straight after this call and
    // before the first ASSERT. An ASSERT that fails returns at once and would leave the failure
    // switched on for later tests.
    auto made = service->compact_continue(old, "note");
    ::unsetenv("TOLVAR_FAIL_AT");
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().is<errors::StorageFailure>()) << made.error().message();
    EXPECT_EQ(thread_count(), threads_before);
    // The thread count shows that the new chat is gone; the rows show that no message of it is
    // left and that the old chat's are unchanged.
    EXPECT_EQ(all_rows(), rows_before);
}

TEST_F(Compact, AResearchPlanHasOneToFiveStepsAndNoSearch) {
    auto plan = [&](std::string_view topic) { return service->deep_research_plan(topic); };
    const CoreError no_plan(errors::EngineFailure{"the plan could not be written on this device"});
    // The topic is checked before the model: nothing is loaded yet, but a blank topic gets its own
    // message and not the one for a missing plan.
    EXPECT_EQ(plan("   ").error(), CoreError(errors::InvalidChatOperation{"type a topic first"}));
    EXPECT_EQ(plan("tides").error(), no_plan);
    EXPECT_FALSE(gate->peek()) << "nothing is loaded for a plan";
    ASSERT_TRUE(gate->ensure_ready("tiny"));

    // Inside the raw string \n is a JSON escape, so the line breaks appear only once the object is
    // read. The "Plan:" heading has no number and is dropped.
    answer(R"({"plan": "Plan:\n1. Tide tables\n2. Moon phases"})");
    auto two = plan("  tides  ");
    ASSERT_TRUE(two) << two.error().message();
    EXPECT_EQ(two->steps, (std::vector<std::string>{"Tide tables", "Moon phases"}));
    EXPECT_FALSE(two->search_ready);
    const auto& r = provider->requests.back();
    EXPECT_EQ(r.max_tokens, 240u);
    EXPECT_EQ(r.messages[1].content, "tides");
    EXPECT_EQ((*r.response_schema)["required"], json::Value::array({"plan"}));

    // A plain numbered list is accepted although an object was asked for, which a summary does not
    // allow. Of its seven steps five are kept.
    answer("1. a\n2. b\n3. c\n4. d\n5. e\n6. f\n7. g");
    EXPECT_EQ(plan("tides")->steps.size(), 5u);
    answer("I cannot plan that.");
    // An answer without a numbered line gives the same error as having no model ready, so a caller
    // cannot tell the two apart.
    EXPECT_EQ(plan("tides").error(), no_plan);

    // An over-long topic is cut, not refused.
    answer("1. one");
    std::string long_topic(3000, 'a');
    ASSERT_TRUE(plan(long_topic));
    EXPECT_EQ(utf8::char_count(provider->requests.back().messages[1].content), 500u);
}

}  // namespace
}  // namespace tolvar::testing
