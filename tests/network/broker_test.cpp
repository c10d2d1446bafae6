#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <future>
#include <thread>

#include "network/helpers.h"

namespace tolvar::testing {
namespace {

using namespace network;
using namespace std::chrono_literals;

ConsentQuestion question(std::string words, std::optional<std::string> thread = std::nullopt, bool editable = false) {
    ConsentQuestion q;
    q.host = "search.example";
    q.purpose = NetPurpose::web_search;
    q.exact_text = std::move(words);
    q.thread_id = std::move(thread);
    q.editable = editable;
    return q;
}

// Asks on its own thread; the answer and whether the callback saw it.
struct Asker {
    std::atomic<bool> called{false};
    std::future<std::optional<ConsentAnswer>> result;
    Asker(ConsentBroker& broker, ConsentQuestion q) {
        result = std::async(std::launch::async, [&broker, q = std::move(q), this] {
            return broker.ask(q, [this](const ConsentAnswer&) { called = true; });
        });
    }
};

// Notes every call in order ("consent-1", "settled consent-1"). Held, its
// first call stays inside until the test lets it go (at most 10 s), as a
// window busy in its send while other threads ask and answer; answering,
// it answers every question from inside the call that shows it.
class Journal final : public ConsentListener {
public:
    explicit Journal(bool hold_first = false, ConsentBroker* answering = nullptr)
        : heard_(hold_first), answering_(answering) {}
    bool send(ConsentRequest request) override {
        heard_.note(request.request_id);
        if (answering_) {
            EXPECT_TRUE(answering_->answer(request.request_id, ConsentDecision::deny, std::nullopt));
        }
        return true;
    }
    bool settled(const std::string& request_id) override {
        heard_.note("settled " + request_id);
        return true;
    }
    // Whether n calls came within the limit.
    bool heard_at_least(std::size_t n, std::chrono::milliseconds limit) { return heard_.at_least(n, limit); }
    void let_go() { heard_.let_go(); }
    std::vector<std::string> heard() { return heard_.all(); }

private:
    testing::HeardInOrder heard_;
    ConsentBroker* answering_;
};

bool within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(ConsentBroker, AnUnansweredQuestionExpiresAsADenial) {
    ConsentBroker broker(50ms);
    auto answer = broker.ask(question("a"), nullptr);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (ConsentAnswer{ConsentDecision::deny, std::nullopt, true}));
    EXPECT_TRUE(broker.waiting_requests().empty());
    auto late = broker.answer("consent-1", ConsentDecision::allow_once, std::nullopt);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "no connection question consent-1 is waiting");
}

// A window's listeners go with it: one whose page has gone is let go at
// the next subscription, though no question came to find it out, so
// subscribing again and again holds no more than the live ones.
TEST(ConsentBroker, AListenerThatHasGoneIsReleasedAtTheNextSubscription) {
    struct Closable final : ConsentListener {
        bool closed = false;
        bool send(ConsentRequest) override { return true; }
        bool gone() const override { return closed; }
    };
    ConsentBroker broker(10s);
    std::vector<std::weak_ptr<Closable>> earlier;
    for (int i = 0; i < 1000; ++i) {
        auto listener = std::make_shared<Closable>();
        earlier.push_back(listener);
        broker.subscribe(listener);
        listener->closed = true;
    }
    auto live = std::make_shared<Closable>();
    broker.subscribe(live);
    EXPECT_TRUE(std::ranges::all_of(earlier, [](const auto& w) { return w.expired(); }));
    std::weak_ptr<Closable> kept = live;
    live.reset();
    EXPECT_FALSE(kept.expired()) << "a live listener stays subscribed";
}

// Every window hears that a question is settled, wherever it was answered,
// so none keeps one that no longer waits; a refused answer settles nothing.
TEST(ConsentBroker, EveryWindowIsToldWhenAQuestionIsSettled) {
    ConsentBroker broker(300ms);
    auto main = std::make_shared<QuestionWindow>();
    auto other = std::make_shared<QuestionWindow>();
    broker.subscribe(main);
    broker.subscribe(other);
    Asker answered(broker, question("tide tables", std::nullopt, false));
    ASSERT_EQ(other->wait_for(1).request_id, "consent-1");
    ASSERT_FALSE(broker.answer("consent-1", ConsentDecision::edit, "other words"));
    EXPECT_TRUE(other->settled_ids().empty()) << "a refused answer leaves it waiting";
    ASSERT_TRUE(broker.answer("consent-1", ConsentDecision::allow_once, std::nullopt));
    answered.result.get();
    EXPECT_EQ(main->settled_ids(), std::vector<std::string>{"consent-1"});
    EXPECT_EQ(other->settled_ids(), std::vector<std::string>{"consent-1"});

    auto expired = broker.ask(question("no one answers"), nullptr);
    ASSERT_TRUE(expired && expired->expired);
    EXPECT_EQ(other->settled_ids(), (std::vector<std::string>{"consent-1", "consent-2"})) << "run out of time";
    EXPECT_EQ(json::dump(settled_json("consent-2")), R"({"requestId":"consent-2","settled":true})");
}

TEST(ConsentBroker, TwoAskersOfOneQuestionShareOneRequest) {
    ConsentBroker broker(10s);
    auto window = std::make_shared<QuestionWindow>();
    broker.subscribe(window);
    Asker first(broker, question("tide tables"));
    auto shown = window->wait_for(1);
    ASSERT_EQ(shown.request_id, "consent-1");
    Asker second(broker, question("tide tables"));
    // The second asker joins before it is answered: it waits on the same id.
    while (broker.waiting_requests().size() != 1) std::this_thread::yield();
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(broker.answer("consent-1", ConsentDecision::always, std::nullopt));
    auto a = first.result.get();
    auto b = second.result.get();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, (ConsentAnswer{ConsentDecision::always, "tide tables", false}));
    EXPECT_EQ(*a, *b);
    EXPECT_TRUE(first.called && second.called);
    EXPECT_EQ(window->shown().size(), 1u);
    EXPECT_TRUE(broker.waiting_requests().empty());
    // The next question of the run gets the next number.
    Asker third(broker, question("other"));
    EXPECT_EQ(window->wait_for(2).request_id, "consent-2");
    ASSERT_TRUE(broker.answer("consent-2", ConsentDecision::deny, std::nullopt));
    EXPECT_EQ(third.result.get()->decision, ConsentDecision::deny);
}

TEST(ConsentBroker, OtherWordsForTheSameDestinationAskAgainOnceSettled) {
    ConsentBroker broker(10s);
    auto window = std::make_shared<QuestionWindow>();
    broker.subscribe(window);
    Asker first(broker, question("first words"));
    window->wait_for(1);
    Asker second(broker, question("second words"));
    EXPECT_EQ(second.result.wait_for(100ms), std::future_status::timeout);  // held while the first is open
    ASSERT_TRUE(broker.answer("consent-1", ConsentDecision::allow_once, std::nullopt));
    EXPECT_EQ(first.result.get()->decision, ConsentDecision::allow_once);
    EXPECT_EQ(second.result.get(), std::nullopt);  // ask again
    EXPECT_FALSE(second.called);
    EXPECT_EQ(window->shown().size(), 1u);

    // Asked again, the new words are a question of their own.
    Asker again(broker, question("second words"));
    auto shown = window->wait_for(2);
    EXPECT_EQ(shown.exact_text, "second words");
    EXPECT_EQ(shown.request_id, "consent-2");
    ASSERT_TRUE(broker.answer("consent-2", ConsentDecision::deny, std::nullopt));
    again.result.get();
}

TEST(ConsentBroker, ALateWindowIsShownWhatWaits) {
    ConsentBroker broker(10s);
    Asker one(broker, question("one"));
    auto other_host = question("two");
    other_host.host = "pages.example";
    other_host.purpose = NetPurpose::page_fetch;
    other_host.thread_id = "thread-7";
    while (broker.waiting_requests().size() != 1) std::this_thread::yield();
    Asker two(broker, other_host);
    while (broker.waiting_requests().size() != 2) std::this_thread::yield();

    auto gone = std::make_shared<QuestionWindow>(false);
    broker.subscribe(gone);
    EXPECT_EQ(gone->shown().size(), 2u);  // every request is sent even after a refusal
    auto late = std::make_shared<QuestionWindow>();
    broker.subscribe(late);
    auto shown = late->shown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].request_id, "consent-1");
    EXPECT_EQ(shown[0].waiting, 1u);
    EXPECT_EQ(shown[1].request_id, "consent-2");
    EXPECT_EQ(shown[1].waiting, 1u);
    EXPECT_EQ(json::dump(request_json(shown[1])),
              R"({"requestId":"consent-2","host":"pages.example","purpose":"page_fetch","kind":"connection",)"
              R"("exactText":"two","editable":false,"masked":false,"waiting":1,"threadId":"thread-7"})");

    ASSERT_TRUE(broker.answer("consent-1", ConsentDecision::deny, std::nullopt));
    ASSERT_TRUE(broker.answer("consent-2", ConsentDecision::deny, std::nullopt));
    one.result.get();
    two.result.get();
    // The window that said it was gone never hears of a new question.
    Asker three(broker, question("three"));
    // Said apart, so that a question never shown is told from one shown late.
    ASSERT_EQ(late->wait_for(3).request_id, "consent-3")
        << late->shown().size() << " shown, " << broker.waiting_requests().size() << " waiting";
    EXPECT_EQ(gone->shown().size(), 2u);
    ASSERT_TRUE(broker.answer("consent-3", ConsentDecision::deny, std::nullopt));
    three.result.get();
}

// A window that subscribes while a question is asked and another settled
// hears each once, after what it was first shown, though it is still busy
// being shown what waited when they happen.
TEST(ConsentBroker, AWindowSubscribingWhileQuestionsComeAndGoHearsEachOnceInOrder) {
    ConsentBroker broker(10s);
    auto early = std::make_shared<Journal>();
    broker.subscribe(early);
    Asker one(broker, question("one"));
    ASSERT_TRUE(early->heard_at_least(1, 10s));

    auto late = std::make_shared<Journal>(true);
    auto subscribed = std::async(std::launch::async, [&] { broker.subscribe(late); });
    ASSERT_TRUE(late->heard_at_least(1, 10s)) << "shown what waits";
    auto other_host = question("two");
    other_host.host = "pages.example";
    other_host.purpose = NetPurpose::page_fetch;
    Asker two(broker, other_host);
    ASSERT_TRUE(within(10s, [&] { return broker.waiting_requests().size() == 2; }));
    auto answered = std::async(std::launch::async, [&] { return broker.answer("consent-1", ConsentDecision::deny, std::nullopt); });
    // Time for both changes to reach the early window, had they been told
    // past the late window's place (here they wait for it).
    early->heard_at_least(3, 1s);
    late->let_go();
    ASSERT_TRUE(answered.get());
    subscribed.get();
    one.result.get();
    const std::vector<std::string> in_order{"consent-1", "consent-2", "settled consent-1"};
    EXPECT_EQ(early->heard(), in_order);
    EXPECT_EQ(late->heard(), in_order);

    ASSERT_TRUE(broker.answer("consent-2", ConsentDecision::deny, std::nullopt));
    two.result.get();
    EXPECT_EQ(late->heard().back(), "settled consent-2");
    EXPECT_EQ(late->heard().size(), 4u);
}

// A window that answers from inside its own showing settles the question
// before the windows after it are shown it: each of them hears it shown and
// then settled, never settled and then shown (a question left up for good).
// The same holds when it runs out of time.
TEST(ConsentBroker, AWindowAnsweringInsideItsCallLeavesTheOthersShownBeforeSettled) {
    ConsentBroker broker(10s);
    auto answering = std::make_shared<Journal>(false, &broker);
    auto after = std::make_shared<Journal>();
    broker.subscribe(answering);
    broker.subscribe(after);
    auto answer = broker.ask(question("one"), nullptr);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->decision, ConsentDecision::deny);
    EXPECT_FALSE(answer->expired);
    const std::vector<std::string> in_order{"consent-1", "settled consent-1"};
    EXPECT_EQ(answering->heard(), in_order);
    EXPECT_EQ(after->heard(), in_order);

    // A window subscribing from inside a call is shown what waits once that
    // call is done, and only after it the next change.
    ConsentBroker timed(50ms);
    struct Subscribing final : ConsentListener {
        ConsentBroker& broker;
        std::shared_ptr<Journal> next = std::make_shared<Journal>();
        explicit Subscribing(ConsentBroker& b) : broker(b) {}
        bool send(ConsentRequest) override {
            broker.subscribe(next);
            return true;
        }
    };
    auto subscribing = std::make_shared<Subscribing>(timed);
    timed.subscribe(subscribing);
    auto expired = timed.ask(question("two"), nullptr);
    ASSERT_TRUE(expired && expired->expired);
    EXPECT_EQ(subscribing->next->heard(), (std::vector<std::string>{"consent-1", "settled consent-1"}));
}

TEST(ConsentBroker, AJoinerFromAnotherConversationIsShownUnderTheSameId) {
    ConsentBroker broker(10s);
    auto window = std::make_shared<QuestionWindow>();
    broker.subscribe(window);
    Asker first(broker, question("words", "thread-a"));
    window->wait_for(1);
    Asker same_thread(broker, question("words", "thread-a"));
    // The same-thread joiner must be in before the other thread asks, or its
    // join would come after thread-b's and show the question a third time.
    std::this_thread::sleep_for(100ms);
    Asker other_thread(broker, question("words", "thread-b"));
    auto again = window->wait_for(2);
    EXPECT_EQ(again.request_id, "consent-1");
    EXPECT_EQ(again.thread_id, "thread-b");
    EXPECT_EQ(again.waiting, 0u);
    ASSERT_TRUE(broker.answer("consent-1", ConsentDecision::allow_once, std::nullopt));
    first.result.get();
    same_thread.result.get();
    other_thread.result.get();
    EXPECT_EQ(window->shown().size(), 2u);
}

TEST(ConsentBroker, AnswersFollowTheEditRules) {
    struct Case {
        bool editable;
        ConsentDecision decision;
        std::optional<std::string> text;
        std::optional<std::string> words;  // nullopt: refused
        const char* reason;
    };
    const Case cases[] = {
        {true, ConsentDecision::edit, std::nullopt, std::nullopt, "an edit needs the words to send"},
        {true, ConsentDecision::edit, " \t\u00a0", std::nullopt, "an edited request cannot be empty"},
        {false, ConsentDecision::edit, "new words", std::nullopt,
         "this request cannot be edited; only the text shown can be sent"},
        {true, ConsentDecision::edit, "new words", "new words", nullptr},
        {false, ConsentDecision::allow_once, "shown words", "shown words", nullptr},
        {false, ConsentDecision::allow_once, "other words", std::nullopt,
         "this request cannot be edited; only the text shown can be sent"},
        {true, ConsentDecision::always, "other words", "other words", nullptr},
        {true, ConsentDecision::always, "   ", std::nullopt, "an edited request cannot be empty"},
        {false, ConsentDecision::deny, "anything", "shown words", nullptr},
        {false, ConsentDecision::allow_once, std::nullopt, "shown words", nullptr},
    };
    for (const auto& c : cases) {
        ConsentBroker broker(10s);
        Asker asker(broker, question("shown words", std::nullopt, c.editable));
        while (broker.waiting_requests().empty()) std::this_thread::yield();
        auto done = broker.answer("consent-1", c.decision, c.text);
        if (!c.words) {
            ASSERT_FALSE(done) << c.reason;
            EXPECT_EQ(done.error().message(), fmt::format("setting text was not changed: {}", c.reason));
            EXPECT_EQ(broker.waiting_requests().size(), 1u);  // still waiting
            ASSERT_TRUE(broker.answer("consent-1", ConsentDecision::deny, std::nullopt));
            asker.result.get();
            continue;
        }
        ASSERT_TRUE(done) << done.error().message();
        auto answer = asker.result.get();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->decision, c.decision);
        EXPECT_EQ(answer->text, c.words);
        EXPECT_FALSE(answer->expired);
        EXPECT_FALSE(broker.answer("consent-1", ConsentDecision::allow_once, std::nullopt));
    }
}

TEST(ConsentBroker, TheProfileQuestionIsYesOnlyForAllowing) {
    struct Case {
        std::optional<ConsentDecision> decision;  // nullopt: nobody answers
        bool yes;
    };
    for (auto [decision, yes] : {Case{ConsentDecision::always, true}, Case{ConsentDecision::allow_once, true},
                                 Case{ConsentDecision::deny, false}, Case{std::nullopt, false}}) {
        ConsentBroker broker(decision ? 10s : 50ms);
        auto window = std::make_shared<QuestionWindow>();
        broker.subscribe(window);
        auto asked = std::async(std::launch::async, [&] {
            return broker.ask_profile("Work server", "chat.example", std::string("thread-1"));
        });
        auto shown = window->wait_for(1);
        EXPECT_TRUE(shown.profile);
        EXPECT_FALSE(shown.editable);
        EXPECT_EQ(shown.purpose, NetPurpose::cloud_provider);
        EXPECT_EQ(shown.exact_text,
                  "Also send your short profile (what Tolvar knows about how you like answers) to chat.example (Work "
                  "server)? It is read from your Use-in-answers memories; private memories are not in it.");
        EXPECT_EQ(request_json(shown)["kind"], "profile");
        if (decision) {
            ASSERT_TRUE(broker.answer(shown.request_id, *decision, std::nullopt));
        }
        EXPECT_EQ(asked.get(), yes);
    }
    // An edit is a no as well; the question is not editable, so the edit
    // itself is refused and the question then runs out.
    ConsentBroker broker(50ms);
    auto window = std::make_shared<QuestionWindow>();
    broker.subscribe(window);
    auto asked = std::async(std::launch::async, [&] { return broker.ask_profile("W", "chat.example", std::nullopt); });
    auto shown = window->wait_for(1);
    EXPECT_FALSE(broker.answer(shown.request_id, ConsentDecision::edit, std::string("x")));
    EXPECT_FALSE(asked.get());
}

}  // namespace
}  // namespace tolvar::testing
