// The support outbox and service against the fake hub as support desk: the
// desk's answers and what each leaves on the message, the hourly limit, the
// block-all preference, the ticket body's masking, a discard meeting a send,
// and the outbox's own rules on a real store.
#include <gtest/gtest.h>

#include <atomic>

#include "egress/gated_fixture.h"
#include "support/outbox.h"
#include "support/service.h"

namespace tolvar::support {
namespace {

using support_outbox::TicketProblem;
using support_outbox::TicketState;
using testing::HubReply;
using testing::HubRequest;

constexpr std::int64_t t0 = 1'800'000'000'000;

class SupportDesk : public egress::GatedFixture {
protected:
    void SetUp() override {
        GatedFixture::SetUp();
        desk([](const HubRequest&) { return testing::json_reply(R"({"ticket_ref":"T-1"})", 201); });
    }
    void desk(std::function<HubReply(const HubRequest&)> answer) {
        hub.set_handler([answer](const HubRequest& r) {
            if (r.target == "/intake/v1/ticket") return answer(r);
            return testing::json_reply("{}", 404);
        });
    }
    Submission note(std::string message = "The app froze twice.") {
        return {" ada@example.org ", std::move(message), std::nullopt, SupportTopic::Problem};
    }
    std::vector<HubRequest> tickets() {
        std::vector<HubRequest> out;
        for (auto& r : hub.requests())
            if (r.target == "/intake/v1/ticket") out.push_back(r);
        return out;
    }
    template <class F>
    auto on_conn(F&& f) {
        return db->with_conn([&](db::Connection& c) { return f(c); });
    }

    std::atomic<std::int64_t> now{t0};
    SupportService service{db, shared_gated, ledger, [this] { return now.load(); }};
};

TEST_F(SupportDesk, EachAnswerOfTheDeskLeavesItsStateOnTheMessage) {
    const std::string sign_in = "The support address sent Tolvar to a sign-in page instead of taking the message. "
                                "That is a problem on our side, not on your device.";
    struct Case {
        const char* what;
        HubReply reply;
        TicketState state;
        std::optional<std::string> ref;
        std::optional<TicketProblem> problem;
        std::optional<std::string> reason;
    } cases[] = {
        {"201 with a reference", testing::json_reply(R"({"ticket_ref":" TK-42#a "})", 201), TicketState::Sent, "TK-42#a",
         std::nullopt, std::nullopt},
        {"200 with no body", testing::json_reply("", 200), TicketState::Sent, std::nullopt, std::nullopt, std::nullopt},
        {"201 with a bad reference", testing::json_reply(R"({"ticket_ref":"a b"})", 201), TicketState::Sent,
         std::nullopt, std::nullopt, std::nullopt},
        {"429", testing::json_reply("{}", 429), TicketState::Queued, std::nullopt, TicketProblem::Busy,
         "Support answered with error 429."},
        {"503", testing::json_reply("<html/>", 503), TicketState::Queued, std::nullopt, TicketProblem::Busy,
         "Support answered with error 503."},
        {"302 to a sign-in page", testing::redirect_reply(302, "https://login.example.com/"), TicketState::Queued,
         std::nullopt, TicketProblem::Busy, sign_in},
        {"400 with a reason", testing::json_reply(R"({"reason":"Too short, add detail..."})", 400), TicketState::Queued,
         std::nullopt, TicketProblem::Rejected, "Too short, add detail"},
        {"400 with an odd reason", testing::json_reply(R"({"reason":"<b>no</b>"})", 400), TicketState::Queued,
         std::nullopt, TicketProblem::Rejected, std::nullopt},
    };
    for (const auto& c : cases) {
        exec("DELETE FROM support_outbox");
        desk([reply = c.reply](const HubRequest&) { return reply; });
        auto view = service.submit(note());
        ASSERT_TRUE(view) << c.what << ": " << view.error().message();
        EXPECT_EQ(view->state, c.state) << c.what;
        EXPECT_EQ(view->ticket_ref, c.ref) << c.what;
        EXPECT_EQ(view->problem, c.problem) << c.what;
        EXPECT_EQ(view->problem_reason, c.reason) << c.what;
        EXPECT_EQ(view->attempts, c.problem ? 1u : 0u) << c.what;
        // A sent message keeps no text.
        auto texts = on_conn([&](db::Connection& conn) -> Result<std::int64_t> {
            return conn.query_value<std::int64_t>(
                       "SELECT count(*) FROM support_outbox WHERE email IS NULL AND message IS NULL")
                .value()
                .value_or(-1);
        });
        EXPECT_EQ(*texts, c.state == TicketState::Sent ? 1 : 0) << c.what;
    }
}

TEST_F(SupportDesk, ARejectedMessageIsRetriedOnlyWhenAskedForByItsId) {
    desk([](const HubRequest&) { return testing::json_reply(R"({"reason":"No."})", 400); });
    auto rejected = service.submit(note());
    ASSERT_TRUE(rejected);
    desk([](const HubRequest&) { return testing::json_reply("{}", 503); });
    now += 1000;
    auto busy = service.submit(note("Second message."));
    ASSERT_TRUE(busy);
    hub.clear_requests();

    desk([](const HubRequest&) { return testing::json_reply("{}", 201); });
    auto all = service.flush(std::nullopt);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[0].id, busy->id) << "the tried one first";
    EXPECT_EQ((*all)[0].state, TicketState::Sent);
    EXPECT_EQ((*all)[1].id, rejected->id);
    EXPECT_EQ((*all)[1].state, TicketState::Queued);
    EXPECT_EQ(tickets().size(), 1u);

    auto asked = service.flush(rejected->id);
    ASSERT_TRUE(asked);
    ASSERT_EQ(asked->size(), 1u);
    EXPECT_EQ((*asked)[0].state, TicketState::Sent);
    // One that is no longer waiting: nothing is sent.
    hub.clear_requests();
    auto gone = service.flush(rejected->id);
    ASSERT_TRUE(gone);
    EXPECT_TRUE(gone->empty());
    EXPECT_TRUE(tickets().empty());
}

TEST_F(SupportDesk, ASixthMessageInAnHourIsRefusedAndNothingQueued) {
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(service.submit(note()));
        now += 60'000;
    }
    auto sixth = service.submit(note());
    ASSERT_FALSE(sixth);
    auto* e = sixth.error().as<errors::InvalidSetting>();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->key, "support.rate");
    EXPECT_EQ(e->reason, "You have sent 5 messages in the last hour. Try again later or email support@tolvar.app.");
    EXPECT_EQ(*on_conn([&](db::Connection& c) { return support_outbox::count_last_hour(c, now); }), 5);
    EXPECT_EQ(tickets().size(), 5u);
    // An hour after the first, one more may go.
    now = t0 + support_outbox::hour_ms;
    EXPECT_TRUE(service.submit(note()));
}

TEST_F(SupportDesk, BlockAllMarksEveryChosenMessageBlockedWithoutARequest) {
    desk([](const HubRequest&) { return testing::json_reply("{}", 503); });
    auto a = service.submit(note());
    auto b = service.submit(note("Another one."));
    ASSERT_TRUE(a && b);
    exec("DELETE FROM network_event");
    hub.clear_requests();
    ASSERT_TRUE(ledger->set_prefs({.block_all = true}));

    auto flushed = service.flush(std::nullopt);
    ASSERT_TRUE(flushed);
    ASSERT_EQ(flushed->size(), 2u);
    for (const auto& v : *flushed) {
        EXPECT_EQ(v.problem, TicketProblem::Blocked);
        EXPECT_EQ(v.problem_reason, std::nullopt);
        EXPECT_EQ(v.attempts, 2u);
    }
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(rows().empty()) << "no ledger row";
}

TEST_F(SupportDesk, TheBodyMasksAKnownNameAndTheMessageButNotTheReplyAddress) {
    exec(R"(INSERT INTO commitment (id, what, to_whom, due_date, status, origin, recorded_at, direction)
            VALUES ('c1', 'book', 'Marguerite', '2026-01-01', 'open', 'chat', '2026-01-01T00:00:00.000Z', 'i_owe'))");
    Submission s = note("Marguerite said call +44 20 7946 0958 or mail m@example.com.");
    s.diagnostics = "App version: 0.1.0\nModel in use: Marguerite";
    s.topic = SupportTopic::Question;
    auto view = service.submit(s);
    ASSERT_TRUE(view);
    auto sent = tickets();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].header("content-type"), "application/json");
    EXPECT_EQ(sent[0].header("accept"), "application/json");
    auto body = json::parse(sent[0].body);
    ASSERT_TRUE(body) << sent[0].body;
    std::vector<std::string> keys;
    for (auto it = body->begin(); it != body->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"diagnostics", "email", "message", "request_id", "source", "topic"}));
    EXPECT_EQ((*body)["email"], "ada@example.org") << "the reply address goes as typed, trimmed";
    const std::string message = (*body)["message"];
    EXPECT_EQ(message.find("Marguerite"), std::string::npos) << message;
    EXPECT_EQ(message.find("7946"), std::string::npos) << message;
    EXPECT_EQ(message.find("m@example.com"), std::string::npos) << message;
    EXPECT_NE(message.find("[personal-data-"), std::string::npos) << message;
    EXPECT_EQ(std::string((*body)["diagnostics"]).find("Marguerite"), std::string::npos);
    EXPECT_EQ((*body)["request_id"], view->id);
    EXPECT_EQ((*body)["source"], "app");
    EXPECT_EQ((*body)["topic"], "question");
    EXPECT_EQ(only_row().purpose, network::NetPurpose::support_ticket);
    auto masked = on_conn([&](db::Connection& c) -> Result<std::int64_t> {
        return c.query_value<std::int64_t>("SELECT masked_items FROM outbound_mask").value().value_or(-1);
    });
    EXPECT_EQ(*masked, 3) << "the name, the phone number and the address inside the message";

    // With the person's choice to send unmasked, nothing is masked.
    settings::SEND_UNMASKED.store(true);
    hub.clear_requests();
    auto plain = service.submit(note("Marguerite again."));
    settings::SEND_UNMASKED.store(false);
    ASSERT_TRUE(plain);
    auto again = json::parse(tickets().at(0).body);
    EXPECT_EQ((*again)["message"], "Marguerite again.");
    EXPECT_EQ((*again)["diagnostics"], nullptr);
}

TEST_F(SupportDesk, BadInputIsRefusedBeforeAnythingIsQueued) {
    struct Case {
        std::string email, message;
        const char* key;
        const char* reason;
    } cases[] = {
        {"a@@example.org", "hi", "support.email", "Enter an email address we can reply to."},
        {"@example.org", "hi", "support.email", "Enter an email address we can reply to."},
        {"ada@", "hi", "support.email", "Enter an email address we can reply to."},
        {"ada@localhost", "hi", "support.email", "Enter an email address we can reply to."},
        {"ada lovelace@example.org", "hi", "support.email", "Enter an email address we can reply to."},
        {std::string(243, 'a') + "@example.org", "hi", "support.email", "Enter an email address we can reply to."},
        {"ada@example.org", " \n ", "support.message", "Write a few words about what you need."},
        {"ada@example.org", std::string(5001, 'x'), "support.message", "At most 5000 characters."},
    };
    for (const auto& c : cases) {
        auto got = service.submit({c.email, c.message, std::nullopt, SupportTopic::Other});
        ASSERT_FALSE(got) << c.email;
        auto* e = got.error().as<errors::InvalidSetting>();
        ASSERT_TRUE(e) << c.email;
        EXPECT_EQ(e->key, c.key) << c.email;
        EXPECT_EQ(e->reason, c.reason) << c.email;
    }
    EXPECT_EQ(*on_conn([&](db::Connection& c) { return support_outbox::count_last_hour(c, now); }), 0);
    EXPECT_TRUE(hub.requests().empty());

    // The limits themselves pass: 254 characters, 5,000 characters of two bytes each.
    std::string e254 = std::string(242, 'a') + "@example.org";
    ASSERT_EQ(e254.size(), 254u);
    std::string m5000;
    for (int i = 0; i < 5000; ++i) m5000 += "\xC3\xA9";
    EXPECT_TRUE(service.submit({e254, m5000, std::string(" \t\n"), SupportTopic::Other}));
    auto body = json::parse(tickets().at(0).body);
    EXPECT_EQ((*body)["diagnostics"], nullptr) << "white-space diagnostics are dropped";
}

TEST_F(SupportDesk, AMessageDiscardedOnTheWireIsNotRecordedTwice) {
    desk([this](const HubRequest& r) {
        auto body = json::parse(r.body);
        const std::string id = (*body)["request_id"];
        (void)db->with_conn([&](db::Connection& c) { return support_outbox::discard(c, id, t0); });
        return testing::json_reply("{}", 201);
    });
    auto got = service.submit(note());
    ASSERT_FALSE(got);
    auto* e = got.error().as<errors::InvalidSetting>();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->key, "support.id");
    EXPECT_EQ(e->reason, "That message is no longer waiting.");
}

TEST_F(SupportDesk, AFlushGoesOnAfterAMessageThatCouldNotLeave) {
    desk([](const HubRequest&) { return testing::json_reply("{}", 503); });
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        auto v = service.submit(note(fmt::format("Message {}.", i)));
        ASSERT_TRUE(v);
        ids.push_back(v->id);
        now += 1;
    }
    hub.clear_requests();
    desk([first = ids[0]](const HubRequest& r) {
        if (r.body.find(first) != std::string::npos) {
            HubReply cut = testing::json_reply(std::string(1000, ' '), 200);
            cut.close_after = 10;
            return cut;
        }
        return testing::json_reply("{}", 201);
    });
    auto flushed = service.flush(std::nullopt);
    ASSERT_TRUE(flushed);
    ASSERT_EQ(flushed->size(), 3u);
    EXPECT_EQ((*flushed)[0].problem, TicketProblem::Offline);
    EXPECT_EQ((*flushed)[0].problem_reason, "The secure connection to support.tolvar.app failed.");
    EXPECT_EQ((*flushed)[1].state, TicketState::Sent);
    EXPECT_EQ((*flushed)[2].state, TicketState::Sent);
}

TEST_F(SupportDesk, TheOutboxPrunesOldDoneRowsOnlyAndGuardsEveryChange) {
    auto conn_do = [&](auto f) { return db->with_conn([&](db::Connection& c) { return f(c); }); };
    auto old_sent = conn_do([&](db::Connection& c) {
        return support_outbox::enqueue(c, t0, SupportTopic::Other, "a@b.co", "old", std::nullopt);
    });
    auto old_queued = conn_do([&](db::Connection& c) {
        return support_outbox::enqueue(c, t0, SupportTopic::Other, "a@b.co", "waiting", std::nullopt);
    });
    ASSERT_TRUE(old_sent && old_queued);
    EXPECT_EQ(old_sent->id.size(), 36u);
    EXPECT_EQ(old_sent->id[14], '4');
    EXPECT_NE(std::string("89ab").find(old_sent->id[19]), std::string::npos) << old_sent->id;
    ASSERT_TRUE(conn_do([&](db::Connection& c) {
        return support_outbox::record_with_reason(c, old_sent->id, t0, support_outbox::SendOutcome::delivered("R1"));
    }));
    auto twice = conn_do([&](db::Connection& c) { return support_outbox::discard(c, old_sent->id, t0); });
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().as<errors::InvalidSetting>()->reason, "That message is not waiting to be sent.");

    const std::int64_t later = t0 + support_outbox::keep_ms;
    ASSERT_TRUE(conn_do([&](db::Connection& c) {
        return support_outbox::enqueue(c, later, SupportTopic::Question, "a@b.co", "new", std::nullopt);
    }));
    auto missing = conn_do([&](db::Connection& c) { return support_outbox::get(c, old_sent->id); });
    ASSERT_FALSE(missing) << "a sent row 30 days old is pruned";
    EXPECT_EQ(missing.error().as<errors::InvalidSetting>()->reason, "That message is no longer here.");
    EXPECT_TRUE(conn_do([&](db::Connection& c) { return support_outbox::get(c, old_queued->id); }))
        << "a queued row is never pruned";
    EXPECT_EQ(support_outbox::to_json(*old_queued),
              (json::Value{{"id", old_queued->id}, {"createdMs", t0}, {"topic", "other"}, {"state", "queued"},
                           {"ticketRef", nullptr}, {"problem", nullptr}, {"problemReason", nullptr}, {"attempts", 0}}));
}

TEST(SupportReplies, TicketReferencesAndRefusalReasons) {
    using support_outbox::parse_refusal_reason;
    using support_outbox::parse_ticket_ref;
    EXPECT_EQ(parse_ticket_ref(R"({"ticket_ref":"AB-12#3"})"), "AB-12#3");
    EXPECT_EQ(parse_ticket_ref(R"({"ticket_ref":")" + std::string(33, 'a') + "\"}"), std::nullopt);
    EXPECT_EQ(parse_ticket_ref(R"({"ticket_ref":7})"), std::nullopt);
    EXPECT_EQ(parse_ticket_ref(R"(["x"])"), std::nullopt);
    EXPECT_EQ(parse_refusal_reason(R"({"reason":"Message refusé: trop court."})"), "Message refusé: trop court");
    EXPECT_EQ(parse_refusal_reason(R"({"reason":"..."})"), "");
    EXPECT_EQ(parse_refusal_reason(R"({"reason":"a/b"})"), std::nullopt);
    EXPECT_EQ(parse_refusal_reason(R"({"reason":")" + std::string(121, 'a') + "\"}"), std::nullopt);
    EXPECT_EQ(support_outbox::topic_from_json(json::Value{{"question", nullptr}}), SupportTopic::Question);
    EXPECT_EQ(support_outbox::topic_from_json(json::Value("Problem")), std::nullopt);
    EXPECT_EQ(support_outbox::topic_from_json(json::Value{{"other", 1}}), std::nullopt);
}

}  // namespace
}  // namespace tolvar::support
