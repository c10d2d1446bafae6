// Promises in a message: the fixed rules that find them, the reading of the
// model's fields with their fallbacks, and the after-turn suggestions of a
// real turn on a real store, dated by the person's own time zone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>

#include "chat/promise.h"
#include "chat/service/turn_capture.h"
#include "chat/service/worker.h"
#include "json.h"
#include "providers/registry.h"
#include "service_fixture.h"
#include "settings/store.h"
#include "support/chat_events.h"
#include "turn_fakes.h"

namespace tolvar::testing {
namespace {

namespace pr = chat::promise;

TEST(PromiseRules, WhichSentencesArePromises) {
    struct Case {
        std::string message;
        std::vector<std::string> found;
    };
    const Case cases[] = {
        {"I'll call Dana tomorrow.", {"I'll call Dana tomorrow."}},
        {"I'll call Dana.", {}},
        {"I promise to call Dana.", {"I promise to call Dana."}},
        {"Remind me to renew my passport.", {"Remind me to renew my passport."}},
        {"I will not be there tomorrow.", {}},
        {"Maybe I'll call tomorrow.", {}},
        {"I'll call tomorrow, not today", {"I'll call tomorrow, not today"}},
        {"If I can, I'll finish it by Monday.", {}},
        {"Will I see you tomorrow", {}},
        {"I'll see you tomorrow?", {}},
        {"I'll see you tomorrow؟", {}},
        {"Ok so I'll send it 2026-03-01", {"Ok so I'll send it 2026-03-01"}},
        {"Ok so I'll send it 2026-13-01", {}},
        {"I'll send it x2026-03-01", {}},
        {"Im going to visit mum on Sunday", {"Im going to visit mum on Sunday"}},
        {"I\u2019m going to visit mum on Sunday", {"I\u2019m going to visit mum on Sunday"}},
        {"We'll ship it next week. Hello there! I've got to pay rent by Friday",
         {"We'll ship it next week.", "I've got to pay rent by Friday"}},
        {"  I must call mum tonight.  \nok", {"I must call mum tonight."}},
        {"I need to probably leave tomorrow.", {}},
        {"I have to leave before noon. I never said I'll come today.", {"I have to leave before noon."}},
        {"Ok.", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(pr::promise_sentences(c.message), c.found) << c.message;
    auto five = pr::promise_sentences("I'll a today. I'll b today. I'll c today. I'll d today. I'll e today.");
    EXPECT_EQ(five, (std::vector<std::string>{"I'll a today.", "I'll b today.", "I'll c today."}));
}

TEST(PromiseRules, DatesInTheText) {
    for (auto [text, found] : {std::pair{"on 2026-03-01", true}, {"2026-03-01.", true}, {"1900-01-31", true},
                               {"2999-12-31", true}, {"3000-01-01", false}, {"1899-12-31", false},
                               {"2026-00-10", false}, {"2026-02-32", false}, {"2026-02-30", true},
                               {"12026-02-03", false}, {"2026-02-03a", false}, {"2026-2-03", false}, {"", false}})
        EXPECT_EQ(pr::has_date(text), found) << text;
}

TEST(PromiseRules, ReadingTheModelsAnswer) {
    const std::string sentence = "I'll send the slides to Dana by Friday!!.";
    struct Case {
        std::string answer;
        pr::ProposedCommitment fields;
    };
    const Case cases[] = {
        {R"(Sure! {"what":"send the slides","to_whom":"Dana","due_date":"2026-02-30"} Done.)",
         {"send the slides", "Dana", ""}},
        {R"({"what":" send the slides ","to_whom":" Dana ","due_date":" 2026-02-27 "})",
         {"send the slides", "Dana", "2026-02-27"}},
        {"} {", {"I'll send the slides to Dana by Friday", "", ""}},
        {"no json at all", {"I'll send the slides to Dana by Friday", "", ""}},
        {R"(["what"])", {"I'll send the slides to Dana by Friday", "", ""}},
        {R"({"what":7,"to_whom":null,"due_date":"Friday"})", {"I'll send the slides to Dana by Friday", "", ""}},
        {"", {"I'll send the slides to Dana by Friday", "", ""}},
    };
    for (const auto& c : cases) {
        auto got = pr::read_answer(c.answer, sentence);
        EXPECT_EQ(got.what, c.fields.what) << c.answer;
        EXPECT_EQ(got.to_whom, c.fields.to_whom) << c.answer;
        EXPECT_EQ(got.due_date, c.fields.due_date) << c.answer;
    }
}

// A time zone whose date differs from UTC's right now, for the test's span.
struct OtherDay {
    std::optional<std::string> saved;
    OtherDay() {
        if (const char* tz = std::getenv("TZ")) saved = tz;
        const std::time_t now = std::time(nullptr);
        std::tm utc{};
        gmtime_r(&now, &utc);
        // Twelve hours behind before noon UTC, thirteen ahead after it.
        setenv("TZ", utc.tm_hour < 12 ? "XXX+12" : "XXX-13", 1);
        tzset();
    }
    ~OtherDay() {
        if (saved) setenv("TZ", saved->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    static std::string date(int days_on = 0) {
        std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        local.tm_mday += days_on;
        local.tm_hour = 12;
        std::mktime(&local);
        char text[16];
        std::strftime(text, sizeof text, "%Y-%m-%d", &local);
        return text;
    }
    static std::string utc_date() {
        const std::time_t now = std::time(nullptr);
        std::tm utc{};
        gmtime_r(&now, &utc);
        char text[16];
        std::strftime(text, sizeof text, "%Y-%m-%d", &utc);
        return text;
    }
    // Days from today to the coming Friday (a week on a Friday).
    static int to_friday() {
        std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        const int days = (5 - local.tm_wday + 7) % 7;
        return days == 0 ? 7 : days;
    }
};

struct PromiseTurn : ServiceFixture {
    std::shared_ptr<CountingGate> gate = std::make_shared<CountingGate>();
    std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
    std::shared_ptr<providers::ProviderRegistry> registry = std::make_shared<providers::ProviderRegistry>();
    // What the scripted model answers each promise reading, in turn.
    std::vector<std::string> readings;
    std::size_t next_reading = 0;

    void SetUp() override {
        registry->register_provider(provider);
        provider->script = ScriptedProvider::pieces({"Okay."});
        provider->schema_script = ScriptedProvider::pieces({"[]"});
        provider->by_request = [this](const providers::ChatRequest& r) -> ScriptedProvider::Script {
            if (r.messages.empty() || !r.messages.front().content.starts_with("Read the promise")) return {};
            const auto text = next_reading < readings.size() ? readings[next_reading++] : std::string();
            return ScriptedProvider::pieces({text});
        };
        cs::ServiceSeams seams;
        seams.threads = threads;
        service = std::make_unique<cs::ChatService>(store.db, gate, registry, attachments,
                                                    cs::ChatPaths::under(store.dir.path()), cloud,
                                                    std::make_shared<cs::LocalReplyWorker>(), seams);
        store.run([&](db::Connection& c) { return settings::SettingsStore(c).set_privacy({true, false}); });
    }
    std::vector<providers::ChatRequest> readings_asked() {
        std::lock_guard lock(provider->mutex);
        std::vector<providers::ChatRequest> out;
        for (const auto& r : provider->requests)
            if (!r.messages.empty() && r.messages.front().content.starts_with("Read the promise")) out.push_back(r);
        return out;
    }
};

TEST_F(PromiseTurn, APromiseInATurnBecomesOnePendingSuggestionDatedInTheLocalZone) {
    OtherDay zone;
    const auto today = OtherDay::date();
    const auto friday = OtherDay::date(OtherDay::to_friday());
    readings = {R"({"what":"send Dana the slides","to_whom":"Dana","due_date":")" + friday + R"("})"};
    provider->schema_script =
        ScriptedProvider::pieces({R"([{"content":"The person owes Dana the slides.","quote":"send Dana the slides"}])"});
    auto sink = std::make_shared<RecordingSink>();
    auto thread = store.thread("");
    auto ids = send(request(thread, "I'll send Dana the slides by Friday."), sink);
    ASSERT_TRUE(ids) << ids.error().message();
    ASSERT_TRUE(settle());
    std::vector<json::Value> events;
    for (const auto& t : sink->texts()) events.push_back(*json::parse(t));
    const auto types = event_types(events);
    const auto at = [&](std::string_view type) { return std::ranges::find(types, type) - types.begin(); };
    ASSERT_LT(at("commitmentSuggestions"), std::ssize(types)) << json::Value(types);
    EXPECT_LT(at("done"), at("proposals"));
    EXPECT_LT(at("proposals"), at("commitmentSuggestions"));
    const auto id = store.sql_text("SELECT id FROM commitment_suggestion");
    EXPECT_EQ(events[at("commitmentSuggestions")].dump(),
              R"({"type":"commitmentSuggestions","userMessageId":")" + ids->user_message_id +
                  R"(","suggestions":[{"suggestionId":")" + id + R"(","userMessageId":")" + ids->user_message_id +
                  R"(","sentence":"I'll send Dana the slides by Friday.","what":"send Dana the slides","toWhom":"Dana","dueDate":")" +
                  friday + R"("}]})");
    EXPECT_EQ(store.sql_text("SELECT count(*) || ' ' || state || ' ' || due_date FROM commitment_suggestion"),
              "1 pending " + friday);

    auto asked = readings_asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].messages[0].content, pr::system_text(today));
    EXPECT_NE(today, OtherDay::utc_date()) << "the zone must give another day than UTC";
    EXPECT_NE(asked[0].messages[0].content.find("worked out from today, " + today + ";"), std::string::npos);
    EXPECT_EQ(asked[0].messages[1].content, "\nSentence:\nI'll send Dana the slides by Friday.");
    EXPECT_EQ(asked[0].max_tokens, 120u);
    EXPECT_EQ(asked[0].response_schema, pr::answer_schema());

    // The same message again keeps its one row; the chat lists it.
    auto again = pr::propose_commitments(*service->inner(), ids->user_message_id, "I'll send Dana the slides by Friday.",
                                         cs::fresh_token());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), 1u);
    auto listed = service->pending_commitment_suggestions(thread);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].suggestion_id, id);
}

TEST_F(PromiseTurn, ThreeReadingsAtMostFallbacksAndTheStopsBetweenThem) {
    auto thread = store.thread("");
    const auto message = store.add(thread, chat::Role::user, "five promises").id;
    const std::string text = "I'll a today. I'll b today! I must c tomorrow. I'll d today. I'll e today.";
    // No served model: nothing asked, nothing stored.
    auto none = pr::propose_commitments(*service->inner(), message, text, cs::fresh_token());
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(readings_asked().empty());

    ASSERT_TRUE(gate->ensure_ready(std::nullopt));
    readings = {R"({"what":"do a","to_whom":"Ann","due_date":"2026-01-05"})", "no json", R"({"what":""})"};
    auto made = pr::propose_commitments(*service->inner(), message, text, cs::fresh_token());
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(readings_asked().size(), 3u);
    ASSERT_EQ(made->size(), 3u);
    EXPECT_EQ((*made)[0].what, "do a");
    EXPECT_EQ((*made)[1].what, "I'll b today");
    EXPECT_EQ((*made)[2].what, "I must c tomorrow");
    EXPECT_EQ(store.sql_text("SELECT group_concat(ordinal || ':' || to_whom || ':' || due_date, ',') FROM "
                             "(SELECT * FROM commitment_suggestion ORDER BY ordinal)"),
              "0:Ann:2026-01-05,1::,2::");

    // Stopped on entry: nothing is asked.
    const auto before = readings_asked().size();
    auto stopped = cs::fresh_token();
    cs::stop(stopped);
    auto skipped = pr::propose_commitments(*service->inner(), store.add(thread, chat::Role::user, "x").id, text, stopped);
    ASSERT_TRUE(skipped);
    EXPECT_TRUE(skipped->empty());
    EXPECT_EQ(readings_asked().size(), before);

    // Stopped during the first reading: the rest are skipped, nothing new is stored.
    auto during = cs::fresh_token();
    const auto other = store.add(thread, chat::Role::user, "y").id;
    provider->by_request = [during](const providers::ChatRequest& r) -> ScriptedProvider::Script {
        if (r.messages.empty() || !r.messages.front().content.starts_with("Read the promise")) return {};
        cs::stop(during);
        return ScriptedProvider::pieces({"{}"});
    };
    auto cut = pr::propose_commitments(*service->inner(), other, text, during);
    ASSERT_TRUE(cut);
    EXPECT_TRUE(cut->empty());
    EXPECT_EQ(readings_asked().size(), before + 1);
}

}  // namespace
}  // namespace tolvar::testing
